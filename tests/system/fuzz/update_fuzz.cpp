// The firmware update over the application processor's link, fuzzed on the whole firmware image:
// an input picks an image (a newer version, the running version, an older one, or one without
// its version item) and then the host's steps in any order: the image CRC and block count
// (right or wrong), start, abort and other commands, block frames (the next one, any index, a
// bad block CRC, a changed payload with a matching block CRC, a frame split over two
// transactions, cut short, with a gap, resent, begun past offset 0, raw bytes anywhere in the
// frame region), status polls, steps of the clock, and the reset that ends every input at
// whatever point it comes. Every input runs on the device as it was after boot (snapshot.h).
//
// At the reset: the boot ROM finds a slot to start; the running slot was not touched unless a
// downgrade was accepted (then the new slot starts); a slot the boot ROM would start instead of
// the running one holds exactly the image sent, stamped with the version and counter the rules
// give; a Done read back (and no start since) means the new slot starts. Between steps the
// status register always holds a known state and error, an error only in the Error state. Then
// the device's own checks (snapshot.h).
#include <fwimage/fwimage.h>
#include <sim/chip/boot_rom.h>
#include <sim/chip/flash.h>
#include <sim/core/simcore.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "snapshot.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*user_callback)(const uint8_t* data, size_t size));

namespace {

using firmware_fuzz::Link;

constexpr uint16_t kFrameRegion = 0xF040;
constexpr size_t kFrameBytes = 260;
constexpr size_t kBlocks = fwimage::kMinBlocks;

struct Image {
    uint16_t version = 0;
    bool valid = true;  // carries its version item
    std::vector<uint8_t> bytes;
    uint16_t crc = 0;
};

std::string run_input(const uint8_t* data, size_t size);

struct Setup {
    firmware_fuzz::Snapshot snapshot{run_input};
    std::array<Image, 4> images;
    uint16_t running_version = 0;
    uint16_t running_counter = 0;
    sim::Partition slot_a;
    sim::Partition slot_b;
};
Setup* g = nullptr;

std::vector<uint8_t> frame_of(const Image& image, size_t index, uint16_t sent_index) {
    std::vector<uint8_t> frame(image.bytes.begin() + static_cast<long>(index * 256),
                               image.bytes.begin() + static_cast<long>((index + 1) * 256));
    const uint16_t crc = fwimage::crc16(frame);
    frame.insert(frame.end(), {uint8_t(sent_index), uint8_t(sent_index >> 8), uint8_t(crc),
                               uint8_t(crc >> 8)});
    return frame;
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// What the host has seen, for the checks at the reset.
struct Host {
    bool done_since_start = false;  // Done read back, and no start command since
};

std::string check_status(uint16_t status) {
    const unsigned state = status & 0xFF;
    const unsigned error = status >> 8;
    if (state > 4 || error > 10 || (error != 0) != (state == 4)) {
        return "the updater status reads 0x" + std::to_string(status);
    }
    return "";
}

// The flash as the boot ROM finds it at the reset.
std::string check_slots(const Image& image, const Host& host) {
    const sim::Flash& flash = *g->snapshot.device().chip().flash;
    bool running_touched = false;
    for (uint32_t s : flash.touched_sectors()) {
        running_touched |= s >= g->slot_a.first_sector && s <= g->slot_a.last_sector;
    }
    sim::BootRom rom;
    const int chosen = rom.choose_boot_partition(flash);
    if (std::getenv("TERN_FUZZ_VERBOSE")) {  // replaying one input: what it came to
        std::fprintf(stderr, "update fuzz: image %04X%s, Done read %d, slot %c starts\n",
                     image.version, image.valid ? "" : " (no version item)", host.done_since_start,
                     chosen == 1 ? 'B' : 'A');
    }
    if (chosen != 0 && chosen != 1) {
        return "no slot to boot";
    }
    if (chosen == 0) {
        if (running_touched) {
            return "the running slot was changed";
        }
        if (host.done_since_start) {
            return "Done was read back but the running slot still starts";
        }
        return "";
    }
    // The new slot starts: it must hold the whole image sent, rightly stamped.
    if (!image.valid) {
        return "an image without its version item starts";
    }
    if (running_touched && image.version >= g->running_version &&
        !(image.version == g->running_version && g->running_counter == 0xFFFF)) {
        return "the running slot was changed by an upgrade";
    }
    const uint16_t counter = image.version == g->running_version
                                 ? static_cast<uint16_t>(g->running_counter + 1)
                                 : uint16_t{0};
    std::vector<uint8_t> expected = image.bytes;
    const uint32_t word = uint32_t{image.version} << 16 | counter;
    for (unsigned i = 0; i < 4; i++) {
        expected[fwimage::kVersionWordOffset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    const uint8_t* b = flash.data() + g->slot_b.base();
    if (!std::equal(expected.begin(), expected.end(), b)) {
        const auto at = std::mismatch(expected.begin(), expected.end(), b).first - expected.begin();
        return "the new slot starts but does not hold the image sent (byte " + std::to_string(at) +
               ")";
    }
    return "";
}

std::string run_input(const uint8_t* data, size_t size) {
    system_test::Device& device = g->snapshot.device();
    Link link(device);
    Input in{data, size};
    const Image& image = g->images[in.byte() % g->images.size()];
    Host host;
    size_t next = 0;  // the block the host sends next
    auto poll = [&]() -> std::string {
        uint16_t status = 0;
        for (int i = 0; i < 400; i++) {
            if (!link.read16(0xF000, status)) {
                return "the updater status does not read";
            }
            if (std::string p = check_status(status); !p.empty()) {
                return p;
            }
            if ((status & 0xFF) != 2) {
                break;
            }
            device.run_for(1'000);
        }
        if ((status & 0xFF) == 3) {
            host.done_since_start = true;
        }
        return "";
    };
    auto send = [&](const std::vector<uint8_t>& bytes, uint16_t offset) {
        (void)link.write(static_cast<uint16_t>(kFrameRegion + offset), bytes);
    };
    for (int n = 0; n < 160 && !in.empty(); n++) {
        const uint8_t op = in.byte();
        std::string problem;
        switch (op % 12) {
        case 0: {  // the image CRC
            const uint8_t b = in.byte();
            const uint16_t crc = (b & 1) ? in.word() : image.crc;
            (void)link.write(0xF020, {uint8_t(crc), uint8_t(crc >> 8)});
            break;
        }
        case 1: {  // the block count
            const uint8_t b = in.byte();
            const uint16_t sizes[] = {uint16_t(kBlocks), uint16_t(kBlocks - 1),
                                      uint16_t(kBlocks + 1), 0};
            const uint16_t count = (b % 4 == 3) ? in.word() : sizes[b % 4];
            (void)link.write(0xF022, {uint8_t(count), uint8_t(count >> 8)});
            break;
        }
        case 2: {  // a command: start, abort, anything
            const uint8_t b = in.byte();
            const uint16_t command = b % 4 == 2 ? in.word() : (b % 4 == 1 ? 2 : 1);
            if (command == 1) {
                host.done_since_start = false;
                next = 0;
            }
            (void)link.write(0xF004, {uint8_t(command), uint8_t(command >> 8)});
            break;
        }
        case 3:
        case 4:  // the next block, as the host sends it
            if (next < kBlocks) {
                send(frame_of(image, next, static_cast<uint16_t>(next)), 0);
                next++;
            }
            problem = poll();
            break;
        case 5: {  // a block gone wrong
            const uint8_t b = in.byte();
            const size_t index = std::min(next, kBlocks - 1);
            std::vector<uint8_t> frame = frame_of(image, index, static_cast<uint16_t>(index));
            const size_t cut = in.byte() % kFrameBytes;
            switch (b % 8) {
            case 0:  // any index
                frame[256] = in.byte();
                frame[257] = in.byte() % 2;
                send(frame, 0);
                break;
            case 1:  // a bad block CRC
                frame[258] ^= static_cast<uint8_t>(1 | in.byte());
                send(frame, 0);
                break;
            case 2: {  // a changed payload whose block CRC matches
                frame[cut % 256] ^= static_cast<uint8_t>(1 | in.byte());
                const uint16_t crc = fwimage::crc16(std::vector<uint8_t>(frame.begin(), frame.begin() + 256));
                frame[258] = uint8_t(crc);
                frame[259] = uint8_t(crc >> 8);
                send(frame, 0);
                next++;
                break;
            }
            case 3:  // split over two transactions
                send(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(cut)), 0);
                send(std::vector<uint8_t>(frame.begin() + static_cast<long>(cut), frame.end()),
                     static_cast<uint16_t>(cut));
                next++;
                break;
            case 4:  // cut short
                send(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(cut)), 0);
                break;
            case 5: {  // a gap
                const size_t skip = 1 + in.byte() % 8;
                send(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(cut)), 0);
                if (cut + skip < kFrameBytes) {
                    send(std::vector<uint8_t>(frame.begin() + static_cast<long>(cut + skip), frame.end()),
                         static_cast<uint16_t>(cut + skip));
                }
                break;
            }
            case 6:  // the block before again (the host's idea of it may lie past the end)
                if (next > 0 && next <= kBlocks) {
                    send(frame_of(image, next - 1, static_cast<uint16_t>(next - 1)), 0);
                }
                break;
            default:  // begun past offset 0, running past the region's end
                send(frame, static_cast<uint16_t>(1 + cut));
                break;
            }
            problem = poll();
            break;
        }
        case 6: {  // raw bytes anywhere in the frame region
            const uint16_t offset = in.byte() | (in.byte() & 1) << 8;
            std::vector<uint8_t> bytes(in.byte() % 16);
            for (uint8_t& x : bytes) {
                x = in.byte();
            }
            send(bytes, offset);
            break;
        }
        case 7: problem = poll(); break;
        case 8: device.run_for(200u * (1u + in.byte())); break;  // up to 51 ms
        case 9: next = in.byte() % (kBlocks + 2); break;  // the host's idea of the next block
        case 10:  // the rest of the image, block by block
            while (problem.empty() && next < kBlocks) {
                send(frame_of(image, next, static_cast<uint16_t>(next)), 0);
                next++;
                problem = poll();
            }
            break;
        default:  // the reset comes now
            n = 1 << 20;
            break;
        }
        if (!problem.empty()) {
            return problem;
        }
    }
    if (std::string problem = check_slots(image, host); !problem.empty()) {
        return problem;
    }
    return firmware_fuzz::check_device(device, link);
}

int one_input(const uint8_t* data, size_t size) {
    g->snapshot.run(data, size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g = new Setup();
    const sim::Flash& flash = *g->snapshot.device().chip().flash;
    const std::vector<sim::Partition> table = sim::BootRom::default_table();
    g->slot_a = table[0];
    g->slot_b = table[1];
    const auto running = sim::BootRom::find_image(flash, g->slot_a.base());
    if (!running) {
        std::fprintf(stderr, "update fuzz: the running slot holds no image\n");
        return 1;
    }
    g->running_version = running->major;
    g->running_counter = running->minor;
    std::vector<uint8_t> payload(kBlocks * 256 - fwimage::kPayloadOffset);
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    }
    const uint16_t versions[] = {static_cast<uint16_t>(g->running_version + 1), g->running_version,
                                 static_cast<uint16_t>(g->running_version - 1), g->running_version};
    for (size_t i = 0; i < g->images.size(); i++) {
        Image& image = g->images[i];
        image.version = versions[i];
        image.bytes = fwimage::build(versions[i], 0, payload);
        if (i == 3) {  // no image block at its start: no version item
            std::fill(image.bytes.begin(), image.bytes.begin() + fwimage::kPayloadOffset, 0x00);
            image.valid = false;
        }
        image.crc = fwimage::crc16(image.bytes);
    }
    return LLVMFuzzerRunDriver(&argc, &argv, one_input);
}
