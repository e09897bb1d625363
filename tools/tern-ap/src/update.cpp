/*
 * Sends an image to the device block by block while following the device's status register.
 * run_update checks the image, reads version and status, aborts if the device is not Idle, writes
 * the CRC and block count, starts the erase and then sends each block as one frame. Session holds
 * the link, the address and the last error text; its settle does the waiting after each command
 * and frame, so that the next step acts on a state that is no longer Busy. A failure ends the run
 * with a message and the result 1, without a retry.
 */
#include <tern_ap/update.h>

#include <updater/crc16.h>

#include <chrono>
#include <cstdio>
#include <ostream>

namespace tern_ap {
namespace {

constexpr uint16_t kStatus = 0xF000, kVersion = 0xF002, kCommand = 0xF004, kCrc = 0xF020,
                   kFrame = 0xF040;
constexpr unsigned kIdle = 0, kRunning = 1, kBusy = 2, kDone = 3, kError = 4;
constexpr size_t kBlock = 256;

std::string hex4(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%04X", v);
    return b;
}

struct Session {
    Transport& t;
    uint8_t address;
    const UpdateOptions& options;
    std::ostream& err;
    std::string error;

    bool read(uint16_t reg, uint16_t& value) {
        std::vector<uint16_t> v;
        if (!read_registers(t, address, reg, 1, v, error)) {
            return false;
        }
        value = v[0];
        return true;
    }
    bool write(uint16_t reg, std::vector<uint16_t> values) {
        return write_registers(t, address, reg, values, error);
    }
    // Polls the status until it leaves Busy, and `before` too (the state the device was in when a
    // command was written: the device's thread takes the command some time after the write);
    // false on a link error or a Busy that lasts too long. A state that stays `before` for
    // kTakeMs is returned as it is (the command was not taken).
    bool settle(uint16_t& status, int before = -1) {
        static constexpr int kTakeMs = 2000;
        const auto now = std::chrono::steady_clock::now();
        const auto until = now + std::chrono::milliseconds(options.busy_timeout_ms);
        const auto taken_by = now + std::chrono::milliseconds(kTakeMs);
        for (;;) {
            if (!read(kStatus, status)) {
                return false;
            }
            const int state = status & 0xFF;
            // The default before of -1 never equals a state of 0 to 255, so this wait is then
            // skipped. Once kTakeMs has passed, an unchanged Idle drops through and is returned,
            // while an unchanged Busy goes on to the timeout below.
            if (state == before && std::chrono::steady_clock::now() <= taken_by) {
                continue;
            }
            if (state != kBusy) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                error = "the device stayed Busy";
                return false;
            }
        }
    }
    int link_failed() {
        err << "tern-ap: update: " << error << "\n";
        return 1;
    }
    // The low byte of the status is the state and the high byte the error code: 0x0304 prints as
    // Error (BlockCrcError).
    int refused(const char* stage, uint16_t status) {
        const unsigned state = status & 0xFF;
        err << "tern-ap: update: " << stage << ": the device is "
            << updater_state_name(state);
        if (state == kError) {
            err << " (" << updater_error_name(status >> 8) << ")";
        }
        err << "\n";
        return 1;
    }
};

void progress(std::ostream& out, bool bar, size_t done, size_t total, int& last) {
    // total must not be 0; run_update sees to that by refusing an empty image.
    const int percent = static_cast<int>(done * 100 / total);
    if (bar) {
        // The bar is redrawn only when the percentage changes. last starts at -1, so even 0% is
        // drawn once.
        if (percent == last && done != total) {
            return;
        }
        const int width = 40, filled = percent * width / 100;
        out << "\r[" << std::string(static_cast<size_t>(filled), '#')
            << std::string(static_cast<size_t>(width - filled), ' ') << "] " << percent << "% "
            << done << "/" << total;
        if (done == total) {
            out << "\n";
        }
        out.flush();
    } else if (percent / 10 != last / 10 || done == total) {
        // One line for each ten percent: of 200 blocks, the first line comes at block 20. The
        // starting -1 divides to 0, so values below 10% print nothing.
        out << "block " << done << "/" << total << " (" << percent << "%)\n";
    }
    last = percent;
}

}  // namespace

