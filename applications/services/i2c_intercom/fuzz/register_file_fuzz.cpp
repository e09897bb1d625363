// Fuzzing the register protocol on the register file alone: streams of bus operations (start,
// address and data bytes handed over in any chunks, reads of n bytes, transmit FIFO refusals,
// repeated starts, stops, steps of the clock, reads of the interrupt line) and service-side
// interrupt raises and register updates go straight into the transaction state machine
// (i2c_intercom_isr) over a bus of this file, with no I2C controller model in between.
//
// A model of the register map is kept beside it and checked after every operation: every byte
// read is what the model says, every register and region byte holds what the model says, each
// completed register write called its callback once with the stored value, the status register
// mirrors the interrupt registers and the line mirrors the status register. A byte the transmit
// FIFO refused is not consumed (read-to-clear does not apply to it).
//
// libFuzzer runs inside a firmware task (LLVMFuzzerRunDriver), so the core boots once.
#include <i2c_intercom/i2c_intercom.h>
#include <i2c_intercom/i2c_registers.h>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*user_callback)(const uint8_t* data, size_t size));

namespace {

constexpr unsigned kIntPin = 35;

[[noreturn]] void fail(const char* what, unsigned a = 0, unsigned b = 0) {
    std::fprintf(stderr, "register file fuzz: %s (0x%X, 0x%X)\n", what, a, b);
    std::abort();
}

struct Readable {
    uint16_t address;
    uint16_t value;
};
constexpr std::array<Readable, 4> kReadable = {
    {{0x0080, 0xA1B2}, {0x0200, 0x0000}, {0x0202, 0x1234}, {0x020A, 0x00FF}}};
constexpr std::array<uint16_t, 6> kWritable = {0x0040, 0x0300, 0x0302, 0x0310, 0x0350, 0xFFFE};
struct Interrupt {
    uint16_t address;
    uint16_t mask;
    uint8_t bit;
};
constexpr std::array<Interrupt, 2> kInterrupts = {{{0x0100, 0x0180, 0}, {0x0110, 0x0190, 5}}};
constexpr uint16_t kRegionBase = 0x2000;  // read and write
constexpr uint16_t kRegionLength = 6;
constexpr uint16_t kBufferBase = 0xF040;  // write only
constexpr uint16_t kBufferLength = 260;

// ---- the bus: receive FIFO filled by the master, transmit FIFO that may refuse a byte ----

std::deque<uint8_t> g_rx;
bool g_tx_refuse = false;
std::vector<uint8_t> g_tx;

uint8_t bus_slave_read(const MoltHalI2cBusHandle*, uint8_t* buffer, size_t length) {
    size_t n = 0;
    while (n < length && !g_rx.empty()) {
        buffer[n++] = g_rx.front();
        g_rx.pop_front();
    }
    return static_cast<uint8_t>(n);
}
uint8_t bus_slave_write(const MoltHalI2cBusHandle*, const uint8_t* buffer, size_t length) {
    if (g_tx_refuse) {
        return 0;
    }
    g_tx.insert(g_tx.end(), buffer, buffer + length);
    return static_cast<uint8_t>(length);
}

MoltHalI2cBus g_bus{};
const MoltHalI2cBusHandle g_handle{&g_bus, nullptr};

// ---- the firmware side and the model ----

std::array<uint8_t, kRegionLength> g_region{};
std::array<uint8_t, kBufferLength> g_buffer{};
uint32_t g_callbacks = 0;

void on_write(void*, uint16_t address, uint16_t value) {
    uint16_t stored = 0;
    if (!i2c_register_get(address, &stored) || stored != value) {
        fail("callback value differs from the register", address, value);
    }
    g_callbacks++;
}
bool region_read(void*, uint16_t offset, uint8_t* byte) {
    if (offset >= kRegionLength) {
        fail("region read out of range", offset);
    }
    *byte = g_region[offset];
    return true;
}
bool region_write(void*, uint16_t offset, uint8_t byte) {
    if (offset >= kRegionLength) {
        fail("region write out of range", offset);
    }
    g_region[offset] = byte;
    return true;
}
bool buffer_write(void*, uint16_t offset, uint8_t byte) {
    if (offset >= kBufferLength) {
        fail("buffer write out of range", offset);
    }
    g_buffer[offset] = byte;
    return true;
}

// What the application processor expects of the register map.
struct Model {
    enum class Kind { Status, ReadOnly, Writable, Interrupt };
    struct Reg {
        Kind kind;
        uint16_t value;
        const Interrupt* interrupt = nullptr;
        bool callback = false;  // the mask registers have none
    };
    std::map<uint16_t, Reg> regs;
    std::array<uint8_t, kRegionLength> region{};
    std::array<uint8_t, kBufferLength> buffer{};
    uint32_t callbacks = 0;
    uint16_t pointer = 0;

