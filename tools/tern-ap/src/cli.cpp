/*
 * Turns one argument list into one command on the device and an exit status. Leading options are
 * parsed first, then the command's arguments are checked, and only then is a link opened, unless
 * the caller passed in a transport. The image command works on files alone and returns before that
 * point. The remaining commands share the transport, the device address and one error string,
 * which the fail lambda prints. Bad usage returns 2; a failed file, link or transfer, or an
 * interrupt wait that times out, returns 1.
 */
#include <tern_ap/cli.h>

#include <fwimage/fwimage.h>
#include <tern_ap/update.h>
#include <unistd.h>

#include <iostream>

#include <cstdio>
#include <map>
#include <ostream>

namespace tern_ap {
namespace {

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8.
// stoul throws on text without digits or on overflow, and the count of used characters rejects
// trailing text such as "12x". The value may have been overwritten even when the result is false,
// so callers use it only on success.
bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty()) {
        return false;
    }
    size_t used = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (...) {
        return false;
    }
    return used == text.size() && value <= max;
}

std::string hex4(unsigned v) {
    // Holds "0x", up to five digits and the terminating NUL.
    char b[8];
    snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

}  // namespace

const char* usage() {
    return "usage: tern-ap [--sim RUN_DIR | --bus N] [--address A] COMMAND\n"
           "  read REG [COUNT]        read COUNT (1) 16-bit registers from REG\n"
           "  write REG VALUE...      write 16-bit values from REG on\n"
           "  dump FIRST LAST         read the registers FIRST..LAST\n"
           "  wait-int [MS]           wait (5000 ms) for the interrupt line\n"
           "  service [MS]            wait for the interrupt, then read 0x0000 and the\n"
           "                          interrupt registers it names (--irq BIT=REG, 0=0x0100)\n"
           "  raw SEGMENT...          one transaction: wHEX writes bytes, rN reads N bytes\n"
           "  ops OP...               byte level (simulator): S A69w A69r WHH R N P\n"
           "  update IMAGE            send a firmware image to the updater (--progress bar|lines)\n"
           "  image OUT VERSION [PAYLOAD]  build an update image (version item, padding)\n"
           "Without --sim the link is /dev/i2c-N (--bus, default 1) at address 0x69.\n";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Transport* transport, IoctlLayer* layer) {
    std::string sim_dir;
    unsigned long bus = 1, address = kDefaultAddress;
    // Maps a status bit to the interrupt register that service reads for it. Each --irq adds an
    // entry or replaces the one for its bit, including the default for bit 0.
    std::map<unsigned, uint16_t> irq_regs{{0, 0x0100}};
    int bar = -1;  // progress: -1 a bar on a terminal, plain lines otherwise
    size_t i = 0;
    // Options end at the first argument that does not start with "--", so they must stand before
    // the command. An option whose value is missing or out of range matches no branch and ends up
    // as a bad option.
    for (; i < args.size() && args[i].rfind("--", 0) == 0; i++) {
        const std::string& o = args[i];
        const bool has_value = i + 1 < args.size();
        unsigned long v = 0;
        if (o == "--sim" && has_value) {
            sim_dir = args[++i];
        } else if (o == "--bus" && has_value && parse_number(args[i + 1], 1023, v)) {
            bus = v, i++;
        } else if (o == "--address" && has_value && parse_number(args[i + 1], 0x7F, v)) {
            address = v, i++;
        } else if (o == "--irq" && has_value) {
            const std::string& irq_arg = args[++i];
            const auto eq = irq_arg.find('=');
            unsigned long bit = 0, reg = 0;
            // "3=0x0300" makes service read register 0x0300 when status bit 3 is set. The bit must
            // be 0 to 15 and the register even.
            if (eq == std::string::npos || !parse_number(irq_arg.substr(0, eq), 15, bit) ||
                !parse_number(irq_arg.substr(eq + 1), 0xFFFE, reg) || (reg & 1)) {
                err << "tern-ap: bad --irq " << irq_arg << "\n";
                return 2;
            }
            irq_regs[static_cast<unsigned>(bit)] = static_cast<uint16_t>(reg);
        } else if (o == "--progress" && has_value &&
                   (args[i + 1] == "bar" || args[i + 1] == "lines")) {
            bar = args[++i] == "bar";
        } else if (o == "--help") {
            out << usage();
            return 0;
        } else {
            err << "tern-ap: bad option " << o << "\n" << usage();
            return 2;
        }
    }
    if (i >= args.size()) {
        err << usage();
        return 2;
    }
    const std::string cmd = args[i++];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    // Returns the usage status so that a check can report and leave in one statement.
    auto bad = [&]() {
        err << "tern-ap: bad arguments to " << cmd << "\n" << usage();
        return 2;
    };
    // Check the arguments before opening the link.
    std::vector<unsigned long> nums;
    if (cmd == "read" || cmd == "write" || cmd == "dump" || cmd == "wait-int" ||
        cmd == "service") {
        for (const auto& a : rest) {
            unsigned long v = 0;
            // The two waiting commands take milliseconds, up to 3600000 (one hour); the others
            // take 16-bit addresses, counts and values.
            if (!parse_number(a, cmd == "wait-int" || cmd == "service" ? 3600000 : 0xFFFF, v)) {
                return bad();
            }
            nums.push_back(v);
        }
    }
    // Registers are 16 bits wide at even addresses; an odd address names the high byte of one.
    if ((cmd == "read" || cmd == "write" || cmd == "dump") && !nums.empty()) {
        // Only addresses have to be even: both numbers of dump, but just the first of read and
        // write, whose later numbers are a count or values and may be odd.
        for (size_t k = 0; k < nums.size() && k < (cmd == "dump" ? 2u : 1u); k++) {
            if (nums[k] & 1) {
                err << "tern-ap: " << cmd << ": register address "
                    << hex4(static_cast<unsigned>(nums[k]))
                    << " is odd; registers are 16 bits wide at even addresses (it is the high "
                       "byte of "
                    << hex4(static_cast<unsigned>(nums[k] - 1)) << "; raw reaches single bytes)\n";
                return 2;
            }
        }
    }
    // Each size test stands before the indexing it protects, so the order within a condition
    // matters. A read count runs from 1 to 2048, and dump accepts equal ends, which gives one
    // register.
    if ((cmd == "read" && (nums.empty() || nums.size() > 2 || (nums[0] & 1) ||
                           (nums.size() == 2 && (nums[1] == 0 || nums[1] > 2048)))) ||
        (cmd == "write" && (nums.size() < 2 || (nums[0] & 1))) ||
        (cmd == "dump" && (nums.size() != 2 || (nums[0] & 1) || (nums[1] & 1) ||
                           nums[1] < nums[0])) ||
        ((cmd == "wait-int" || cmd == "service") && nums.size() > 1) ||
        ((cmd == "raw" || cmd == "ops") && rest.empty())) {
        return bad();
    }
    std::vector<uint8_t> image;
    if (cmd == "image") {
        unsigned long version = 0;
        if (rest.size() < 2 || rest.size() > 3 || !parse_number(rest[1], 0xFFFF, version)) {
            return bad();
        }
        std::vector<uint8_t> payload;
        std::string why;
        if (rest.size() == 3 && !fwimage::read_file(rest[2], payload, why)) {
            err << "tern-ap: " << why << "\n";
            return 1;
        }
        // The counter is always 0 here; a missing payload argument leaves the payload empty, and
        // build still pads to its minimum size.
        image = fwimage::build(static_cast<uint16_t>(version), 0, payload);
        if (!fwimage::write_file(rest[0], image, why)) {
            err << "tern-ap: " << why << "\n";
            return 1;
        }
        char line[96];
        snprintf(line, sizeof line, "%s: version %04lX, %zu blocks, CRC %04X\n", rest[0].c_str(),
                 version, image.size() / fwimage::kBlockSize, fwimage::crc16(image));
        out << line;
        return 0;
    }
    // The file is read before the link is opened, so an unreadable image ends the command without
    // touching the device.
    if (cmd == "update") {
        std::string why;
        if (rest.size() != 1) {
            return bad();
        }
        if (!fwimage::read_file(rest[0], image, why)) {
            err << "tern-ap: " << why << "\n";
            return 1;
        }
    }
    if (cmd != "read" && cmd != "write" && cmd != "dump" && cmd != "wait-int" &&
        cmd != "service" && cmd != "raw" && cmd != "ops" && cmd != "update") {
        err << "tern-ap: unknown command " << cmd << "\n" << usage();
        return 2;
    }

    // Owns a link opened here and keeps it alive until run returns. A transport passed in stays
    // the caller's and takes precedence over --sim and --bus.
    std::unique_ptr<Transport> owned;
    std::string error;
    if (!transport) {
        owned = sim_dir.empty()
                    ? open_linux(static_cast<int>(bus), static_cast<uint8_t>(address),
                                 layer ? *layer : system_ioctl_layer(), error)
                    : open_sim(sim_dir, error);
        if (!owned) {
            err << "tern-ap: " << error << "\n";
            return 1;
        }
        transport = owned.get();
    }
    const uint8_t a = static_cast<uint8_t>(address);
    // Captures error by reference, so it prints whatever the most recent failed call stored there.
    auto fail = [&]() {
        err << "tern-ap: " << error << "\n";
        return 1;
    };

    if (cmd == "update") {
        UpdateOptions options;
        // Without --progress, a bar is drawn only if the output is std::cout and standard output
        // is a terminal; a string stream or a pipe gets plain lines.
        options.bar = bar >= 0 ? bar == 1 : (&out == &std::cout && isatty(STDOUT_FILENO));
        return run_update(*transport, a, image, options, out, err);
    }
    if (cmd == "read") {
        std::vector<uint16_t> v;
        if (!read_registers(*transport, a, static_cast<uint16_t>(nums[0]),
                            nums.size() > 1 ? nums[1] : 1, v, error)) {
            return fail();
        }
        for (size_t k = 0; k < v.size(); k++) {
            // Register addresses advance by two: reading 3 from 0x0100 prints 0x0100, 0x0102 and
            // 0x0104.
            out << hex4(static_cast<unsigned>(nums[0] + 2 * k)) << ": " << hex4(v[k]) << "\n";
        }
        return 0;
    }
    if (cmd == "write") {
        std::vector<uint16_t> values(nums.begin() + 1, nums.end());
        return write_registers(*transport, a, static_cast<uint16_t>(nums[0]), values, error)
                   ? 0
                   : fail();
    }
    if (cmd == "dump") {
        // Eight registers a line, one transaction a line.
        for (unsigned long reg = nums[0]; reg <= nums[1]; reg += 16) {
            // The last line may be shorter. For 0x0100 to 0x0112 the first line takes eight
            // registers up to 0x010E, and the second takes (0x0112 - 0x0110) / 2 + 1 = 2. As reg
            // is wider than 16 bits, stepping past 0xFFFE ends the loop instead of wrapping to 0.
            const size_t count = std::min<unsigned long>(8, (nums[1] - reg) / 2 + 1);
            std::vector<uint16_t> v;
            if (!read_registers(*transport, a, static_cast<uint16_t>(reg), count, v, error)) {
                return fail();
            }
            out << hex4(static_cast<unsigned>(reg)) << ":";
            for (uint16_t x : v) {
                char b[8];
                snprintf(b, sizeof b, " %04X", x);
                out << b;
            }
            out << "\n";
        }
        return 0;
    }
    if (cmd == "wait-int" || cmd == "service") {
        const int timeout = nums.empty() ? 5000 : static_cast<int>(nums[0]);
        const int r = transport->wait_interrupt(timeout, error);
        if (r < 0) {
            return fail();
        }
        // A timeout is an expected outcome, so it is printed on the normal output, yet the status
        // is 1 so that scripts can tell it from an interrupt.
        if (r == 0) {
            out << "timeout\n";
            return 1;
        }
        if (cmd == "wait-int") {
            out << "interrupt\n";
            return 0;
        }
        std::vector<uint16_t> status;
        if (!read_registers(*transport, a, 0x0000, 1, status, error)) {
            return fail();
        }
        out << "0x0000: " << hex4(status[0]) << "\n";
        // Visits the set bits from lowest to highest. With status 0x0005 and the default map, bit
        // 0 reads register 0x0100, while bit 2 only prints that no register is known and the loop
        // goes on.
        for (unsigned bit = 0; bit < 16; bit++) {
            if (!(status[0] >> bit & 1)) {
                continue;
            }
            auto it = irq_regs.find(bit);
            if (it == irq_regs.end()) {
                out << "status bit " << bit << ": no interrupt register known (--irq)\n";
                continue;
            }
            std::vector<uint16_t> v;
            if (!read_registers(*transport, a, it->second, 1, v, error)) {
                return fail();
            }
            out << hex4(it->second) << ": " << hex4(v[0]) << "\n";
        }
        return 0;
    }
    if (cmd == "raw") {
        std::vector<Message> msgs;
        // Parses all segments before anything is sent, so a bad one means no transfer at all.
        // "w0000 r2" becomes a write of two address bytes followed by a two-byte read.
        for (const auto& s : rest) {
            Message m;
            if (s.size() >= 2 && s[0] == 'r') {
                unsigned long n = 0;
                if (!parse_number(s.substr(1), 4096, n) || n == 0) {
                    return bad();
                }
                m.read = true;
                m.length = n;
            } else if (!s.empty() && s[0] == 'w' && s.size() % 2 == 1) {
                for (size_t k = 1; k < s.size(); k += 2) {
                    unsigned long b = 0;
                    // The added prefix makes parse_number read the pair as hexadecimal; without it
                    // "10" would become ten.
                    if (!parse_number("0x" + s.substr(k, 2), 0xFF, b)) {
                        return bad();
                    }
                    m.data.push_back(static_cast<uint8_t>(b));
                }
            } else {
                return bad();
            }
            msgs.push_back(std::move(m));
        }
        if (!transport->transfer(a, msgs, error)) {
            return fail();
        }
        std::string hex;
        for (const auto& m : msgs) {
            // Only read messages contribute to the output, joined without separators; a
            // transaction that read nothing prints "ok".
            for (uint8_t b : m.read ? m.data : std::vector<uint8_t>{}) {
                char h[4];
                snprintf(h, sizeof h, "%02x", b);
                hex += h;
            }
        }
        out << (hex.empty() ? "ok" : hex) << "\n";
        return 0;
    }
    // ops
    std::string ops;
    for (const auto& s : rest) {
        // Joins the arguments with single spaces, because raw_ops takes the whole sequence as one
        // string. A transport that does not override raw_ops refuses it, and the command then
        // returns 1.
        ops += (ops.empty() ? "" : " ") + s;
    }
    std::string reply;
    if (!transport->raw_ops(ops, reply, error)) {
        return fail();
    }
    out << reply << "\n";
    return 0;
}

}  // namespace tern_ap
