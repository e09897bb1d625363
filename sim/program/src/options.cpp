/*
 * Translates between command-line text and an Options value in both directions. parse_options
 * walks the argument list once, filling a default Options and sending times through
 * parse_duration_us; to_arguments goes the other way and writes times in microseconds, a unit the
 * same parser reads. No state is kept between calls, so the option spellings are what ties the two
 * together: a new option that must outlive a restart needs a branch in the parser and a matching
 * push in to_arguments.
 */
#include <sim/program/options.h>

#include <cstdlib>

namespace sim {

// Splits the text into leading decimal digits and a unit, then scales by the unit: "250ms" gives
// 250 and "ms", hence 250000. The unit has to match exactly, so "1.5s" fails because its unit
// would be ".5s", and "-5s" fails because it starts with no digit. Zero is a valid duration,
// distinct from the empty result for bad text.
std::optional<uint64_t> parse_duration_us(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        digits++;
    }
    // Twelve digits at most keep the number well inside 64 bits, so strtoull cannot hit its range
    // limit and no errno check is needed.
    if (digits == 0 || digits > 12) {
        return std::nullopt;
    }
    const uint64_t value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    const std::string unit = text.substr(digits);
    if (unit == "us") return value;
    if (unit == "ms") return value * 1000;
    // A bare number counts as seconds: "5" and "5s" both give 5000000.
    if (unit == "s" || unit.empty()) return value * 1000000;
    if (unit == "m") return value * 60000000;
    return std::nullopt;
}

// Returns a string literal, so the caller must not free it. The options a restart passes along
// (--reset-cause, --elapsed, --segment) are accepted by the parser but left out of this text.
const char* usage_text() {
    return "usage: tern-sim [options]\n"
           "  --virtual, --fast   virtual time: simulated time jumps over idle periods\n"
           "  --run-for DURATION  stop after DURATION of simulated time (5s, 250ms, 2m) and exit 0\n"
           "  --screenshot-at DURATION FILE.png\n"
           "                      write the panel's screen at DURATION of simulated time as a PNG\n"
           "  --state DIR         keep flash and OTP images in DIR (default: state)\n"
           "  --run-dir DIR       put the links to the serial ports and sockets in DIR (default: run)\n"
           "  --record FILE       write every outside input (terminals, sockets) with its simulated\n"
           "                      time to FILE; a restart appends to it\n"
           "  --replay FILE       play FILE back in place of live input (use with --virtual for a\n"
           "                      byte-for-byte rerun of a recording made in virtual time)\n"
           "  --trace-pins FILE.vcd\n"
           "                      write chosen GPIOs as a value-change dump (simulated time, 1 ns);\n"
           "                      after a restart the trace goes on in FILE.1.vcd, FILE.2.vcd, ...\n"
           "  --pins LIST         the GPIOs to trace, by number or name, comma-separated:\n"
           "                      control-i2c main-i2c cpu-i2c uart1 debug-uart ws2812 backlight\n"
           "                      touch-rdy cpu-int frame ap-link (default: all of these)\n"
           "  --page-port PORT    serve the device page on http://127.0.0.1:PORT/ (default: a free\n"
           "                      port, printed at start)\n"
           "  --no-page           no device page\n"
           "  --allow-crash       take the control endpoint's \"crash\" request (tests of the\n"
           "                      crash path: the processor takes a hard fault)\n"
           "  --help              this text\n"
           "The debug log is printed on standard output. The simulator exits non-zero when the\n"
           "firmware crashes, after the crash report.\n";
}

