/*
 * Runs test bodies as kernel tasks on the simulated core and gathers what they record. A run
 * clears the trace and the zero tick, boots the core and waits until the body returns, the core
 * halts or time runs out. Inside it, spawn() places each task's control block, stack and body in
 * one slot, and mark() appends to one process-wide trace. Interrupt lines reach their lambdas
 * through a handler table, which on_irq() must fill before a line is raised.
 */
#include "krn_test_support.h"

#include <array>
#include <atomic>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

namespace krntest {
namespace {

struct TaskSlot {
    KrnTcb tcb{};
    std::vector<uint32_t> stack;
    std::function<void()> body;
};

// Reachable for the whole process: tasks of an abandoned run may still point at their slots.
std::deque<TaskSlot>& slots() {
    // A deque does not move its elements when it grows at the end, so the slot addresses held by
    // running tasks stay valid.
    static auto* all = new std::deque<TaskSlot>();
    return *all;
}

void task_entry(void* param) {
    static_cast<TaskSlot*>(param)->body();
    krn_task_delete(nullptr);
}

std::vector<std::string>& trace_storage() {
    static auto* events = new std::vector<std::string>();
    return *events;
}

KrnTick g_zero_tick = 0;

std::array<std::function<void()>, kTestIrqLines>& handlers() {
    static auto* all = new std::array<std::function<void()>, kTestIrqLines>();
    return *all;
}

// The core takes a plain function without arguments, so the line number is built into the function
// as a template parameter, one instance per line.
template <unsigned Line>
void irq_trampoline() {
    handlers()[Line]();
}

template <unsigned... Lines>
constexpr std::array<simcore::IrqHandler, sizeof...(Lines)> make_trampolines(
    std::integer_sequence<unsigned, Lines...>) {
    return {&irq_trampoline<Lines>...};
}

constexpr auto kTrampolines = make_trampolines(std::make_integer_sequence<unsigned, kTestIrqLines>{});

}  // namespace

KrnTask spawn(const char* name, uint32_t priority, std::function<void()> body,
              uint32_t stack_words) {
    TaskSlot& slot = slots().emplace_back();
    slot.stack.assign(stack_words, 0);
    slot.body = std::move(body);
    return krn_task_create_static(task_entry, name, stack_words, &slot, priority,
                                  slot.stack.data(), &slot.tcb);
}

void mark(const std::string& what) { trace_storage().push_back(what); }
void zero_tick() { g_zero_tick = krn_get_tick_count(); }
KrnTick rel_tick() { return krn_get_tick_count() - g_zero_tick; }
void mark_at(const std::string& what) { mark(what + "@" + std::to_string(rel_tick())); }
const std::vector<std::string>& trace() { return trace_storage(); }
void clear_trace() { trace_storage().clear(); }

void on_irq(unsigned line, std::function<void()> handler) {
    if (line >= kTestIrqLines) {
        simcore::halt("test interrupt line out of range");
    }
    // Stored before the line is enabled: calling an empty std::function would throw.
    handlers()[line] = std::move(handler);
    simcore::irq_set_handler(line, kTrampolines[line]);
    simcore::irq_set_enabled(line, true);
}

void raise_now(unsigned line) {
    simcore::irq_raise(line);
    simcore::switch_point();
}

// A time-out shows up as neither finished nor halted. The state is static because the boot lambda
// captures nothing and tasks of an abandoned run may still refer to it.
simcore::TaskRun run_with_hooks(const KrnHooks& hooks, std::function<void()> body,
                                uint32_t priority, uint64_t timeout_us) {
    static std::atomic<bool> finished{false};
    static KrnHooks saved;
    static std::function<void()> saved_body;
    static uint32_t saved_priority;
    // Must be cleared before booting, or a second run in the same process would count as finished
    // at once.
    finished = false;
    clear_trace();  // a fresh run starts with an empty trace, also when tests share a process
    g_zero_tick = 0;
    saved = hooks;
    saved_body = std::move(body);
    saved_priority = priority;
    simcore::init(simcore::Config{});
    simcore::boot([] {
        krn_set_hooks(&saved);
        spawn("main", saved_priority, [] {
            saved_body();
            finished = true;
        });
        krn_start_scheduler();
    });
    simcore::run_until_condition([] { return finished.load() || simcore::halted(); },
                                 timeout_us);
    simcore::TaskRun result;
    result.finished = finished.load();
    result.halted = simcore::halted();
    if (result.halted) {
        result.message = simcore::halt_message();
    }
    return result;
}

void run_ok(std::function<void()> body, uint32_t priority) {
    clear_trace();
    g_zero_tick = 0;
    const simcore::TaskRun run = simcore::run_task(std::move(body), priority);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
}

// For 4 ticks this is four and a half tick periods, spent busy, so lower-priority tasks do not get
// the core.
void spin_ticks_and_half(uint32_t ticks) {
    simcore::busy_wait_us(ticks * simcore::kTickPeriodUs + simcore::kTickPeriodUs / 2);
}

}  // namespace krntest
