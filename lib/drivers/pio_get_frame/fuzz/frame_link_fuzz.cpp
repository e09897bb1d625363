// Fuzzing the frame link: random chip-select periods of random lengths on both sender paths,
// clock glitches (extra clock pulses), chip select toggled without a clock, the sender's power cut
// in the middle of a frame, and the receiver stopped and started again, against the receiver on a
// booted simulated core. Invariant: the callback only ever gets whole 37152-byte frames, exactly
// the first 37152 bytes the link clocked in during a chip-select period that carried at least that
// many, and every such period delivers one; nothing crashes.
//
// libFuzzer runs inside the firmware task (LLVMFuzzerRunDriver), so the core boots once.
#include <pio_get_frame/pio_get_frame.h>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <sim/chip/chip.h>
#include <sim/devices/frame_link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*user_callback)(const uint8_t* data, size_t size));

namespace {

using Path = sim::FrameLinkSender::Path;
constexpr GpioPin kCs = {25}, kSck = {26}, kData = {28};
constexpr size_t kFrame = PIO_GET_FRAME_SIZE;
// Pin-level periods are kept short: every bit is two net edges.
constexpr size_t kMaxPinBytes = 600;

[[noreturn]] void fail(const char* what, size_t a = 0, size_t b = 0) {
    std::fprintf(stderr, "frame link fuzz: %s (%zu, %zu)\n", what, a, b);
    std::abort();
}

struct Delivered {
    std::vector<std::vector<uint8_t>> frames;
    bool bad_size = false;
};
Delivered g_delivered;

void on_frame(const uint8_t* data, size_t size, void*) {
    if (size != kFrame || data == nullptr) {
        g_delivered.bad_size = true;
        return;
    }
    g_delivered.frames.emplace_back(data, data + size);
}

struct Link {
    sim::Chip chip;
    sim::FrameLinkSender sender{chip.gpio};
    PioGetFrame* receiver = nullptr;

    Link() {
        molt_thread_init();
        molt_hal_gpio_interrupt_init();
        sender.set_powered(true);
        start();
    }
    void start() {
        receiver = pio_get_frame_init(&kCs, &kSck, &kData);
        pio_get_frame_set_callback_rx(receiver, &on_frame, nullptr);
    }
    void stop() {
        pio_get_frame_deinit(receiver);
        receiver = nullptr;
    }
    void settle() {
        while (sender.busy()) {
            molt_delay_ms(1);
        }
        molt_delay_ms(1);
    }
};
Link* g_link = nullptr;

// The harness's own loops over every byte and bit of a period carry no coverage counters: they
// tell libFuzzer nothing about the receiver and would cost more than the receiver itself.
#define HARNESS_LOOP __attribute__((no_sanitize("coverage")))

// What a period clocks in: the bytes' bits, MSB first, with a 0 bit after each glitch position.
HARNESS_LOOP std::vector<uint8_t> clocked(const std::vector<uint8_t>& bytes,
                                          const std::vector<size_t>& extra) {
    if (extra.empty()) {
        return bytes;
    }
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    unsigned bits = 0;
    size_t next = 0;
    const auto push = [&](unsigned bit) {
        acc = (acc << 1) | bit;
        if (++bits == 8) {
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            bits = 0;
        }
    };
    for (size_t i = 0; i < bytes.size() * 8; i++) {
        push((bytes[i / 8] >> (7 - i % 8)) & 1);
        while (next < extra.size() && extra[next] <= i) {
            if (extra[next] == i) {
                push(0);
            }
            next++;
        }
    }
    return out;
}

HARNESS_LOOP std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    }
    return bytes;
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

size_t pick_length(Reader& in) {
    static const size_t kLengths[] = {0, 1, 7, 8, 100, kFrame - 1, kFrame, kFrame, kFrame + 1,
                                      kFrame + 300};
    const uint8_t b = in.byte();
    if (b < 160) {
        return kLengths[b % (sizeof kLengths / sizeof kLengths[0])];
    }
    return in.word() % (kFrame + 64);
}

int one_input(const uint8_t* data, size_t size) {
    Link& link = *g_link;
    Reader in{data, size};
    g_delivered.frames.clear();
    std::vector<std::vector<uint8_t>> expected;
    unsigned ops = 0;
    while (in.more() && ops++ < 24) {
        const uint8_t op = in.byte();
        switch (op % 6) {
        case 0:
        case 1: {  // one chip-select period, on either path, maybe with clock glitches
            size_t length = pick_length(in);
            const uint8_t seed = in.byte();
            const bool pins = (op & 0x10) != 0;
            std::vector<size_t> extra;
            if (pins) {
                length = std::min(length, kMaxPinBytes);
                const unsigned glitches = (op >> 5) & 3;
                for (unsigned g = 0; g < glitches && length > 0; g++) {
                    extra.push_back(in.word() % (length * 8));
                }
            }
            const std::vector<uint8_t> bytes = pattern(length, seed);
            link.sender.set_path(pins ? Path::Pins : Path::Bytes);
            const std::vector<uint8_t> stream = clocked(bytes, extra);
            if (!link.sender.send(bytes, {}, extra)) {
                fail("sender refused a period");
            }
            link.settle();
            if (link.receiver && stream.size() >= kFrame) {
                expected.emplace_back(stream.begin(), stream.begin() + kFrame);
            }
            break;
        }
        case 2:  // chip select toggled with no clock
            link.sender.pulse_cs(1 + in.byte() % 8);
            link.settle();
            break;
        case 3: {  // the sender loses power in the middle of a frame
            std::vector<uint8_t> bytes(kFrame, static_cast<uint8_t>(in.byte()));
            link.sender.set_path(Path::Bytes);
            const uint32_t after_us = 1 + in.word() % 18'000;
            if (!link.sender.send(bytes)) {
                fail("sender refused a period");
            }
            molt_delay_us(after_us);
            link.sender.set_powered(false);
            // Whole when every byte went over before chip select rose.
            const bool whole = link.sender.bytes_clocked() >= kFrame;
            molt_delay_ms(1);
            link.sender.set_powered(true);
            if (whole && link.receiver) {
                expected.push_back(bytes);
            }
            break;
        }
        case 4:  // the receiver stopped and started again
            if (link.receiver) {
                link.stop();
            }
            if (in.byte() & 1) {
                link.start();
            }
            break;
        case 5:
            if (!link.receiver) {
                link.start();
            }
            break;
        }
        link.settle();
        if (g_delivered.bad_size) {
            fail("a frame of the wrong size was delivered");
        }
        if (g_delivered.frames.size() != expected.size()) {
            fail("frames delivered differ from whole periods", g_delivered.frames.size(),
                 expected.size());
        }
        for (size_t i = 0; i < expected.size(); i++) {
            if (g_delivered.frames[i] != expected[i]) {
                fail("a delivered frame differs from what was clocked in", i);
            }
        }
    }
    if (!link.receiver) {
        link.start();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int result = 0;
    const molt::testing::Run run = molt::testing::run(
        [&] {
            g_link = new Link();
            result = LLVMFuzzerRunDriver(&argc, &argv, one_input);
        },
        molt::testing::kDefaultPriority, UINT64_MAX / 4);
    if (run.halted) {
        std::fprintf(stderr, "frame link fuzz: the firmware halted: %s\n%s\n", run.message.c_str(),
                     run.log.c_str());
        return 1;
    }
    return result;
}
