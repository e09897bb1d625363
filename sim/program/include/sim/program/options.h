// Command-line options of tern-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Options {
    bool virtual_time = false;         // --virtual (alias --fast)
    std::optional<uint64_t> run_for_us; // --run-for 5s: exit 0 after this much simulated time
    std::string state_dir = "state";   // --state DIR: flash and OTP images
    std::string run_dir = "run";       // --run-dir DIR: links to the serial ports, sockets
    std::string reset_cause;           // --reset-cause (set by the simulator when it restarts)
    uint64_t elapsed_us = 0;           // --elapsed (simulated time already run before a restart)
    // --screenshot-at 5s FILE.png: the panel's screen at that simulated time, as a PNG
    std::optional<uint64_t> screenshot_at_us;
    std::string screenshot_path;
    std::string record_path;           // --record FILE: every outside input, with its time
    std::string replay_path;           // --replay FILE: plays a recording back instead of live input
    unsigned segment = 0;              // --segment (set at a restart: the run of a recording)
    std::string trace_path;            // --trace-pins FILE.vcd: chosen GPIOs as a value-change dump
    std::string trace_pins;            // --pins LIST: which (default: every named group)
    // --page-port N: the device page on http://127.0.0.1:N/ (0, the default: a free port; a
    // restart keeps the port it had); --no-page: none.
    uint16_t page_port = 0;
    bool page = true;
    bool allow_crash = false;          // --allow-crash: the control endpoint's "crash" (tests)
    bool help = false;
};

// Parses the arguments (without the program name). On a mistake returns nothing and fills `error`.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* error);
// "5s", "250ms", "100us", "2m" -> microseconds.
std::optional<uint64_t> parse_duration_us(const std::string& text);
const char* usage_text();
// The arguments that recreate `options` (for a restart of the simulator).
std::vector<std::string> to_arguments(const Options& options);

}  // namespace sim
