// The debugger channel on the chip: a control block in RAM that a debug probe finds by its
// identifier and drains while the core runs. Writes never block: when the probe does not read,
// the bytes that do not fit are dropped.
#include <platform/rtt.h>

#include <string.h>

namespace {

constexpr unsigned kUpBufferBytes = 1024;

struct RttBuffer {
    const char* name;
    char* buffer;
    unsigned size;
    volatile unsigned write_offset;  // advanced by the core
    volatile unsigned read_offset;   // advanced by the probe
    unsigned flags;                  // 0: drop what does not fit
};

struct RttControlBlock {
    char id[16];
    int max_up_buffers;
    int max_down_buffers;
    RttBuffer up[RTT_UP_CHANNELS];
};

char up_storage[kUpBufferBytes];

// The identifier is filled in at run time so that no stale copy of it elsewhere in the image
// could be mistaken for the control block by a probe scanning memory.
RttControlBlock control_block = {
    {}, RTT_UP_CHANNELS, 0, {{"Terminal", up_storage, kUpBufferBytes, 0, 0, 0}}};

void ensure_id() {
    if (control_block.id[0] == 0) {
        static const char id_tail[] = "GGER RTT";
        memcpy(&control_block.id[2], id_tail, sizeof(id_tail));
        control_block.id[1] = 'E';
        __asm volatile("" ::: "memory");
        control_block.id[0] = 'S';
    }
}

}  // namespace

extern "C" size_t rtt_write(unsigned channel, const void* data, size_t size) {
    if (channel >= RTT_UP_CHANNELS || data == nullptr) {
        return 0;
    }
    ensure_id();
    RttBuffer& up = control_block.up[channel];
    const unsigned read = up.read_offset;
    unsigned write = up.write_offset;
    const unsigned free_bytes = read > write ? read - write - 1 : up.size - write + read - 1;
    const size_t count = size < free_bytes ? size : free_bytes;
    const char* bytes = static_cast<const char*>(data);
    for (size_t i = 0; i < count; i++) {
        up.buffer[write] = bytes[i];
        write = write + 1 == up.size ? 0 : write + 1;
    }
    __asm volatile("" ::: "memory");
    up.write_offset = write;
    return count;
}