    void reset() {
        regs.clear();
        regs[0x0000] = {Kind::Status, 0};
        for (const Readable& r : kReadable) {
            regs[r.address] = {Kind::ReadOnly, r.value};
        }
        for (uint16_t a : kWritable) {
            regs[a] = {Kind::Writable, 0, nullptr, true};
        }
        for (const Interrupt& i : kInterrupts) {
            regs[i.address] = {Kind::Interrupt, 0, &i};
            regs[i.mask] = {Kind::Writable, 0};
        }
        region.fill(0);
        buffer.fill(0);
        callbacks = 0;
        pointer = 0;
    }

    void recompute_status() {
        uint16_t status = 0;
        for (const Interrupt& i : kInterrupts) {
            if (regs[i.address].value != 0) {
                status = static_cast<uint16_t>(status | 1u << i.bit);
            }
        }
        regs[0x0000].value = status;
    }

    // The byte a read at `address` gives, with read-to-clear applied.
    uint8_t read(uint16_t address) {
        if (address >= kRegionBase && address < kRegionBase + kRegionLength) {
            return region[address - kRegionBase];
        }
        if (address >= kBufferBase && address < kBufferBase + kBufferLength) {
            return 0x00;  // write only
        }
        auto it = regs.find(static_cast<uint16_t>(address & ~1u));
        if (it == regs.end()) {
            return 0x00;
        }
        Reg& r = it->second;
        const auto byte = static_cast<uint8_t>((address & 1u) ? r.value >> 8 : r.value);
        if (r.kind == Kind::Interrupt) {
            r.value &= (address & 1u) ? 0x00FFu : 0xFF00u;
            recompute_status();
        }
        return byte;
    }

    void write(uint16_t address, uint8_t byte) {
        if (address >= kRegionBase && address < kRegionBase + kRegionLength) {
            region[address - kRegionBase] = byte;
            return;
        }
        if (address >= kBufferBase && address < kBufferBase + kBufferLength) {
            buffer[address - kBufferBase] = byte;
            return;
        }
        auto it = regs.find(static_cast<uint16_t>(address & ~1u));
        if (it == regs.end() || it->second.kind != Kind::Writable) {
            return;
        }
        Reg& r = it->second;
        if (address & 1u) {
            r.value = static_cast<uint16_t>((r.value & 0x00FFu) | uint16_t{byte} << 8);
            callbacks += r.callback ? 1 : 0;
        } else {
            r.value = static_cast<uint16_t>((r.value & 0xFF00u) | byte);
        }
    }

    void raise(const Interrupt& i, uint16_t bits) {
        Reg& r = regs[i.address];
        r.value = static_cast<uint16_t>(r.value | (bits & ~regs[i.mask].value));
        recompute_status();
    }
};

struct Harness {
    sim::Chip chip;
    I2CIntercom intercom{};
    Model model;

    Harness() {
        chip.gpio.net(kIntPin).set_external_pull(sim::Pull::Up);
        g_bus.name = "fuzz";
        g_bus.mode = MoltHalI2cModeSlave;
        g_bus.current_handle = &g_handle;
        g_bus.api.slave.read_blocking = bus_slave_read;
        g_bus.api.slave.write_blocking = bus_slave_write;
        intercom.bus_handle = &g_handle;
        i2c_registers_init();
        for (const Readable& r : kReadable) {
            i2c_register_add_readable(r.address, r.value);
        }
        for (uint16_t a : kWritable) {
            i2c_register_add_writable(a, 0, on_write, nullptr);
        }
        for (const Interrupt& i : kInterrupts) {
            i2c_register_add_interrupt(i.address, i.mask, i.bit);
        }
        i2c_register_add_region(kRegionBase, kRegionLength, region_read, region_write, nullptr);
        i2c_register_add_region(kBufferBase, kBufferLength, nullptr, buffer_write, nullptr);
    }

    // Back to the power-on register file between inputs.
    void reset() {
        for (uint16_t a : kWritable) {
            (void)i2c_register_update(a, 0, 0xFFFF);
        }
        for (const Interrupt& i : kInterrupts) {
            (void)i2c_register_update(i.mask, 0, 0xFFFF);
            molt::CriticalSection cs;
            uint8_t byte = 0;
            for (uint16_t a = i.address; a < i.address + 2; a++) {
                (void)i2c_register_read_start(a, &byte);
                (void)i2c_register_read_commit(a);
            }
        }
        intercom = I2CIntercom{};
        intercom.bus_handle = &g_handle;
        g_region.fill(0);
        g_buffer.fill(0);
        g_callbacks = 0;
        g_rx.clear();
        g_tx.clear();
        g_tx_refuse = false;
        model.reset();
    }

