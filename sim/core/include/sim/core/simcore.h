// The simulated core: one processor running all firmware code on one host thread.
//
// The core thread is the host thread that calls init() and the run calls. Every execution context
// of the firmware (the reset context that runs main, and each kernel task) is a context of the
// core: a stack of its own, allocated here with a guard page below it, on that one thread. A switch
// between contexts is a switch of stacks in user space (no system call, no other host thread),
// so a run depends only on its inputs, never on how the host schedules its threads. The harness
// (the code that called run_until) is one more context: the thread's own stack.
//
// Interrupts: the controller has the chip's 52 lines plus the tick. Raising a line may be done
// from any host thread; a raised, enabled line runs its handler, in interrupt context, at the next
// switch point of the core (every kernel call, every platform call) or at once when the core is
// idle. Masked interrupts (critical sections, interrupts disabled) wait. Handlers run on the stack
// of the context they interrupt.
//
// Time: a 64-bit microsecond clock that starts above zero.
//  - virtual: time moves only when the core is idle (it jumps to the next due event) or busy-waits.
//  - real: time follows the wall clock; the idle core thread sleeps until its next event or
//    outside input.
//
// Host threads (pseudo-terminals, sockets, signals) never run firmware code: they post() into the
// event queue or raise a line, which wakes an idle core thread.
#pragma once

#include <atomic>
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
    size_t host_stack_bytes = 0;          // per context stack; 0: default (grows with sanitizers)
};

// ---- life cycle (harness thread) ----

// Prepares a fresh core on the calling thread (which becomes the core thread): clock, interrupt
// controller, event queue. Any earlier run is abandoned (its contexts are never run again;
// firmware statics are not reset: one boot per process is the normal use).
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

// ---- time (core thread) ----
uint64_t now_us();
TimeMode mode();
// Spins for `us` microseconds of simulated time: in virtual mode time advances and due events
// and interrupts are processed on the way.
void busy_wait_us(uint64_t us);
// Simulated time at which the current firmware run was booted.
uint64_t boot_time_us();

// ---- event scheduler for device models (core thread) ----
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

// ---- a tap on outside input (core thread; for recording and replay) ----
// With a tap set, every moment the core could take input counts, whether input waits or not
// (every switch point then takes the slow path), so a virtual-time run numbers its take moments
// the same way each time: `take(index)` runs at each, before the queued input. A replay feeds
// its recorded input there. `next_due_us` (optional) caps an idle jump at the next recorded
// input's time; `more` (optional) says recorded input is still to come, so an idle core with
// nothing scheduled does not wait for live input.
struct InputTap {
    void (*take)(uint64_t index) = nullptr;
    // Whether `take` has input to hand over at this moment (null: always ask). A leaf with no
    // frame to speak of: it runs at every take moment on the stack of firmware code, recording
    // or replaying alike, and must not make the two runs' stack figures differ.
    bool (*due)(uint64_t index) = nullptr;
    uint64_t (*next_due_us)() = nullptr;
    bool (*more)() = nullptr;
};
void set_input_tap(const InputTap& tap);  // a tap with no `take` removes it
// The index the next take moment will have.
uint64_t input_take_index();
// Runs `fn`, the simulator's own handling of outside input, on the stack of the firmware
// context that is running (at a take moment). Its frames do not count as that context's stack
// use: they differ between a live run and a replay of it, the firmware's figures must not.
void run_outside_input(const std::function<void()>& fn);

// ---- interrupt controller ----
using IrqHandler = void (*)();
void irq_set_handler(unsigned line, IrqHandler handler);  // core thread
IrqHandler irq_get_handler(unsigned line);
void irq_set_enabled(unsigned line, bool enabled);        // core thread
bool irq_is_enabled(unsigned line);
void irq_set_priority(unsigned line, uint8_t priority);   // lower value runs first
uint8_t irq_get_priority(unsigned line);
void irq_raise(unsigned line);                            // any host thread: sets pending
void irq_clear(unsigned line);
bool irq_is_pending(unsigned line);
// The line whose handler runs now, or -1 in thread mode.
inline int irq_current();

// ---- switch points ----
// Called at every platform call: pending interrupts run here and a switch they request happens.
inline void switch_point();

// ---- fatal stop ----
// Halts the core: no more firmware code runs; the harness's run call returns false and reports
// `message`. Never returns to the caller.
[[noreturn]] void halt(const char* message);

// A host fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, and SIGABRT from abort) raised by firmware code calls this handler in the
// faulting context, on an alternate signal stack, as the processor's hard-fault exception would;
// it is expected to report and halt. Without a handler the core halts with "HardFault".
using FaultHandler = void (*)(int signal_number, void* fault_address);
void set_fault_handler(FaultHandler handler);
// A fault for tests of the crash path: the next time outside input has been taken in firmware
// code (a switch point, an idle step), the processor takes `signal_number` there as if the
// instruction at that point had raised it. Core thread.
void inject_fault(int signal_number);

// A context that runs into the guard page below its stack has overflowed it. The handler gets the
// context's name (the task's) and is expected to report and halt; without one (or when it
// returns) the core halts with "stack overflow in task <name>".
using StackOverflowHandler = void (*)(const char* context_name);
void set_stack_overflow_handler(StackOverflowHandler handler);

