// Scheduling scenarios that need nothing from the processor but the kernel, a test interrupt
// line and a busy-wait: the same code runs on the simulated core (a GoogleTest per scenario)
// and on the Cortex-M33 (one self-test image running them all), and both compare the trace it
// leaves with the one written here.
//
// Plain C++ without the standard library's containers, so that it builds for the device.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace krnscen {

struct Scenario {
    const char* name;
    void (*run)();         // runs in the runner task, priority kRunnerPriority
    const char* expected;  // the trace: marks separated by single spaces
};

inline constexpr uint32_t kRunnerPriority = 16;

const Scenario* scenarios(size_t* count);

// The trace the running scenario left so far.
const char* trace();
void clear_trace();
// Runs one scenario in the calling task (the runner) and compares its trace; false on a
// mismatch or when a task it started is still alive afterwards.
bool run_one(const Scenario& scenario);

// ---- what each platform provides ----
// Installs `handler` on test interrupt line `line` (0..3), at a priority that may call the
// kernel, and enables it.
void platform_irq_install(unsigned line, void (*handler)());
// Raises the line; its handler has run when this returns (interrupts not masked).
void platform_irq_raise(unsigned line);
// Busy-waits `ticks` kernel ticks and a half without blocking.
void platform_spin_ticks_and_half(uint32_t ticks);

}  // namespace krnscen