std::string updater_error_name(unsigned code) {
    // Indexed by the code, so the order matters: 3 gives BlockCrcError, and 11, one past the end,
    // gives "error 11".
    static const char* const names[] = {"None",          "NotStarted",        "SizeError",
                                        "BlockCrcError", "BlockIndexError",   "FwCrcError",
                                        "FwVersionError", "ProtocolError",    "FwWriteError",
                                        "FwInvalidateError", "FwParamsError"};
    if (code < sizeof names / sizeof names[0]) {
        return names[code];
    }
    return "error " + std::to_string(code);
}

std::string updater_state_name(unsigned state) {
    static const char* const names[] = {"Idle", "Running", "Busy", "Done", "Error"};
    if (state < sizeof names / sizeof names[0]) {
        return names[state];
    }
    return "state " + std::to_string(state);
}

int run_update(Transport& t, uint8_t address, const std::vector<uint8_t>& image,
               const UpdateOptions& options, std::ostream& out, std::ostream& err) {
    // The upper limit keeps the count within 16 bits, the size of the count register, of the index
    // in a frame and of the loop counter below.
    if (image.empty() || image.size() % kBlock != 0 || image.size() / kBlock > 0xFFFF) {
        err << "tern-ap: update: the image must be whole 256-byte blocks (at most 65535)\n";
        return 1;
    }
    Session s{t, address, options, err, {}};
    const auto blocks = static_cast<uint16_t>(image.size() / kBlock);
    const uint16_t crc = updater_crc16_update(0, image.data(), image.size());
    uint16_t running = 0, status = 0;
    if (!s.read(kVersion, running) || !s.read(kStatus, status)) {
        return s.link_failed();
    }
    out << "running version " << hex4(running) << "; image " << blocks << " blocks, CRC "
        << hex4(crc) << "\n";
    if ((status & 0xFF) != kIdle) {
        // A finished or failed update (or one left by another run) is dropped first.
        if (!s.write(kCommand, {2}) || !s.settle(status, status & 0xFF)) {
            return s.link_failed();
        }
        if ((status & 0xFF) != kIdle) {
            return s.refused("abort", status);
        }
    }
    // Two neighbouring registers in one transfer, filled before the start command is given.
    if (!s.write(kCrc, {crc, blocks})) {
        return s.link_failed();
    }
    out << "erasing\n";
    // If the device does not take the command, settle returns Idle after kTakeMs and the check
    // below reports the start as refused.
    if (!s.write(kCommand, {1}) || !s.settle(status, kIdle)) {
        return s.link_failed();
    }
    if ((status & 0xFF) != kRunning) {
        return s.refused("start", status);
    }
    int last = -1;
    std::vector<Message> frame(1);
    for (uint16_t i = 0; i < blocks; i++) {
        const uint8_t* data = image.data() + size_t{i} * kBlock;
        const uint16_t block_crc = updater_crc16_update(0, data, kBlock);
        std::vector<uint8_t>& bytes = frame[0].data;
        // A frame is 262 bytes in one message: two of address, high byte first, 256 of data, then
        // the block index and the block's own CRC, both low byte first.
        bytes.assign({uint8_t(kFrame >> 8), uint8_t(kFrame & 0xFF)});
        bytes.insert(bytes.end(), data, data + kBlock);
        bytes.insert(bytes.end(), {uint8_t(i), uint8_t(i >> 8), uint8_t(block_crc),
                                   uint8_t(block_crc >> 8)});
        frame[0].read = false;
        if (!t.transfer(address, frame, s.error) || !s.settle(status)) {
            // The bar leaves the cursor on its line, so a newline comes before the error text.
            if (options.bar) {
                out << "\n";
            }
            return s.link_failed();
        }
        const bool last_block = i + 1 == blocks;
        // A status read before the device took the frame still says Running: harmless between
        // blocks (the device takes frames in order), but the last one must end in Done or Error.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(options.busy_timeout_ms);
        // The loop gives up after busy_timeout_ms; a last block still at Running is then reported
        // as refused.
        while (last_block && (status & 0xFF) == kRunning &&
               std::chrono::steady_clock::now() < until) {
            if (!s.settle(status)) {
                return s.link_failed();
            }
        }
        const unsigned state = status & 0xFF;
        if (state != (last_block ? kDone : kRunning)) {
            if (options.bar) {
                out << "\n";
            }
            err << "tern-ap: update: block " << i << ": ";
            return s.refused("refused", status);
        }
        progress(out, options.bar, size_t{i} + 1, blocks, last);
    }
    out << "done: reset the device to run the new image\n";
    return 0;
}

}  // namespace tern_ap