// Stops at the first mistake, which it describes in `error`; that pointer must therefore be valid,
// as it is written without a check. When an option is repeated the later one wins. --help does not
// end the loop, so a bad argument after it still makes the whole parse fail.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* error) {
    Options o;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the argument after the current option and moves `i` onto it, so the loop's own
        // increment then skips it. The text is taken as it stands, even if it looks like an
        // option: "--state --virtual" names a directory "--virtual". `a` still refers to the
        // option itself afterwards.
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                *error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        if (a == "--virtual" || a == "--fast") {
            o.virtual_time = true;
        } else if (a == "--run-for") {
            auto v = value("--run-for");
            if (!v) return std::nullopt;
            o.run_for_us = parse_duration_us(*v);
            if (!o.run_for_us) {
                *error = "--run-for: not a duration: " + *v;
                return std::nullopt;
            }
        } else if (a == "--screenshot-at") {
            auto v = value("--screenshot-at");
            if (!v) return std::nullopt;
            o.screenshot_at_us = parse_duration_us(*v);
            if (!o.screenshot_at_us) {
                *error = "--screenshot-at: not a duration: " + *v;
                return std::nullopt;
            }
            // A second call takes the second operand: in "--screenshot-at 5s a.png" the first call
            // consumed "5s" and this one gets "a.png". Time and path are thus set together.
            auto file = value("--screenshot-at");
            if (!file) return std::nullopt;
            o.screenshot_path = *file;
        } else if (a == "--state") {
            auto v = value("--state");
            if (!v) return std::nullopt;
            o.state_dir = *v;
        } else if (a == "--run-dir") {
            auto v = value("--run-dir");
            if (!v) return std::nullopt;
            o.run_dir = *v;
        } else if (a == "--reset-cause") {
            auto v = value("--reset-cause");
            if (!v) return std::nullopt;
            o.reset_cause = *v;
        } else if (a == "--elapsed") {
            auto v = value("--elapsed");
            if (!v) return std::nullopt;
            auto us = parse_duration_us(*v);
            if (!us) {
                *error = "--elapsed: not a duration: " + *v;
                return std::nullopt;
            }
            o.elapsed_us = *us;
        } else if (a == "--record") {
            auto v = value("--record");
            if (!v) return std::nullopt;
            o.record_path = *v;
        } else if (a == "--replay") {
            auto v = value("--replay");
            if (!v) return std::nullopt;
            o.replay_path = *v;
        } else if (a == "--segment") {
            auto v = value("--segment");
            if (!v) return std::nullopt;
            char* end = nullptr;
            const unsigned long n = std::strtoul(v->c_str(), &end, 10);
            // The empty check is needed because strtoul on "" stops at the terminator, which alone
            // would pass as 0. Testing *end refuses trailing text such as "3x".
            if (v->empty() || *end != '\0' || n > 1000000) {
                *error = "--segment: not a number: " + *v;
                return std::nullopt;
            }
            o.segment = static_cast<unsigned>(n);
        } else if (a == "--trace-pins") {
            auto v = value("--trace-pins");
            if (!v) return std::nullopt;
            o.trace_path = *v;
        } else if (a == "--pins") {
            auto v = value("--pins");
            if (!v) return std::nullopt;
            o.trace_pins = *v;
        } else if (a == "--page-port") {
            auto v = value("--page-port");
            if (!v) return std::nullopt;
            char* end = nullptr;
            const unsigned long port = std::strtoul(v->c_str(), &end, 10);
            // strtoul accepts a minus sign and wraps the result, so a large negative number could
            // land inside the port range; the sign is refused outright. The empty check comes
            // before the [0] access. Port 0 is allowed and equals the default.
            if (v->empty() || *end != '\0' || port > 65535 || (*v)[0] == '-') {
                *error = "--page-port: not a port number: " + *v;
                return std::nullopt;
            }
            o.page_port = static_cast<uint16_t>(port);
        } else if (a == "--no-page") {
            o.page = false;
        } else if (a == "--allow-crash") {
            o.allow_crash = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else {
            *error = "unknown option: " + a;
            return std::nullopt;
        }
    }
    return o;
}

// Writes options in a fixed order whatever order the user gave, and mostly leaves out those still
// at their default. `help` is not carried over.
std::vector<std::string> to_arguments(const Options& o) {
    std::vector<std::string> args;
    if (o.virtual_time) args.push_back("--virtual");
    // Tests whether a limit was given, not its value, so a limit of 0 is kept as "0us".
    if (o.run_for_us) {
        args.push_back("--run-for");
        // Microseconds are the stored unit, so nothing is rounded: "5s" was stored as 5000000 and
        // goes out as "5000000us".
        args.push_back(std::to_string(*o.run_for_us) + "us");
    }
    if (o.screenshot_at_us) {
        args.push_back("--screenshot-at");
        args.push_back(std::to_string(*o.screenshot_at_us) + "us");
        args.push_back(o.screenshot_path);
    }
    args.push_back("--state");
    args.push_back(o.state_dir);
    args.push_back("--run-dir");
    args.push_back(o.run_dir);
    // --no-page takes precedence over a port when both are set. Port 0 is not written, since
    // leaving the option out means the same.
    if (!o.page) {
        args.push_back("--no-page");
    } else if (o.page_port) {
        args.push_back("--page-port");
        args.push_back(std::to_string(o.page_port));
    }
    if (!o.reset_cause.empty()) {
        args.push_back("--reset-cause");
        args.push_back(o.reset_cause);
    }
    if (o.elapsed_us) {
        args.push_back("--elapsed");
        args.push_back(std::to_string(o.elapsed_us) + "us");
    }
    if (!o.record_path.empty()) {
        args.push_back("--record");
        args.push_back(o.record_path);
    }
    if (!o.replay_path.empty()) {
        args.push_back("--replay");
        args.push_back(o.replay_path);
    }
    if (!o.trace_path.empty()) {
        args.push_back("--trace-pins");
        args.push_back(o.trace_path);
    }
    if (!o.trace_pins.empty()) {
        args.push_back("--pins");
        args.push_back(o.trace_pins);
    }
    if (o.allow_crash) {
        args.push_back("--allow-crash");
    }
    // Segment 0 is the default and is left out; 2 becomes the two arguments "--segment" and "2".
    if (o.segment) {
        args.push_back("--segment");
        args.push_back(std::to_string(o.segment));
    }
    return args;
}

}  // namespace sim