// ---- contexts (core thread) ----
// A context is a stack and the processor state of the code running on it: the interrupt mask,
// the critical-section nesting and the interrupt being handled are saved when it is switched out.
struct Context;
using ContextEntry = void (*)(void* arg);
// A new context that, when first switched to, runs entry(arg) in thread mode with interrupts
// enabled. `name` is copied. Its stack is `Config::host_stack_bytes` (or the default) above a
// guard page; the entry must never return. The top `paint_bytes` of the stack (0: 256 KiB) are
// painted for context_stack_used(), which reads at most that much.
Context* context_create(const char* name, ContextEntry entry, void* arg, size_t paint_bytes = 0);
// The context running now (the harness while the core is paused).
Context* context_current();
// Switches from the running context to `to`; returns when something switches back.
void context_switch(Context* to);
// Ends the running context and switches to `to`; its stack is released once `to` runs.
[[noreturn]] void context_exit(Context* to);
// Releases a context that is not running (a deleted task).
void context_destroy(Context* context);
const char* context_name(const Context* context);
// Host bytes of the context's stack used so far, read from the paint below its live frames.
size_t context_stack_used(const Context* context);
// Host stack bytes per device stack byte, roughly: host code (x86-64 or AArch64, -O2) needs about
// twice the stack of the same code compiled for Thumb, and about four times under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr uint32_t kHostStackScale = 4;
#else
inline constexpr uint32_t kHostStackScale = 2;
#endif

// ---- the processor's side of the kernel port ----
// The kernel's port registers what the processor's exceptions do; the core knows nothing else of
// the kernel.
struct KernelPort {
    void (*reset)();               // init(): the kernel forgets every task
    void (*tick)(uint64_t ticks);  // the tick interrupt, with the number of elapsed ticks
    bool (*switch_pending)();      // a handler asked for a switch
    void (*take_switch)();         // takes it, after the handlers, in the interrupted context
    bool (*has_work)();            // a task other than the idle task can run: an idle wait ends
};
void set_kernel_port(const KernelPort& port);
// Starts the tick timer: the first tick falls one period from now.
void tick_start();
// Holds the tick's interrupt off (true) or lets it in again (false): while it is held, the ticks
// that fall are counted and the kernel gets them in one tick call, with their number, once it
// is let in (at the release itself when nothing masks interrupts).
void tick_hold(bool held);
bool tick_is_held();
// Simulated time of the next tick, or UINT64_MAX before tick_start().
uint64_t next_tick_us();
// The idle task's first step: takes outside input and runs pending interrupts (no switch).
void take_interrupts();
// The idle wait: in virtual time, jumps to the earliest of `deadline_us`, the next device event
// and outside input, delivering the ticks on the way and stopping early once a task can run; in
// real time, sleeps until then. UINT64_MAX: no deadline of the kernel's own.
void wait_for_interrupt(uint64_t deadline_us);
// Host monotonic time in nanoseconds.
uint64_t host_ns();
// A cheap host clock for run-time counters (the processor's cycle counter where there is one),
// read at every switch; convert sums of its differences with host_ticks_to_us().
uint64_t host_ticks();
uint64_t host_ticks_to_us(uint64_t ticks);
// The processor's interrupt mask of the running context: the kernel's critical-section nesting,
// the interrupt-side mask (set returns the previous value) and PRIMASK. Any of them holds back
// every interrupt.
inline void cpu_mask_nest();
inline void cpu_unmask_nest();
inline uint32_t cpu_nesting();
inline uint32_t cpu_set_isr_mask(uint32_t mask);
inline void cpu_set_primask(bool disabled);
inline bool cpu_masked();

// ---- inline parts: a switch point with nothing to do costs a few loads ----
namespace detail {
// The processor state of the running context (saved and restored at every switch).
struct CpuState {
    uint32_t nesting = 0;
    uint32_t isr_mask = 0;
    bool primask = false;
    bool firmware = false;  // firmware code runs (not the harness)
    bool realtime = false;
    int irq = -1;
    uint64_t pending_ticks = 0;
};
extern CpuState cpu;
extern std::atomic<uint64_t> irq_pending;
extern uint64_t irq_enabled;
extern std::atomic<bool> input_waiting;
extern bool input_tapped;
inline thread_local bool tl_core_thread = false;  // constant-initialised: no TLS wrapper
extern bool (*port_switch_pending)();
void switch_point_slow();
}  // namespace detail

inline int irq_current() { return detail::cpu.irq; }
inline void cpu_mask_nest() { detail::cpu.nesting++; }
inline void cpu_unmask_nest() { detail::cpu.nesting--; }
inline uint32_t cpu_nesting() { return detail::cpu.nesting; }
inline uint32_t cpu_set_isr_mask(uint32_t mask) {
    const uint32_t saved = detail::cpu.isr_mask;
    detail::cpu.isr_mask = mask;
    return saved;
}
inline void cpu_set_primask(bool disabled) { detail::cpu.primask = disabled; }
inline bool cpu_masked() {
    return detail::cpu.primask || detail::cpu.nesting > 0 || detail::cpu.isr_mask > 0;
}
// True when a switch point has nothing to do but what the kernel's own switch request asks.
inline bool switch_point_quiet() {
    using namespace detail;
    return !tl_core_thread || !cpu.firmware ||
           (!cpu.realtime && !input_tapped && !input_waiting.load(std::memory_order_relaxed) &&
            !cpu.pending_ticks && !(irq_pending.load(std::memory_order_relaxed) & irq_enabled));
}
inline void switch_point() {
    if (switch_point_quiet() &&
        !(detail::port_switch_pending && detail::port_switch_pending())) {
        return;
    }
    detail::switch_point_slow();
}

}  // namespace simcore
