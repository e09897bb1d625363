// The simulated core: the kernel's host port seen from outside.
//
// One simulated core runs all firmware code. Every kernel task has its own host thread, but
// exactly one host thread runs firmware code at any moment: it holds "the core". Whoever holds
// the core may touch firmware and board state; nobody else may. Device models run while the core
// is held (as scheduled events), the harness runs while it has paused the core.
//
// Interrupts: the controller has the chip's 52 lines plus the tick. Raising a line may be done
// from any host thread; a raised, enabled line runs its handler, in interrupt context, at the next
// switch point of the core (every kernel call, every platform call) or at once when the core is
// idle. Masked interrupts (critical sections, interrupts disabled) wait.
//
// Time: a 64-bit microsecond clock that starts above zero.
//  - virtual: time moves only when the core is idle (it jumps to the next due event) or busy-waits.
//  - real: time follows the wall clock; the idle core sleeps until its next event or outside input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace simcore {

inline constexpr unsigned kIrqLines = 52;         // the chip's peripheral interrupt lines
inline constexpr unsigned kIrqTick = kIrqLines;   // the kernel tick, after them
inline constexpr uint64_t kTickPeriodUs = 1000;   // 1000 Hz
inline constexpr uint64_t kDefaultStartUs = 1'000'000;

enum class TimeMode { Virtual, Real };

struct Config {
    TimeMode mode = TimeMode::Virtual;
    uint64_t start_us = kDefaultStartUs;  // clock value at power-on (above zero)
    size_t host_stack_bytes = 0;          // per task host thread; 0: default (grows with sanitizers)
};

// ---- life cycle (harness thread) ----

// Prepares a fresh core: clock, interrupt controller, event queue. Any earlier run is abandoned
// (its host threads stay parked for good; firmware statics are not reset: one boot per process
// is the normal use).
void init(const Config& config);

// Runs `firmware_main` on the core, as the reset handler would: it starts in thread mode with
// the scheduler not started and interrupts enabled. Returns at once; the core is paused until
// the harness runs it.
void boot(std::function<void()> firmware_main);

// Runs the core until simulated time `until_us` (or a halt). Returns false when the core halted.
bool run_until(uint64_t until_us);
bool run_for(uint64_t duration_us);
// Runs until `condition` holds (checked whenever the core pauses, at least every `poll_us` of
// simulated time) or `timeout_us` passes. Returns whether the condition held.
bool run_until_condition(const std::function<bool()>& condition, uint64_t timeout_us,
                         uint64_t poll_us = 1000);

bool halted();
const std::string& halt_message();

// For tests: boots a fresh core whose main creates one task running `body` at `priority` and
// starts the scheduler; runs until the body returns, the core halts or `timeout_us` of simulated
// time passes.
struct TaskRun {
    bool finished = false;  // the body returned
    bool halted = false;    // the core halted (crash); see message
    std::string message;
};
TaskRun run_task(std::function<void()> body, uint32_t priority = 16,
                 uint64_t timeout_us = 60'000'000, const Config& config = {});

// ---- time (core holder) ----
uint64_t now_us();
TimeMode mode();
// Spins for `us` microseconds of simulated time: in virtual mode time advances and due events
// and interrupts are processed on the way.
void busy_wait_us(uint64_t us);
// Simulated time at which the current firmware run was booted.
uint64_t boot_time_us();

// ---- event scheduler for device models (core holder) ----
using EventId = uint64_t;
// Runs `fn` at simulated time `at_us` (at once when in the past), in device context: not a task,
// not an interrupt; it may raise lines, change pins and schedule more events, never call the
// kernel. Events at equal times run in the order they were scheduled.
EventId schedule_at(uint64_t at_us, std::function<void()> fn);
EventId schedule_in(uint64_t delay_us, std::function<void()> fn);
void cancel(EventId id);

// ---- outside input (any host thread) ----
// Queues `fn` to run in device context at the next moment the core takes input; it is stamped
// with the simulated time at which it is taken. Wakes an idle core in real-time mode.
void post(std::function<void()> fn);

// ---- interrupt controller ----
using IrqHandler = void (*)();
void irq_set_handler(unsigned line, IrqHandler handler);  // core holder
IrqHandler irq_get_handler(unsigned line);
void irq_set_enabled(unsigned line, bool enabled);        // core holder
bool irq_is_enabled(unsigned line);
void irq_set_priority(unsigned line, uint8_t priority);   // lower value runs first
uint8_t irq_get_priority(unsigned line);
void irq_raise(unsigned line);                            // any host thread: sets pending
void irq_clear(unsigned line);
bool irq_is_pending(unsigned line);
// The line whose handler runs now, or -1 in thread mode.
int irq_current();
// Total host microseconds spent in interrupt handlers.
uint64_t irq_total_time_us();

// ---- switch points ----
// Called at every platform call: pending interrupts run here and a switch they request happens.
void switch_point();

// ---- fatal stop ----
// Halts the core: no more firmware code runs; the harness's run call returns false and reports
// `message`. Never returns to the caller.
[[noreturn]] void halt(const char* message);

// A host fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, and SIGABRT from abort) raised by firmware code calls this handler on the
// faulting thread, in the faulting context, as the processor's hard-fault exception would; it is
// expected to report and halt. Without a handler the core halts with "HardFault".
using FaultHandler = void (*)(int signal_number, void* fault_address);
void set_fault_handler(FaultHandler handler);

}  // namespace simcore
