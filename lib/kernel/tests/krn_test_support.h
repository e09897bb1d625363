// Small helpers for the kernel's tests: tasks that run a lambda, a shared event trace,
// interrupt handlers that run a lambda, and a boot with kernel hooks.
//
// Every test boots the simulated core once (one boot per process): each TEST runs in its own
// process under CTest. Storage handed to the kernel (task memory) is never freed, since tasks
// of an abandoned run stay parked for good.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <kernel/krn.h>
#include <kernel/simcore.h>

namespace krntest {

inline constexpr uint32_t kDefaultStackWords = 1024;

// Creates a task running `body`; the task deletes itself when `body` returns.
KrnTask spawn(const char* name, uint32_t priority, std::function<void()> body,
              uint32_t stack_words = kDefaultStackWords);

// The trace: an ordered list of events recorded by tasks, handlers and device events. Only the
// core holder appends; the harness reads it after the run.
void mark(const std::string& what);
// Appends "what@<ticks since zero_tick()>".
void mark_at(const std::string& what);
// Sets the tick that mark_at() counts from (the current tick).
void zero_tick();
KrnTick rel_tick();  // ticks since zero_tick()
const std::vector<std::string>& trace();
void clear_trace();

// Interrupt lines 0 .. kTestIrqLines-1 may carry a test handler.
inline constexpr unsigned kTestIrqLines = 8;
// Installs `handler` on `line` and enables the line (core holder).
void on_irq(unsigned line, std::function<void()> handler);
// Raises `line` and passes a switch point, so its handler runs before this returns.
void raise_now(unsigned line);

// Boots a fresh core whose main sets `hooks`, creates one task running `body` at `priority`
// and starts the scheduler; runs until the body returns, the core halts or `timeout_us`
// passes. Like simcore::run_task, with kernel hooks.
simcore::TaskRun run_with_hooks(const KrnHooks& hooks, std::function<void()> body,
                                uint32_t priority = 16, uint64_t timeout_us = 60'000'000);

// Runs `body` in a task at `priority` (simcore::run_task) and records a test failure when it
// does not finish or the core halts.
void run_ok(std::function<void()> body, uint32_t priority = 16);

// Busy-waits `ticks` ticks and a half, so that a loop of kernel ticks never lands on the end.
void spin_ticks_and_half(uint32_t ticks);

}  // namespace krntest