    void event(MoltHalI2cBusSlaveEvent e) { i2c_intercom_isr(&g_handle, e, &intercom); }

    uint16_t get(uint16_t address) {
        uint16_t v = 0;
        if (!i2c_register_get(address, &v)) {
            fail("register vanished", address);
        }
        return v;
    }

    void check() {
        for (const auto& [address, reg] : model.regs) {
            if (get(address) != reg.value) {
                fail("register differs from the model", address, get(address));
            }
        }
        if (g_region != model.region) {
            fail("region differs from the model");
        }
        if (g_buffer != model.buffer) {
            fail("write-only buffer differs from the model");
        }
        if (g_callbacks != model.callbacks) {
            fail("write callbacks differ from the model", g_callbacks, model.callbacks);
        }
        const bool asserted = !chip.gpio.net(kIntPin).level();
        if (asserted != (model.regs[0x0000].value != 0)) {
            fail("interrupt line does not mirror the status register", asserted,
                 model.regs[0x0000].value);
        }
        if (!g_rx.empty()) {
            fail("bytes left in the receive FIFO after a transaction", g_rx.size());
        }
    }
};

Harness* g_harness = nullptr;

// Reads input bytes; past the end everything is 0.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

// An address the map knows most of the time, so that the fuzzer reaches registers quickly.
uint16_t pick_address(Input& in) {
    const uint8_t sel = in.byte();
    switch (sel % 8) {
    case 0: return static_cast<uint16_t>(kReadable[sel / 8 % kReadable.size()].address + sel / 64 % 2);
    case 1: return static_cast<uint16_t>(kWritable[sel / 8 % kWritable.size()] + sel / 64 % 2);
    case 2: return static_cast<uint16_t>(kInterrupts[sel / 8 % 2].address + sel / 16 % 2);
    case 3: return kInterrupts[sel / 8 % 2].mask;
    case 4: return static_cast<uint16_t>(kRegionBase - 1 + sel / 8 % (kRegionLength + 3));
    case 5: return static_cast<uint16_t>(kBufferBase + in.byte() * 2 % (kBufferLength + 4));
    case 6: return 0x0000;
    default: return in.word();
    }
}

// The master writes `bytes`; the slave is told in chunks. The driver hands over the two address
// bytes together (its receive threshold); later bytes come in any chunks, and a write of fewer
// than two bytes is seen only at its stop or repeated start.
void master_write(Harness& h, Input& in, const std::vector<uint8_t>& bytes) {
    size_t pos = 0;
    if (bytes.size() >= 2) {
        const size_t first = 2 + in.byte() % (bytes.size() - 1);
        g_rx.insert(g_rx.end(), bytes.begin(), bytes.begin() + static_cast<long>(first));
        h.event(MoltHalI2cBusSlaveEventWrite);
        pos = first;
        while (pos < bytes.size()) {
            const size_t n = std::min<size_t>(bytes.size() - pos, 1 + in.byte() % 4);
            g_rx.insert(g_rx.end(), bytes.begin() + static_cast<long>(pos),
                        bytes.begin() + static_cast<long>(pos + n));
            h.event(MoltHalI2cBusSlaveEventWrite);
            pos += n;
        }
    } else {
        g_rx.insert(g_rx.end(), bytes.begin(), bytes.end());
    }
}

// The master reads `n` bytes; the transmit FIFO sometimes refuses a byte first (the request
// comes again), and that byte must not have been consumed.
void master_read(Harness& h, Input& in, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (in.byte() % 8 == 0) {
            g_tx_refuse = true;
            h.event(MoltHalI2cBusSlaveEventRead);
            g_tx_refuse = false;
        }
        g_tx.clear();
        h.event(MoltHalI2cBusSlaveEventRead);
        const uint16_t address = h.model.pointer;
        const uint8_t expected = h.model.read(address);
        h.model.pointer = static_cast<uint16_t>(address + 1);
        if (g_tx.size() != 1 || g_tx[0] != expected) {
            fail("read byte differs from the model", address, g_tx.empty() ? 0x100 : g_tx[0]);
        }
    }
}

