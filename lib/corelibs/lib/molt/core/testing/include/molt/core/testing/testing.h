// Running firmware code in tests: a body runs as a kernel task on a freshly booted simulated
// core; the log is captured; a crash halts the simulated core and is reported here, while the
// test process lives on. One boot per process: CTest runs every TEST in its own process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <kernel/krn.h>

namespace molt::testing {

inline constexpr uint32_t kDefaultPriority = 16;
inline constexpr uint64_t kDefaultTimeoutUs = 60'000'000;  // simulated time

struct Run {
    bool finished = false;  // the body returned
    bool halted = false;    // the core halted: a crash (or another fatal stop)
    std::string message;    // the halt message ("molt_check failed", "out of memory", ...)
    std::string log;        // every byte the log handlers received during the run
};

// Runs `body` in a task named "Test" at `priority`. The log is captured from the start of the
// run (a handler installed before the body, removed after it). Interrupt names for crash reports
// come from the simulated interrupt controller (exception number 16 + line, no names).
Run run(std::function<void()> body, uint32_t priority = kDefaultPriority,
        uint64_t timeout_us = kDefaultTimeoutUs);

// The same, and records a test failure unless the body finished without a halt.
Run run_ok(std::function<void()> body, uint32_t priority = kDefaultPriority,
           uint64_t timeout_us = kDefaultTimeoutUs);

// The same, and records a test failure unless the run halted with exactly `message`.
Run run_crash(std::function<void()> body, const std::string& message,
              uint32_t priority = kDefaultPriority, uint64_t timeout_us = kDefaultTimeoutUs);

// Boots a fresh core whose main (thread mode, scheduler not started) runs `main_body`, then runs
// the core until `main_body` returns (it may start the scheduler, then never returns), the core
// halts, or `timeout_us` passes. The log is captured from the start.
Run run_main(std::function<void()> main_body, uint64_t timeout_us = kDefaultTimeoutUs);

// Creates a kernel task running `body` (from a task or from main before the scheduler); the
// task deletes itself when `body` returns. Control block and stack are test memory, never freed.
KrnTask spawn(const char* name, uint32_t priority, std::function<void()> body,
              uint32_t stack_words = 1024);

// From a task: runs `fn` in interrupt context on line `line` (raised, handled at once) and
// returns after the handler ran. Lines 0..7 may be used by tests.
void in_interrupt(unsigned line, std::function<void()> fn);

// The log captured so far in the current run (core holder or after the run).
const std::string& captured_log();

// Removes the colour sequences and the tick from log lines, for comparisons:
// "1234 \033[0;32m[I][Tag] \033[0mtext\r\n" reads "[I][Tag] text\r\n".
std::string plain(const std::string& log);

}  // namespace molt::testing
