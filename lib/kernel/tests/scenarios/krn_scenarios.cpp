// The scheduling scenarios and their expected traces. See krn_scenarios.h.
#include "krn_scenarios.h"

#include <stdio.h>
#include <string.h>

#include <kernel/krn.h>

namespace krnscen {
namespace {

// ---- trace ----

char trace_text[512];
// Counts the characters in trace_text without the terminator, so it is also the offset where the
// next mark goes.
size_t trace_length;
// The tick that mark_at subtracts. run_one sets it before each scenario, and a scenario sets it
// again when its timed part begins later.
KrnTick zero;

void mark(const char* what) {
    const size_t n = strlen(what);
    // The 2 covers the separating space and the terminator. A mark that does not fit is dropped
    // whole, so the text stays terminated.
    if (trace_length + n + 2 >= sizeof(trace_text)) {
        return;  // an overlong trace shows as a mismatch
    }
    if (trace_length) {
        trace_text[trace_length++] = ' ';
    }
    memcpy(trace_text + trace_length, what, n);
    trace_length += n;
    trace_text[trace_length] = '\0';
}

// "what@<ticks since the scenario started>"
void mark_at(const char* what) {
    char text[48];
    snprintf(text, sizeof(text), "%s@%lu", what,
             static_cast<unsigned long>(krn_get_tick_count() - zero));
    mark(text);
}

// Reads the calling task's current priority, inherited or not: the low task of inheritance() shows
// 12 while it is lifted and 5 after it gives the mutex.
void mark_priority(const char* what) {
    char text[48];
    snprintf(text, sizeof(text), "%s=%lu", what,
             static_cast<unsigned long>(krn_task_priority_get(nullptr)));
    mark(text);
}

// ---- tasks: a small pool, handed out afresh by each scenario ----

constexpr uint32_t kPoolSize = 6;
constexpr uint32_t kStackWords = 512;
struct Slot {
    KrnTcb tcb;
    void (*body)();
    bool used;
};
Slot pool[kPoolSize];
alignas(8) uint32_t stacks[kPoolSize][kStackWords];
// Index of the next free slot. run_one sets it back to 0, so a scenario reuses the control blocks
// and stacks of the one before, whose tasks must be deleted by then.
uint32_t pool_next;

// Bodies simply return; the task then deletes itself, which is the state run_one looks for at the
// end.
void task_entry(void* param) {
    static_cast<Slot*>(param)->body();
    krn_task_delete(nullptr);
}

KrnTask spawn(const char* name, uint32_t priority, void (*body)()) {
    if (pool_next >= kPoolSize) {
        krn_halt("scenario task pool exhausted");
    }
    // The slot is filled in before the create call because a task above the runner's priority
    // starts inside that call and reads slot.body at once.
    Slot& slot = pool[pool_next];
    slot.body = body;
    slot.used = true;
    KrnTask task = krn_task_create_static(task_entry, name, kStackWords, &slot, priority,
                                          stacks[pool_next], &slot.tcb);
    pool_next++;
    return task;
}

// ---- priorities ----

void priorities() {
    // Made ready while the runner (16) holds the core: they run by priority once it waits.
    spawn("p10", 10, [] { mark("p10"); });
    spawn("p14", 14, [] { mark("p14"); });
    spawn("p12", 12, [] { mark("p12"); });
    mark("created");
    // The runner blocks for a tick, so the three tasks run as 14, 12, 10 although they were
    // created as 10, 14, 12.
    krn_delay(1);
    // Above the runner: runs inside the create call.
    spawn("p20", 20, [] { mark("p20"); });
    mark("runner");
}

// ---- preemption by kernel calls and by interrupts ----

KrnSemaphore sem;
KrnTask waiter;

// The waiter (20) outranks the runner (16), so it runs inside spawn up to the take and blocks
// there. The give switches to it before returning, which puts "woken" ahead of "after".
void preempt_by_kernel_call() {
    krn_semaphore_create_binary_static(&sem);
    spawn("waiter", 20, [] {
        mark("waiting");
        krn_semaphore_take(&sem, KRN_WAIT_FOREVER);
        mark("woken");
    });
    mark("give");
    krn_semaphore_give(&sem);
    mark("after");
}

// The kernel reports through `woken` whether a switch is due, and the yield call passes that on,
// so the woken task can run as soon as the handler ends.
void isr_give() {
    bool woken = false;
    mark("isr");
    krn_semaphore_give_from_isr(&sem, &woken);
    krn_yield_from_isr(woken);
}

void isr_notify() {
    bool woken = false;
    mark("isr");
    krn_task_notify_from_isr(waiter, 0, 7, KrnNotifySetValueWithOverwrite, nullptr, &woken);
    krn_yield_from_isr(woken);
}

void preempt_by_interrupt() {
    krn_semaphore_create_binary_static(&sem);
    platform_irq_install(0, isr_give);
    platform_irq_install(1, isr_notify);
    spawn("high", 20, [] {
        krn_semaphore_take(&sem, KRN_WAIT_FOREVER);
        mark("high");
    });
    // Below the runner: the interrupt makes it ready, but the runner keeps the core.
    waiter = spawn("low", 10, [] {
        uint32_t value = 0;
        krn_task_notify_wait(0, 0, ~0u, &value, KRN_WAIT_FOREVER);
        mark(value == 7 ? "low" : "low-wrong-value");
    });
    // Without this delay "low" (10) would not yet have reached its wait, as the runner has held
    // the core since creating it.
    krn_delay(1);  // both wait now
    mark("raise");
    platform_irq_raise(0);
    mark("back");
    platform_irq_raise(1);
    mark("back");
    // Lets "low" take the value and finish; otherwise its mark would be missing and run_one would
    // find the task alive.
    krn_delay(1);
}

void critical_sections() {
    // An interrupt raised inside nested critical sections runs when the outer one ends.
    platform_irq_install(3, [] { mark("isr"); });
    krn_enter_critical();
    krn_enter_critical();
    platform_irq_raise(3);
    mark("inner");
    krn_exit_critical();
    mark("outer");
    krn_exit_critical();
    mark("after");
    // Suspending the scheduler holds back switches, not interrupts.
    krn_semaphore_create_binary_static(&sem);
    platform_irq_install(0, isr_give);
    spawn("high", 20, [] {
        krn_semaphore_take(&sem, KRN_WAIT_FOREVER);
        mark("high");
    });
    // The handler still runs inside the raise and readies "high", but the switch waits for
    // krn_resume_all. That gives "isr suspended high resumed".
    krn_suspend_all();
    platform_irq_raise(0);
    mark("suspended");
    krn_resume_all();
    mark("resumed");
}

// ---- time: delays and periods ----

void delays() {
    zero = krn_get_tick_count();
    krn_delay(5);
    mark_at("delay");
    // krn_delay_until moves `previous` on by one period per call, so due times count from the last
    // due time: 5, then 15, then 25.
    KrnTick previous = krn_get_tick_count();
    krn_delay_until(&previous, 10);
    mark_at("period");
    krn_delay_until(&previous, 10);
    mark_at("period");
    platform_spin_ticks_and_half(12);  // the next period is already over
    // The spin runs from tick 25 to 37.5 while the next period was due at 35, so the call returns
    // false without waiting and the tick count still reads 37.
    mark(krn_delay_until(&previous, 10) ? "not-missed" : "missed");
    mark_at("at");
}

// Each spin lasts one and a half ticks by the clock, so it runs out during the other task's slice.
// For example, a marks at 0, its spin ends at 1.5 while b runs, and a marks again when it gets the
// core back at 2.
void busy_turns() {
    for (int i = 0; i < 3; i++) {
        mark_at(krn_task_get_name(nullptr));
        platform_spin_ticks_and_half(1);
    }
}

void time_slices() {
    // Two busy tasks of one priority take turns at each tick while the runner sleeps above.
    spawn("a", 10, busy_turns);
    spawn("b", 10, busy_turns);
    zero = krn_get_tick_count();
    krn_delay(20);
}

// ---- priority inheritance ----

KrnSemaphore mutex;

// Low takes the mutex and sleeps until about tick 3. From tick 1 high (12) waits for the mutex,
// lifting low to 12, and middle (10) spins until about 6.5. Low therefore preempts middle on
// waking; its give drops it to 5, so high runs next, then middle, and low marks last.
void inheritance() {
    krn_mutex_create_static(&mutex);
    spawn("low", 5, [] {
        krn_semaphore_take(&mutex, KRN_WAIT_FOREVER);
        mark("low-has");
        krn_delay(3);  // the high waiter lifts it meanwhile
        mark_priority("low");
        krn_semaphore_give(&mutex);
        mark_priority("low-gave");
    });
    // Low must own the mutex before high and middle exist, so the runner steps aside here.
    krn_delay(1);
    spawn("high", 12, [] {
        mark("high-waits");
        krn_semaphore_take(&mutex, KRN_WAIT_FOREVER);
        mark("high-got");
        krn_semaphore_give(&mutex);
    });
    spawn("middle", 10, [] {
        // Busy past low's wake-up: only the inherited priority lets low run.
        mark("middle-start");
        platform_spin_ticks_and_half(5);
        mark("middle-done");
    });
    krn_delay(20);
    krn_queue_delete(&mutex);
}

// Once high gives up after 3 ticks, low must fall back to 5 although it still holds the mutex. The
// runner samples low's priority one tick after high is created (12) and again at tick 4 (5), on
// either side of the time-out.
void inheritance_time_out() {
    krn_mutex_create_static(&mutex);
    spawn("low", 5, [] {
        krn_semaphore_take(&mutex, KRN_WAIT_FOREVER);
        krn_delay(10);
        mark_priority("low-after-wait");
        krn_semaphore_give(&mutex);
    });
    krn_delay(1);
    zero = krn_get_tick_count();
    spawn("high", 12, [] {
        mark(krn_semaphore_take(&mutex, 3) ? "high-got" : "high-timed-out");
        mark_at("high");
    });
    krn_delay(1);  // high waits now
    // Slot 0 is "low", the first task this scenario spawns; spawning another before it would break
    // both checks.
    mark(krn_task_priority_get(&pool[0].tcb) == 12 ? "low-lifted" : "low-not-lifted");
    krn_delay(3);
    mark(krn_task_priority_get(&pool[0].tcb) == 5 ? "low-back" : "low-still-lifted");
    krn_delay(10);
    krn_queue_delete(&mutex);
}

// ---- software timers ----

KrnTimer one_shot, auto_reload;

void timers() {
    zero = krn_get_tick_count();
    krn_timer_create_static("one", 5, false, nullptr, [](KrnTimer*) { mark_at("one"); },
                            &one_shot);
    krn_timer_create_static("auto", 3, true, nullptr, [](KrnTimer*) { mark_at("auto"); },
                            &auto_reload);
    krn_timer_start(&one_shot, 0);
    krn_timer_start(&auto_reload, 0);
    krn_delay(10);
    // Stopped at tick 10, between the reload timer's expiries at 9 and 12. The second delay would
    // let a further "auto" mark show up if the stop had no effect.
    krn_timer_stop(&auto_reload, 0);
    krn_delay(10);
    mark(krn_timer_is_active(&one_shot) || krn_timer_is_active(&auto_reload) ? "still-active"
                                                                              : "stopped");
    krn_timer_delete(&one_shot, 0);
    krn_timer_delete(&auto_reload, 0);
    krn_delay(1);
}

KrnTimer isr_timer;

void start_timer_from_isr() {
    bool woken = false;
    mark("isr");
    krn_timer_start_from_isr(&isr_timer, &woken);
    krn_yield_from_isr(woken);
}

void timer_from_interrupt() {
    krn_timer_create_static("isr", 4, false, nullptr, [](KrnTimer*) { mark_at("fired"); },
                            &isr_timer);
    platform_irq_install(2, start_timer_from_isr);
    krn_delay(1);
    // Taken right before the raise, so "fired@4" counts from the interrupt that starts the timer
    // and not from its creation.
    zero = krn_get_tick_count();
    platform_irq_raise(2);
    mark("back");
    krn_delay(10);
    krn_timer_delete(&isr_timer, 0);
    krn_delay(1);
}

// ---- stream buffer trigger level ----

KrnStreamBuffer stream;
uint8_t stream_storage[17];

// The trigger level is 4. Two bytes at tick 2 leave the reader asleep; two more at tick 3 reach
// the level and wake it inside the send, so "got4@3" precedes "sent4". The second receive finds
// nothing and times out 5 ticks later, at 8.
void stream_trigger() {
    krn_stream_buffer_create_static(16, 4, stream_storage, &stream);
    spawn("reader", 20, [] {
        uint8_t data[16];
        zero = krn_get_tick_count();
        size_t n = krn_stream_buffer_receive(&stream, data, sizeof(data), 50);
        char text[32];
        snprintf(text, sizeof(text), "got%u", static_cast<unsigned>(n));
        mark_at(text);
        n = krn_stream_buffer_receive(&stream, data, sizeof(data), 5);  // nothing comes
        snprintf(text, sizeof(text), "got%u", static_cast<unsigned>(n));
        mark_at(text);
    });
    krn_delay(2);
    krn_stream_buffer_send(&stream, "ab", 2, 0);
    mark("sent2");  // below the level: the reader sleeps on
    krn_delay(1);
    krn_stream_buffer_send(&stream, "cd", 2, 0);
    mark("sent4");
    krn_delay(10);
    krn_stream_buffer_delete(&stream);
}

// scenarios() hands out this table, so a new scenario needs an entry here. The expected text is
// compared exactly, including the order of marks and the single spaces.
const Scenario all[] = {
    {"priorities", priorities, "created p14 p12 p10 p20 runner"},
    {"preempt_by_kernel_call", preempt_by_kernel_call, "waiting give woken after"},
    {"preempt_by_interrupt", preempt_by_interrupt, "raise isr high back isr back low"},
    {"critical_sections", critical_sections, "inner outer isr after isr suspended high resumed"},
    {"delays", delays, "delay@5 period@15 period@25 missed at@37"},
    {"time_slices", time_slices, "a@0 b@1 a@2 b@3 a@4 b@5"},
    {"inheritance", inheritance,
     "low-has high-waits middle-start low=12 high-got middle-done low-gave=5"},
    {"inheritance_time_out", inheritance_time_out,
     "low-lifted high-timed-out high@3 low-back low-after-wait=5"},
    {"timers", timers, "auto@3 one@5 auto@6 auto@9 stopped"},
    {"timer_from_interrupt", timer_from_interrupt, "isr back fired@4"},
    {"stream_trigger", stream_trigger, "sent2 got4@3 sent4 got0@8"},
};

}  // namespace

const Scenario* scenarios(size_t* count) {
    *count = sizeof(all) / sizeof(all[0]);
    return all;
}

const char* trace() { return trace_text; }

void clear_trace() {
    trace_length = 0;
    trace_text[0] = '\0';
}

// The trace is compared before the tasks are checked, so a "task-left" mark cannot affect the
// comparison; it fails the run by itself and shows in trace() for the report.
bool run_one(const Scenario& scenario) {
    clear_trace();
    pool_next = 0;
    zero = krn_get_tick_count();
    scenario.run();
    bool ok = strcmp(trace_text, scenario.expected) == 0;
    for (uint32_t i = 0; i < pool_next; i++) {
        if (krn_task_get_state(&pool[i].tcb) != KrnTaskDeleted) {
            mark("task-left");
            ok = false;
        }
    }
    return ok;
}

}  // namespace krnscen
