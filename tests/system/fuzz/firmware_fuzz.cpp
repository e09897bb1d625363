// The whole firmware image on the simulated board, fuzzed through the application processor's
// I2C link: an input is a stream of bus operations at byte level (start, repeated start, address
// with direction, data bytes written, bytes read with ACK or NACK, stop), steps of the clock,
// looks at the interrupt line as the application processor's interrupt handler takes them, and
// key presses on the board that raise the key interrupt (and may walk the menus into a reset of
// the device's own, which ends the input). Every input runs on the device as it
// was after boot (snapshot.h). After every input: the firmware runs, no crash report, the link
// answers (constant register, running version), the line mirrors the status register; the
// interrupt handler's reads check that too along the way.
//
//   tern_firmware_fuzz [libFuzzer options] [corpus...]
//   tern_firmware_fuzz --reset-cost N      what the reset between inputs costs (N empty runs)
#include <sim/board/board.h>
#include <sim/core/simcore.h>

#include <algorithm>
#include <array>
#include <chrono>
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
using Op = Link::Op;
using Kind = Op::Kind;

firmware_fuzz::Snapshot* g_snapshot = nullptr;

// Registers of the map, so that the fuzzer reaches them without guessing 16-bit addresses.
constexpr std::array<uint16_t, 28> kRegisters = {
    0x0000, 0x0040, 0x0080, 0x0100, 0x0180, 0x0200, 0x0202, 0x0204, 0x0206, 0x0208,
    0x020A, 0x0300, 0x0302, 0x0304, 0x0310, 0x0312, 0x0314, 0x0316, 0x0350, 0x0352,
    0x0354, 0x0400, 0xF000, 0xF002, 0xF004, 0xF020, 0xF022, 0xF040};

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint16_t reg() {
        const uint8_t sel = byte();
        return sel < 224 ? kRegisters[sel % kRegisters.size()] + (sel / 112) : word();
    }
};

std::string run_input(const uint8_t* data, size_t size) {
    system_test::Device& device = g_snapshot->device();
    Link link(device);
    Input in{data, size};
    std::vector<Op> pending;  // bus operations not yet run
    bool keys = false;        // a key was pressed on the board
    auto flush = [&]() -> std::string {
        if (pending.empty()) {
            return "";
        }
        const auto r = link.run(std::move(pending));
        pending.clear();
        return r ? "" : "the bus never finished";
    };
    for (int n = 0; n < 64 && !in.empty(); n++) {
        const uint8_t op = in.byte();
        std::string problem;
        switch (op % 12) {
        case 0: pending.push_back({Kind::Start}); break;  // a repeated start inside a transaction
        case 1: {  // the address: ours mostly, with either direction; a controller sends an
                   // address byte only after a start
            const uint8_t b = in.byte();
            if (pending.empty() || pending.back().kind != Kind::Start) {
                pending.push_back({Kind::Start});
            }
            pending.push_back({Kind::Address, (b & 0x80) ? uint8_t(b >> 1 & 0x7F) : uint8_t(0x69),
                               (b & 1) != 0});
            break;
        }
        case 2: {  // data bytes
            for (unsigned i = 0, count = 1 + in.byte() % 6; i < count; i++) {
                pending.push_back({Kind::Write, in.byte()});
            }
            break;
        }
        case 3: {  // bytes read, the last one acknowledged or not
            const uint8_t b = in.byte();
            for (unsigned i = 0, count = 1 + b % 8; i < count; i++) {
                pending.push_back({Kind::Read, 0, false, i + 1 < count || (b & 0x80)});
            }
            break;
        }
        case 4: pending.push_back({Kind::Stop}); break;
        case 5: {  // a register address of the map, as the two bytes after the address
            const uint16_t reg = in.reg();
            pending.push_back({Kind::Write, uint8_t(reg >> 8)});
            pending.push_back({Kind::Write, uint8_t(reg)});
            break;
        }
        case 6: {  // a whole register write
            const uint16_t reg = in.reg();
            const uint16_t value = in.word();
            problem = flush();
            if (problem.empty()) {
                (void)link.write(reg, {uint8_t(value), uint8_t(value >> 8)});
            }
            break;
        }
        case 7: {  // a whole register read: from an idle bus the constant register reads 1
                   // whatever came before (inside an open transaction the map's rules may leave
                   // the address unset: an empty write before a repeated start does)
            const uint16_t reg = in.reg();
            const size_t count = 1 + in.byte() % 6;
            std::vector<uint8_t> bytes;
            problem = flush();
            const bool from_idle = !link.in_transaction();
            if (problem.empty() && link.read(reg, count, bytes) && from_idle && reg == 0x0080 &&
                count >= 2 && (bytes[0] != 1 || bytes[1] != 0)) {
                problem = "the constant register read " + std::to_string(bytes[0] | bytes[1] << 8);
            }
            break;
        }
        case 8:
        case 9: {  // the clock moves on: up to 25 ms, or up to 2.5 s
            const uint8_t b = in.byte();
            problem = flush();
            device.run_for((op % 12 == 8 ? 100u : 10'000u) * (1u + b));
            break;
        }
        case 10: {  // the application processor's interrupt handler: line, status, 0x0100
            problem = flush();
            if (!problem.empty() || link.in_transaction()) {
                break;  // the handler waits for the bus
            }
            const bool line = link.interrupt_asserted();
            uint16_t status = 0;
            uint16_t events = 0;
            if (link.read16(0x0000, status) && line == link.interrupt_asserted() &&
                line != (status != 0)) {
                problem = "the line does not mirror the status register (" +
                          std::to_string(status) + ")";
            } else if ((status & 1) && link.read16(0x0100, events) && events == 0) {
                problem = "status bit 0 set with 0x0100 clear";
            }
            break;
        }
        default: {  // a key pressed or released on the board (an interrupt to report)
            const uint8_t b = in.byte();
            problem = flush();
            device.board().set_key(b % 13, (b & 0x80) != 0);
            keys = true;
            break;
        }
        }
        // Keys may walk the device's menus into a reset of its own (power off, reboot, the boot
        // ROM's USB mode): the user's choice, and the end of this input. From the link alone
        // a reset would be a finding.
        if (keys && device.halted() && device.chip().reset_request() != sim::ResetKind::None) {
            return "";
        }
        if (!problem.empty()) {
            return problem;
        }
    }
    if (std::string problem = flush(); !problem.empty()) {
        return problem;
    }
    return firmware_fuzz::check_device(device, link, keys);
}

int one_input(const uint8_t* data, size_t size) {
    g_snapshot->run(data, size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool reset_cost = argc == 3 && std::string(argv[1]) == "--reset-cost";
    g_snapshot = new firmware_fuzz::Snapshot([reset_cost](const uint8_t* data, size_t size) {
        return reset_cost ? std::string() : run_input(data, size);
    });
    if (reset_cost) {
        // What the reset between inputs costs: runs that do nothing, each in its own child (forked
        // while the one before ran, as in fuzzing).
        const int runs = std::max(1, std::atoi(argv[2]));
        std::vector<double> us;
        for (int i = 0; i < runs; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            g_snapshot->run(nullptr, 0);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        std::printf("reset between inputs: min %.0f us, median %.0f us, max %.0f us (%d runs)\n",
                    us.front(), us[us.size() / 2], us.back(), runs);
        return 0;
    }
    return LLVMFuzzerRunDriver(&argc, &argv, one_input);
}