// Address and data bytes of a write, applied to the model as the slave must apply them.
std::vector<uint8_t> write_bytes(Input& in, size_t max_data, bool apply) {
    const uint16_t address = pick_address(in);
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    const size_t n = in.byte() % (max_data + 1);
    for (size_t i = 0; i < n; i++) {
        bytes.push_back(in.byte());
    }
    if (apply) {
        g_harness->model.pointer = address;
        for (size_t i = 0; i < n; i++) {
            g_harness->model.write(static_cast<uint16_t>(address + i), bytes[2 + i]);
        }
        g_harness->model.pointer = static_cast<uint16_t>(address + n);
    }
    return bytes;
}

int one_input(const uint8_t* data, size_t size) {
    Harness& h = *g_harness;
    h.reset();
    Input in{data, size};
    for (int ops = 0; ops < 64 && !in.empty(); ops++) {
        const uint8_t op = in.byte();
        switch (op % 9) {
        case 0: {  // write: address, data, stop
            h.event(MoltHalI2cBusSlaveEventStart);
            master_write(h, in, write_bytes(in, 12, true));
            h.event(MoltHalI2cBusSlaveEventStop);
            break;
        }
        case 1: {  // register read: address (and data), repeated start, read n, stop
            h.event(MoltHalI2cBusSlaveEventStart);
            master_write(h, in, write_bytes(in, (op & 0x80) ? 3 : 0, true));
            h.event(MoltHalI2cBusSlaveEventRepeatedStart);
            master_read(h, in, 1 + in.byte() % 8);
            h.event(MoltHalI2cBusSlaveEventStop);
            break;
        }
        case 2: {  // read from where the last transaction left the address
            h.event(MoltHalI2cBusSlaveEventStart);
            master_read(h, in, 1 + in.byte() % 8);
            h.event(MoltHalI2cBusSlaveEventStop);
            break;
        }
        case 3: {  // fewer than two bytes: no address, nothing written; a read may follow
            std::vector<uint8_t> bytes;
            if (op & 0x40) {
                bytes.push_back(in.byte());
            }
            h.event(MoltHalI2cBusSlaveEventStart);
            master_write(h, in, bytes);
            if (op & 0x80) {
                h.event(MoltHalI2cBusSlaveEventRepeatedStart);
                master_read(h, in, 1 + in.byte() % 4);
            }
            h.event(MoltHalI2cBusSlaveEventStop);
            break;
        }
        case 4: {  // write, repeated start, more bytes: the same transaction goes on writing
            h.event(MoltHalI2cBusSlaveEventStart);
            master_write(h, in, write_bytes(in, 4, true));
            h.event(MoltHalI2cBusSlaveEventRepeatedStart);
            std::vector<uint8_t> more;
            const size_t n = 1 + in.byte() % 4;
            for (size_t i = 0; i < n; i++) {
                more.push_back(in.byte());
                h.model.write(static_cast<uint16_t>(h.model.pointer + i), more.back());
            }
            h.model.pointer = static_cast<uint16_t>(h.model.pointer + n);
            g_rx.insert(g_rx.end(), more.begin(), more.end());
            h.event(MoltHalI2cBusSlaveEventWrite);
            h.event(MoltHalI2cBusSlaveEventStop);
            break;
        }
        case 5: {  // a service raises interrupt bits
            const Interrupt& i = kInterrupts[in.byte() % 2];
            const uint16_t bits = in.word();
            i2c_register_set_interrupt(i.address, bits);
            h.model.raise(i, bits);
            break;
        }
        case 6: {  // a service publishes state into a writable register
            const uint16_t address = kWritable[in.byte() % kWritable.size()];
            const uint16_t value = in.word();
            const uint16_t mask = in.word();
            const uint16_t before = h.get(address);
            const bool changed = i2c_register_update(address, value, mask);
            auto& reg = h.model.regs[address];
            reg.value = static_cast<uint16_t>((reg.value & ~mask) | (value & mask));
            if (changed != (reg.value != before)) {
                fail("update reports the wrong change", address, changed);
            }
            break;
        }
        case 7: {  // the clock moves on
            molt_delay_us(1 + in.byte());
            break;
        }
        default: {  // the application processor samples the line, the status and clears
            const bool asserted = !h.chip.gpio.net(kIntPin).level();
            if (asserted != (h.get(0x0000) != 0)) {
                fail("line and status register disagree", asserted);
            }
            break;
        }
        }
        h.check();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int result = 0;
    const molt::testing::Run run = molt::testing::run(
        [&] {
            molt_thread_init();
            g_harness = new Harness();
            result = LLVMFuzzerRunDriver(&argc, &argv, one_input);
        },
        molt::testing::kDefaultPriority, UINT64_MAX / 4);
    if (run.halted) {
        std::fprintf(stderr, "register file fuzz: the firmware halted: %s\n%s\n",
                     run.message.c_str(), run.log.c_str());
        return 1;
    }
    return result;
}
