// The scheduler: preemption by kernel calls and interrupts, time slicing, delays, suspension,
// deletion, scheduler suspension, critical sections, task enumeration and task-local data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

namespace {

// Runs small groups of tasks on the simulated core and checks the order in which they mark a
// shared trace, or the ticks, states and counts they read. In most tests run_ok runs the body as
// the main task, which spawns helpers above or below its own priority: a higher one runs inside
// spawn until it blocks or ends, a lower one waits until the main task blocks. Results go to
// static variables and are largely compared after the run. The two wake-up tests drive tables of
// cases and clear the trace before each. Two tests use simcore directly, one for a halt and one
// for tasks created before the scheduler starts.
constexpr uint32_t kMain = 5;
constexpr uint32_t kHigh = 8;
constexpr uint32_t kLow = 3;

// One way of making a waiting task ready. `wait` runs in the woken task and calls woken() once
// it got past its wait; `trigger` runs in the main task.
struct WakeCase {
    const char* name;
    std::function<void()> wait;
    std::function<void()> trigger;
    // The default puts the waiter above the main task. The "priority raised" case starts it at
    // kLow instead, so that it cannot run before its trigger.
    uint32_t waiter_priority = kHigh;
};

void woken() { mark("woken"); }

}  // namespace

TEST(KrnScheduler, HigherPriorityTaskMadeReadyByKernelCallRunsBeforeCallerContinues) {
    // The kernel objects are static so that the wait and trigger lambdas can use them without
    // captures.
    static KrnSemaphore sem, mutex;
    static KrnQueue queue;
    static uint8_t queue_storage[4 * sizeof(int)];
    static KrnEventGroup group;
    static KrnStreamBuffer stream;
    static uint8_t stream_storage[9];
    static KrnTask waiter;
    static std::vector<std::pair<std::string, Trace>> results;

    run_ok(
        [] {
            krn_semaphore_create_binary_static(&sem);
            krn_mutex_create_static(&mutex);
            krn_queue_create_static(4, sizeof(int), queue_storage, &queue);
            krn_event_group_create_static(&group);
            krn_stream_buffer_create_static(8, 1, stream_storage, &stream);
            const std::vector<WakeCase> cases = {
                {"create", [] { woken(); }, [] {}},
                {"semaphore give",
                 [] {
                     EXPECT_TRUE(krn_semaphore_take(&sem, KRN_WAIT_FOREVER));
                     woken();
                 },
                 [] { EXPECT_TRUE(krn_semaphore_give(&sem)); }},
                {"mutex give",
                 [] {
                     EXPECT_TRUE(krn_semaphore_take(&mutex, KRN_WAIT_FOREVER));
                     woken();
                     // The waiter now owns the mutex and gives it back before it ends.
                     EXPECT_TRUE(krn_semaphore_give(&mutex));
                 },
                 [] { EXPECT_TRUE(krn_semaphore_give(&mutex)); }},
                {"queue send",
                 [] {
                     int v = 0;
                     EXPECT_TRUE(krn_queue_receive(&queue, &v, KRN_WAIT_FOREVER));
                     EXPECT_EQ(v, 42);
                     woken();
                 },
                 [] {
                     const int v = 42;
                     EXPECT_TRUE(krn_queue_send(&queue, &v, 0));
                 }},
                {"resume",
                 [] {
                     // The task suspends itself, so this wait is tied to no kernel object and ends
                     // by a resume of its handle.
                     krn_task_suspend(nullptr);
                     woken();
                 },
                 [] { krn_task_resume(waiter); }},
                {"notify",
                 [] {
                     // The 1 comes from the increment done by the trigger, which uses the same
                     // index 1; the value 0 it passes adds nothing.
                     EXPECT_EQ(krn_task_notify_take(1, true, KRN_WAIT_FOREVER), 1u);
                     woken();
                 },
                 [] { EXPECT_TRUE(krn_task_notify(waiter, 1, 0, KrnNotifyIncrement, nullptr)); }},
                {"event bits",
                 [] {
                     // The result is masked because the call returns the group's bits, of which
                     // just 0x4 matters here.
                     EXPECT_EQ(krn_event_group_wait_bits(&group, 0x4, true, false,
                                                         KRN_WAIT_FOREVER) & 0x4u,
                               0x4u);
                     woken();
                 },
                 [] { krn_event_group_set_bits(&group, 0x4); }},
                {"stream send",
                 [] {
                     char c = 0;
                     EXPECT_EQ(krn_stream_buffer_receive(&stream, &c, 1, KRN_WAIT_FOREVER), 1u);
                     woken();
                 },
                 [] { EXPECT_EQ(krn_stream_buffer_send(&stream, "x", 1, 0), 1u); }},
                {"priority raised", [] { woken(); },
                 [] { krn_task_priority_set(waiter, kHigh); }, kLow},
            };
            for (const WakeCase& c : cases) {
                clear_trace();
                // The main task must own the mutex before the waiter starts. Otherwise the waiter
                // would take it at once and the give would have nobody to wake.
                if (std::string(c.name) == "mutex give") {
                    EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
                }
                // A higher waiter has already run up to its wait, or to its end in the "create"
                // case, when spawn returns. The handle is stored after that, so triggers may use
                // it but wait functions must not.
                waiter = spawn("waiter", c.waiter_priority, c.wait);
                c.trigger();
                // If the switch came late, this mark would stand before "woken" and the trace
                // would not match.
                mark("caller");
                krn_delay(2);  // a waiter that did not run yet gets its turn
                results.emplace_back(c.name, trace());
            }
        },
        kMain);
    for (const auto& [name, events] : results) {
        EXPECT_EQ(events, (Trace{"woken", "caller"})) << name;
    }
    // Guards against a run that stopped early: the loop above would pass on an empty list.
    EXPECT_EQ(results.size(), 9u);
}

TEST(KrnScheduler, HigherPriorityTaskMadeReadyByInterruptRunsBeforeInterruptedCodeContinues) {
    // Each from-interrupt call, for a waiter above and below the interrupted task, triggered both
    // by a line raised from the task and by a device event during a busy-wait.
    static KrnSemaphore sem;
    static KrnQueue queue, full_queue;
    static uint8_t queue_storage[4 * sizeof(int)], full_storage[sizeof(int)];
    static KrnStreamBuffer stream, full_stream;
    static uint8_t stream_storage[9], full_stream_storage[3];
    static KrnEventGroup group;
    static KrnTask waiter;
    struct IsrCase {
        const char* name;
        std::function<void()> wait;
        std::function<bool(bool*)> action;  // in the handler
    };
    static std::vector<IsrCase> cases;
    static const IsrCase* current = nullptr;
    static std::vector<std::pair<std::string, Trace>> results;

    run_ok(
        [] {
            krn_semaphore_create_binary_static(&sem);
            krn_queue_create_static(4, sizeof(int), queue_storage, &queue);
            krn_queue_create_static(1, sizeof(int), full_storage, &full_queue);
            krn_stream_buffer_create_static(8, 1, stream_storage, &stream);
            krn_stream_buffer_create_static(2, 1, full_stream_storage, &full_stream);
            krn_event_group_create_static(&group);
            on_irq(1, [] {
                bool woken_flag = false;
                const bool ok = current->action(&woken_flag);
                // Marked before the switch is requested, so this entry comes first whether or not
                // a waiter was woken.
                mark(std::string("isr ok=") + (ok ? "1" : "0") + " woken=" +
                     (woken_flag ? "1" : "0"));
                // With the flag true, the woken task runs as soon as the handler is done. With
                // false, the interrupted task goes on.
                krn_yield_from_isr(woken_flag);
            });
            // The list is filled once and must not grow afterwards, since current points at its
            // elements.
            cases = {
                {"semaphore give",
                 [] {
                     EXPECT_TRUE(krn_semaphore_take(&sem, KRN_WAIT_FOREVER));
                     woken();
                 },
                 [](bool* w) { return krn_semaphore_give_from_isr(&sem, w); }},
                {"queue send",
                 [] {
                     int v = 0;
                     EXPECT_TRUE(krn_queue_receive(&queue, &v, KRN_WAIT_FOREVER));
                     EXPECT_EQ(v, 7);
                     woken();
                 },
                 [](bool* w) {
                     const int v = 7;
                     return krn_queue_send_from_isr(&queue, &v, w);
                 }},
                {"queue send front",
                 [] {
                     int v = 0;
                     EXPECT_TRUE(krn_queue_receive(&queue, &v, KRN_WAIT_FOREVER));
                     EXPECT_EQ(v, 8);
                     woken();
                 },
                 [](bool* w) {
                     const int v = 8;
                     return krn_queue_send_front_from_isr(&queue, &v, w);
                 }},
                {"queue receive frees a sender",
                 [] {
                     const int v = 2;
                     // The queue's single slot already holds a 1, so this send blocks until the
                     // handler takes that item out.
                     EXPECT_TRUE(krn_queue_send(&full_queue, &v, KRN_WAIT_FOREVER));
                     woken();
                 },
                 [](bool* w) {
                     int v = 0;
                     const bool ok = krn_queue_receive_from_isr(&full_queue, &v, w);
                     // Checking for 1 shows that the handler received the old item and not the 2
                     // of the blocked sender.
                     return ok && v == 1;
                 }},
                {"notify",
                 [] {
                     uint32_t value = 0;
                     EXPECT_TRUE(krn_task_notify_wait(2, 0, ~0u, &value, KRN_WAIT_FOREVER));
                     EXPECT_EQ(value, 0x30u);
                     woken();
                 },
                 [](bool* w) {
                     return krn_task_notify_from_isr(waiter, 2, 0x30, KrnNotifySetBits, nullptr,
                                                     w);
                 }},
                {"resume",
                 [] {
                     krn_task_suspend(nullptr);
                     woken();
                 },
                 [](bool* w) {
                     *w = krn_task_resume_from_isr(waiter);
                     // The resume call's result says whether a switch is needed and goes into the
                     // flag. There is no separate success result, so this case reports true.
                     return true;
                 }},
                {"stream send",
                 [] {
                     char buf[4] = {};
                     // The waiter asks for 4 bytes but the stream's trigger level is 1, so the 2
                     // bytes sent are enough to end the wait.
                     EXPECT_EQ(krn_stream_buffer_receive(&stream, buf, 4, KRN_WAIT_FOREVER), 2u);
                     EXPECT_EQ(std::string(buf, 2), "ab");
                     woken();
                 },
                 [](bool* w) { return krn_stream_buffer_send_from_isr(&stream, "ab", 2, w) == 2; }},
                {"stream receive frees a writer",
                 [] {
                     // The stream has room for 2 bytes and holds "zz", so even one more byte has
                     // to wait for the handler to read.
                     EXPECT_EQ(krn_stream_buffer_send(&full_stream, "c", 1, KRN_WAIT_FOREVER), 1u);
                     woken();
                 },
                 [](bool* w) {
                     char buf[2];
                     return krn_stream_buffer_receive_from_isr(&full_stream, buf, 2, w) == 2;
                 }},
            };
            struct Variant {
                const char* name;
                uint32_t waiter_priority;
                bool device_event;
            };
            const Variant variants[] = {
                {"above, raised by task", kHigh, false},
                {"above, device event", kHigh, true},
                {"below, raised by task", kLow, false},
                {"below, device event", kLow, true},
            };
            // Variants form the outer loop, so the results of both "above" variants come before
            // those of both "below" variants. The check after the run relies on that order.
            for (const Variant& v : variants) {
                for (const IsrCase& c : cases) {
                    current = &c;
                    int item = 1;
                    // A sender case leaves its own item behind, so both full objects are emptied
                    // and refilled for every case. This happens before the waiter is spawned,
                    // while no task is blocked on them.
                    krn_queue_reset(&full_queue);
                    EXPECT_TRUE(krn_queue_send(&full_queue, &item, 0));
                    EXPECT_TRUE(krn_stream_buffer_reset(&full_stream));
                    EXPECT_EQ(krn_stream_buffer_send(&full_stream, "zz", 2, 0), 2u);
                    waiter = spawn("waiter", v.waiter_priority, c.wait);
                    // A lower waiter has not run yet when spawn returns. Without a pause the
                    // handler would find nobody waiting, and the case would not test a wake-up.
                    if (v.waiter_priority < kMain) {
                        krn_delay(1);  // let it reach its wait
                    }
                    clear_trace();
                    if (v.device_event) {
                        // The event comes due while the busy-wait below is running, so the
                        // interrupt hits ordinary task code and not a call that raises the line.
                        simcore::schedule_in(1500, [] { simcore::irq_raise(1); });
                        simcore::busy_wait_us(3000);
                    } else {
                        raise_now(1);
                    }
                    mark("caller");
                    // Blocks the main task so that a lower waiter can finish before the trace is
                    // stored and the next case begins.
                    krn_delay(2);
                    results.emplace_back(std::string(v.name) + ": " + c.name, trace());
                }
            }
        },
        kMain);
    // Stops here on a wrong size, because the loop below tells the variants apart by index.
    ASSERT_EQ(results.size(), 4 * cases.size());
    for (size_t i = 0; i < results.size(); i++) {
        // With 8 cases there are 32 results: 0 to 15 have a waiter above the main task and 16 to
        // 31 one below it.
        const bool above = i < 2 * cases.size();
        // A lower waiter becomes ready too, but the flag stays 0 because it need not replace the
        // interrupted task. It runs once the main task blocks.
        const Trace expected = above ? Trace{"isr ok=1 woken=1", "woken", "caller"}
                                     : Trace{"isr ok=1 woken=0", "caller", "woken"};
        EXPECT_EQ(results[i].second, expected) << results[i].first;
    }
}

TEST(KrnScheduler, EqualPrioritiesTakeTurnsAtEachTick) {
    static std::vector<std::pair<char, KrnTick>> slices;  // (task, tick) at each change of tick
    static bool low_ran = false;
    static KrnSemaphore done;
    run_ok(
        [] {
            // The maximum of 2 leaves room for one give from each worker, even if neither has been
            // taken yet.
            krn_semaphore_create_counting_static(2, 0, &done);
            zero_tick();
            auto worker = [](char name) {
                return [name] {
                    // No tick below 12 equals this value, so the first pass through the loop
                    // records an entry.
                    KrnTick last = KRN_WAIT_FOREVER;
                    while (rel_tick() < 12) {
                        // Records a tick once, however many 100-microsecond steps the task spends
                        // in it.
                        if (rel_tick() != last) {
                            last = rel_tick();
                            slices.emplace_back(name, last);
                        }
                        // A busy-wait keeps the worker ready, so it does not give up the core by
                        // itself and the change of turn has to come from the tick.
                        simcore::busy_wait_us(100);
                    }
                    // The main task is higher than the workers, so the second give switches to it
                    // before this worker ends. The "low" task therefore has no gap to run in
                    // before the check on low_ran.
                    krn_semaphore_give(&done);
                };
            };
            spawn("low", 2, [] { low_ran = true; });
            spawn("A", 4, worker('A'));
            spawn("B", 4, worker('B'));
            // The main task has to block here, as the workers are below it and would otherwise not
            // run.
            EXPECT_TRUE(krn_semaphore_take(&done, KRN_WAIT_FOREVER));
            EXPECT_TRUE(krn_semaphore_take(&done, KRN_WAIT_FOREVER));
            EXPECT_FALSE(low_ran);  // never while A or B was ready
        },
        kMain);
    // Makes sure there are enough entries for the comparison of neighbours below to mean
    // something.
    ASSERT_GE(slices.size(), 10u);
    // Each tick the other task runs: A and B alternate and each change of tick is a new turn.
    for (size_t i = 1; i < slices.size(); i++) {
        EXPECT_NE(slices[i].first, slices[i - 1].first) << "at entry " << i;
        // A step of exactly 1 means that no tick passed without a new entry.
        EXPECT_EQ(slices[i].second, slices[i - 1].second + 1) << "at entry " << i;
    }
}

TEST(KrnScheduler, DelayWakesAfterExactlyTheGivenTicks) {
    static std::vector<std::pair<KrnTick, KrnTick>> delays;  // (asked, slept)
    static Trace yield_order;
    run_ok([] {
        for (KrnTick ticks : {1u, 2u, 10u, 1000u}) {
            krn_delay(1);  // start on a tick boundary
            const KrnTick start = krn_get_tick_count();
            krn_delay(ticks);
            delays.emplace_back(ticks, krn_get_tick_count() - start);
        }
        // A delay of 0 is a yield: an equal-priority ready task runs first.
        spawn("peer", krn_task_priority_get(nullptr), [] { mark("peer"); });
        krn_delay(0);
        mark("main");
        yield_order = trace();
    });
    for (const auto& [asked, slept] : delays) {
        EXPECT_EQ(slept, asked);
    }
    EXPECT_EQ(yield_order, (Trace{"peer", "main"}));
}

TEST(KrnScheduler, DelayUntilKeepsAFixedPeriodAndReportsMissedDeadlines) {
    static std::vector<std::pair<bool, KrnTick>> wakes;  // (delayed, tick since start)
    static KrnTick last_previous = 0;
    static KrnTick start = 0;
    run_ok([] {
        krn_delay(1);
        start = krn_get_tick_count();
        // The deadline is counted from this value and not from the time of the call. The call also
        // moves it on by one period.
        KrnTick previous = start;
        // Work of 3.5 ticks in a 10-tick period, then one overrun of 12.5 ticks.
        for (int i = 0; i < 4; i++) {
            // Work ends at 3.5 and 13.5, with wakes at 10 and 20. The overrun ends at 32.5, past
            // the deadline of 30, so the call returns at tick 32. The last work ends at 36, in
            // time for 40.
            spin_ticks_and_half(i == 2 ? 12 : 3);
            const bool delayed = krn_delay_until(&previous, 10);
            wakes.emplace_back(delayed, krn_get_tick_count() - start);
        }
        last_previous = previous - start;
    });
    ASSERT_EQ(wakes.size(), 4u);
    EXPECT_EQ(wakes[0], std::make_pair(true, 10u));
    EXPECT_EQ(wakes[1], std::make_pair(true, 20u));
    EXPECT_EQ(wakes[2], std::make_pair(false, 32u));  // deadline 30 had passed: no delay
    EXPECT_EQ(wakes[3], std::make_pair(true, 40u));   // back on the grid
    // Four calls moved it by 10 each, the missed one included; that is what brings the last wake
    // back to 40.
    EXPECT_EQ(last_previous, 40u);
}

TEST(KrnScheduler, SuspendAndResume) {
    static Trace events;
    static KrnTaskState state_suspended = KrnTaskInvalid, state_blocked = KrnTaskInvalid,
                        state_running = KrnTaskInvalid;
    static int counter = 0;
    run_ok(
        [] {
            state_running = krn_task_get_state(krn_task_get_current());
            // Being higher, this task counts once inside spawn and then blocks in its first delay.
            KrnTask counting = spawn("counting", kHigh, [] {
                for (;;) {
                    counter++;
                    krn_delay(1);
                }
            });
            krn_delay(5);
            // One count at the start and five after delays. The fifth wake falls on the same tick
            // as the main task's, and the higher task runs first.
            EXPECT_EQ(counter, 5 + 1);
            state_blocked = krn_task_get_state(counting);
            krn_task_suspend(counting);
            state_suspended = krn_task_get_state(counting);
            krn_delay(5);
            EXPECT_EQ(counter, 6);  // suspended: no more turns
            // Resuming ends the delay it was suspended in; being higher, it runs at once.
            krn_task_resume(counting);
            // The resumed task adds its count before krn_task_resume returns to the main task.
            EXPECT_EQ(counter, 7);
            krn_delay(3);
            EXPECT_GT(counter, 6);
            krn_task_suspend(counting);
            // A lower task suspended while ready stays out until resumed, then runs when the
            // caller blocks.
            KrnTask low = spawn("low", kLow, [] { mark("low ran"); });
            krn_task_suspend(low);
            // The main task blocks while "low" is suspended. A task that still got turns would
            // mark the trace before "before resume".
            krn_delay(2);
            mark("before resume");
            krn_task_resume(low);
            // Ready but not running: the resumed task is below the main task and has to wait until
            // it blocks.
            EXPECT_EQ(krn_task_get_state(low), KrnTaskReady);
            mark("after resume");
            krn_delay(1);
            // Resuming a task that is not suspended changes nothing.
            krn_task_resume(krn_task_get_current());
            events = trace();
        },
        kMain);
    EXPECT_EQ(state_running, KrnTaskRunning);
    EXPECT_EQ(state_blocked, KrnTaskBlocked);
    EXPECT_EQ(state_suspended, KrnTaskSuspended);
    EXPECT_EQ(events, (Trace{"before resume", "after resume", "low ran"}));
}

TEST(KrnScheduler, DeleteRemovesTaskFromSchedulingAndWaitLists) {
    static KrnQueue queue;
    static uint8_t storage[2 * sizeof(int)];
    static uint32_t count_before = 0, count_after = 0;
    static KrnTaskState deleted_state = KrnTaskInvalid;
    static bool reached_after_self_delete = false;
    static int runs = 0;
    run_ok(
        [] {
            krn_queue_create_static(2, sizeof(int), storage, &queue);
            // Taken as a baseline, so that the test does not depend on how many tasks the kernel
            // and run_ok have created.
            count_before = krn_task_get_count();
            KrnTask receiver = spawn("receiver", kHigh, [] {
                int v;
                krn_queue_receive(&queue, &v, KRN_WAIT_FOREVER);
                runs++;
            });
            // Adds 100 where the receiver adds 1, so a wrong value of runs tells which deleted
            // task still ran.
            KrnTask ready = spawn("ready", kLow, [] { runs += 100; });
            EXPECT_EQ(krn_task_get_count(), count_before + 2);
            // The receiver is blocked on the queue at this point, so deleting it must also take it
            // off the queue's wait list.
            krn_task_delete(receiver);
            krn_task_delete(ready);
            count_after = krn_task_get_count();
            deleted_state = krn_task_get_state(receiver);
            // The deleted receiver no longer takes items.
            const int v = 5;
            EXPECT_TRUE(krn_queue_send(&queue, &v, 0));
            // The item stays in the queue. A waiter still listed there could have been given it.
            EXPECT_EQ(krn_queue_messages_waiting(&queue), 1u);
            // Blocks the main task, so that a deleted task still on a ready list would get its
            // turn before runs is checked.
            krn_delay(3);
            EXPECT_EQ(runs, 0);
            // A task deleting itself does not come back.
            spawn("self", kHigh, [] {
                krn_task_delete(nullptr);
                reached_after_self_delete = true;
            });
            krn_delay(1);  // the idle task may finish the clean-up of a task that ended itself
            EXPECT_EQ(krn_task_get_count(), count_before);
        },
        kMain);
    EXPECT_EQ(count_after, count_before);
    EXPECT_EQ(deleted_state, KrnTaskDeleted);
    EXPECT_FALSE(reached_after_self_delete);
}

TEST(KrnScheduler, SchedulerSuspensionDefersSwitchesAndTicks) {
    static KrnSemaphore sem;
    static Trace events;
    // These and the variables below start at values other than the expected ones, so a step that
    // was skipped cannot pass.
    static KrnSchedulerState inside = KrnSchedulerRunning, outside = KrnSchedulerNotStarted;
    static KrnTick tick_inside_delta = 99, tick_after_delta = 0;
    static bool resumed_switch_inner = true, resumed_switch_outer = false;
    run_ok(
        [] {
            krn_semaphore_create_binary_static(&sem);
            spawn("high", kHigh, [] {
                krn_semaphore_take(&sem, KRN_WAIT_FOREVER);
                mark("high");
            });
            // The delay of 2 starts now and the main task sleeps for 1 of those ticks, so this
            // wake falls due while the scheduler is suspended.
            spawn("sleeper", kHigh, [] {
                krn_delay(2);
                mark("sleeper");
            });
            krn_delay(1);  // on a tick boundary; the sleeper's wake is one tick away
            const KrnTick start = krn_get_tick_count();
            krn_suspend_all();
            krn_suspend_all();  // nests
            inside = krn_get_scheduler_state();
            // The higher task becomes ready here but cannot run, so "still main" has to come
            // before "high".
            krn_semaphore_give(&sem);
            spin_ticks_and_half(3);
            tick_inside_delta = krn_get_tick_count() - start;
            mark("still main");
            // Two suspensions are in force, so this call undoes one of them, switches nothing and
            // returns false.
            resumed_switch_inner = krn_resume_all();
            mark("after inner resume");
            // The last resumption applies the three held ticks, which also wakes the sleeper, and
            // then switches. "high" was made ready first and both have the same priority, so it
            // runs before "sleeper".
            resumed_switch_outer = krn_resume_all();
            mark("after outer resume");
            tick_after_delta = krn_get_tick_count() - start;
            outside = krn_get_scheduler_state();
            events = trace();
        },
        kMain);
    EXPECT_EQ(inside, KrnSchedulerSuspended);
    EXPECT_EQ(outside, KrnSchedulerRunning);
    EXPECT_EQ(tick_inside_delta, 0u);  // ticks are held while suspended ...
    EXPECT_EQ(tick_after_delta, 3u);   // ... and counted on resumption
    EXPECT_FALSE(resumed_switch_inner);
    EXPECT_TRUE(resumed_switch_outer);
    EXPECT_EQ(events,
              (Trace{"still main", "after inner resume", "high", "sleeper", "after outer resume"}));
}

TEST(KrnScheduler, CriticalSectionsNestAndHoldInterruptsBack) {
    static Trace events;
    static bool masked_inner = false, masked_after_inner_exit = false, masked_after = true;
    static bool in_isr_task = true, in_isr_handler = false;
    static KrnTick tick_delta_inside = 99, tick_delta_after = 0;
    static uint32_t isr_nested_ok = 0;
    run_ok([] {
        on_irq(2, [] {
            in_isr_handler = krn_is_in_isr();
            // Nested masking inside a handler restores the state it found.
            const uint32_t outer = krn_set_interrupt_mask_from_isr();
            // Interrupts are already masked here, so the saved state is a masked one. Restoring it
            // leaves them masked, and the mask ends with the restoring of outer.
            const uint32_t inner = krn_set_interrupt_mask_from_isr();
            isr_nested_ok += krn_interrupts_masked() ? 1 : 0;
            krn_clear_interrupt_mask_from_isr(inner);
            // Adds the second point of the handler's two. A second run of the handler would bring
            // the total to 4, so the expected 2 also shows that it ran once.
            isr_nested_ok += krn_interrupts_masked() ? 1 : 0;
            krn_clear_interrupt_mask_from_isr(outer);
            mark("isr");
        });
        in_isr_task = krn_is_in_isr();
        krn_delay(1);
        const KrnTick start = krn_get_tick_count();
        krn_enter_critical();
        krn_enter_critical();
        masked_inner = krn_interrupts_masked();
        // The interrupt is held back by the critical section, so its handler does not mark the
        // trace at this point.
        raise_now(2);
        spin_ticks_and_half(2);
        mark("inner");
        krn_exit_critical();
        masked_after_inner_exit = krn_interrupts_masked();
        raise_now(2);
        // The tick interrupt is held back as well: two ticks have gone by but the count has not
        // moved.
        tick_delta_inside = krn_get_tick_count() - start;
        mark("outer");
        // The pending interrupt is taken as this call unmasks, so "isr" comes before "after".
        krn_exit_critical();
        mark("after");
        masked_after = krn_interrupts_masked();
        tick_delta_after = krn_get_tick_count() - start;
        events = trace();
    });
    EXPECT_FALSE(in_isr_task);
    EXPECT_TRUE(in_isr_handler);
    EXPECT_EQ(isr_nested_ok, 2u);
    EXPECT_TRUE(masked_inner);
    EXPECT_TRUE(masked_after_inner_exit);
    EXPECT_FALSE(masked_after);
    EXPECT_EQ(tick_delta_inside, 0u);
    // Both ticks that fell inside the section are counted afterwards.
    EXPECT_EQ(tick_delta_after, 2u);
    // The line raised twice while masked is one pending interrupt, taken at the last exit.
    EXPECT_EQ(events, (Trace{"inner", "outer", "isr", "after"}));
}

TEST(KrnScheduler, SystemStateListsEveryTaskWithCounters) {
    static std::vector<KrnTaskStatus> status;
    static uint32_t filled_small = 99, filled = 0, total_runtime = 0, task_count = 0;
    static KrnTask main_task, worker, sleeper, suspended, never_ran;
    static uint64_t checksum = 0;
    run_ok(
        [] {
            main_task = krn_task_get_current();
            // The worker is higher than the main task, so it finishes its whole loop inside spawn
            // before it blocks.
            worker = spawn("worker", kHigh, [] {
                // Real host work, so that the run-time counter has something to count.
                uint64_t h = 1469598103934665603ull;
                for (int i = 0; i < 3'000'000; i++) {
                    h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ull;
                }
                // Kept in a static and checked later, so the loop has a result in use and cannot
                // be optimised away.
                checksum = h;
                // Long enough to keep the worker blocked when the states are read.
                krn_delay(100000);
            });
            sleeper = spawn("sleeper", kHigh, [] { krn_delay(1000); });
            suspended = spawn("suspended", kHigh, [] { krn_task_suspend(nullptr); });
            // The main task does not block between this and the snapshot, so the lower task stays
            // ready and its run time stays 0.
            never_ran = spawn("never_ran", kLow, [] {});
            task_count = krn_task_get_count();
            KrnTaskStatus one[1];
            // One entry cannot hold all seven tasks. The call then returns 0 and not a partial
            // count.
            filled_small = krn_get_system_state(one, 1, nullptr);
            // With two entries to spare, a result equal to task_count shows that the call returns
            // the number of tasks and not the size of the array.
            status.resize(task_count + 2);
            filled = krn_get_system_state(status.data(), static_cast<uint32_t>(status.size()),
                                          &total_runtime);
            // Drops the unused entries so that the checks below see real tasks.
            status.resize(filled);
        },
        kMain);
    EXPECT_NE(checksum, 0u);
    EXPECT_EQ(filled_small, 0u);
    EXPECT_EQ(filled, task_count);
    // main, its four tasks, the idle task and the timer service task.
    EXPECT_EQ(task_count, 7u);
    auto find = [](KrnTask t) -> const KrnTaskStatus* {
        for (const KrnTaskStatus& s : status) {
            if (s.handle == t) {
                return &s;
            }
        }
        return nullptr;
    };
    struct Expect {
        KrnTask task;
        // Null means that the name is not checked, as for the main, idle and timer service tasks.
        const char* name;
        KrnTaskState state;
        uint32_t priority;
    };
    const Expect expected[] = {
        {main_task, nullptr, KrnTaskRunning, kMain},
        {worker, "worker", KrnTaskBlocked, kHigh},
        {sleeper, "sleeper", KrnTaskBlocked, kHigh},
        {suspended, "suspended", KrnTaskSuspended, kHigh},
        {never_ran, "never_ran", KrnTaskReady, kLow},
        {krn_task_get_idle(), nullptr, KrnTaskReady, 0},
        {krn_task_get_timer_service(), nullptr, KrnTaskBlocked, KRN_MAX_PRIORITIES - 1},
    };
    uint64_t sum = 0;
    for (const KrnTaskStatus& s : status) {
        sum += s.runtime_counter;
        EXPECT_GT(s.stack_high_water_mark, 0u) << s.name;
        EXPECT_LE(s.stack_high_water_mark, s.stack_words) << s.name;
        EXPECT_NE(s.stack_base, nullptr) << s.name;
    }
    for (const Expect& e : expected) {
        const KrnTaskStatus* s = find(e.task);
        // An assertion and not an expectation, because the lines below read through the pointer.
        ASSERT_NE(s, nullptr) << (e.name ? e.name : "a kernel or main task");
        if (e.name) {
            EXPECT_STREQ(s->name, e.name);
        }
        EXPECT_EQ(s->state, e.state) << s->name;
        EXPECT_EQ(s->current_priority, e.priority) << s->name;
        EXPECT_EQ(s->base_priority, e.priority) << s->name;
    }
    // Numbers are unique.
    for (size_t i = 0; i < status.size(); i++) {
        // Starting at i + 1 compares each pair once: 21 pairs for seven tasks.
        for (size_t j = i + 1; j < status.size(); j++) {
            EXPECT_NE(status[i].number, status[j].number);
        }
    }
    // Both lookups can be used without a null check, since the loop above has asserted that these
    // tasks are in the list.
    EXPECT_GT(find(worker)->runtime_counter, 0u);
    EXPECT_EQ(find(never_ran)->runtime_counter, 0u);
    // The counters of single tasks are parts of the total from the same call, so their sum must
    // not exceed it.
    EXPECT_LE(sum, total_runtime);
}

TEST(KrnScheduler, TaskLocalSlotsAndNamesBelongToEachTask) {
    // Just the addresses are used. They differ for every slot and task, so a mix-up between slots
    // or between tasks would show.
    static int a_values[KRN_TLS_SLOTS], b_values[KRN_TLS_SLOTS];
    static bool a_ok = false, b_untouched = false, other_set_ok = false;
    static std::string own_name, other_name;
    run_ok([] {
        KrnTask b = spawn("tls_b", kLow, [] {});  // never runs during the checks
        for (uint32_t i = 0; i < KRN_TLS_SLOTS; i++) {
            EXPECT_EQ(krn_task_get_tls(nullptr, i), nullptr);
            krn_task_set_tls(nullptr, i, &a_values[i]);
        }
        b_untouched = true;
        for (uint32_t i = 0; i < KRN_TLS_SLOTS; i++) {
            // Read after the main task has filled all its slots and before this one is written, so
            // a store shared between tasks would be noticed.
            b_untouched = b_untouched && krn_task_get_tls(b, i) == nullptr;
            krn_task_set_tls(b, i, &b_values[i]);
        }
        a_ok = true;
        other_set_ok = true;
        for (uint32_t i = 0; i < KRN_TLS_SLOTS; i++) {
            // Checks the main task's slots again after the other task's were written, this time
            // through its handle and not through null.
            a_ok = a_ok && krn_task_get_tls(krn_task_get_current(), i) == &a_values[i];
            other_set_ok = other_set_ok && krn_task_get_tls(b, i) == &b_values[i];
        }
        own_name = krn_task_get_name(nullptr);
        other_name = krn_task_get_name(b);
    });
    EXPECT_TRUE(a_ok);
    EXPECT_TRUE(b_untouched);
    EXPECT_TRUE(other_set_ok);
    EXPECT_EQ(other_name, "tls_b");
    // This test does not choose the main task's name, so it asks just for one that is not empty.
    EXPECT_FALSE(own_name.empty());
}

TEST(KrnScheduler, TaskLocalSlotOutOfRangeIsFatal) {
    // KRN_TLS_SLOTS is the first index past the end. The test calls run_task directly because the
    // run is expected to halt.
    const simcore::TaskRun run =
        simcore::run_task([] { krn_task_set_tls(nullptr, KRN_TLS_SLOTS, nullptr); });
    EXPECT_TRUE(run.halted);
    // The body did not get past the call, so the bad index is not just reported and then ignored.
    EXPECT_FALSE(run.finished);
}

TEST(KrnScheduler, LongNamesAreCutToTheLimit) {
    static std::string name;
    run_ok([] {
        KrnTask t = spawn("a_name_much_longer_than_sixteen", kLow, [] {});
        name = krn_task_get_name(t);
    });
    // One place of the limit goes to the terminator. A limit of 16 would keep 15 characters,
    // "a_name_much_lon".
    EXPECT_EQ(name, std::string("a_name_much_longer_than_sixteen").substr(0, KRN_MAX_NAME_LEN - 1));
}

TEST(KrnScheduler, PrioritySetReordersAtOnce) {
    static Trace events;
    static uint32_t raised = 0;
    run_ok(
        [] {
            // The peer is below the main task at this point, so spawn returns without running it.
            KrnTask peer = spawn("peer", kLow, [] { mark("peer"); });
            // The main task drops to 2 while the peer is at 3, so the peer runs to its end before
            // this call returns and "main lowered" is marked.
            krn_task_priority_set(nullptr, kLow - 1);  // below the peer: it runs at once
            mark("main lowered");
            krn_task_priority_set(nullptr, kMain);
            raised = krn_task_priority_get(nullptr);
            (void)peer;
            events = trace();
        },
        kMain);
    EXPECT_EQ(events, (Trace{"peer", "main lowered"}));
    EXPECT_EQ(raised, kMain);
}

TEST(KrnScheduler, TasksCreatedBeforeStartRunByPriority) {
    static Trace events;
    static KrnSchedulerState before = KrnSchedulerRunning;
    static std::atomic<bool> done{false};
    // The boot is done by hand because the tasks have to exist before the scheduler starts.
    simcore::init(simcore::Config{});
    simcore::boot([] {
        before = krn_get_scheduler_state();
        // Created first but lowest, so running in order of creation would give a different trace.
        // It marks before it sets done, so the trace is complete once the wait outside sees the
        // flag.
        spawn("low", 2, [] { mark("low"); done = true; });
        spawn("high", 9, [] { mark("high"); });
        spawn("mid", 5, [] { mark("mid"); });
        // The three tasks have been created but have not run; the highest one starts from here.
        krn_start_scheduler();
    });
    // The number bounds the run, so a boot that never reaches the low task fails here and does not
    // hang.
    EXPECT_TRUE(simcore::run_until_condition([] { return done.load(); }, 1'000'000));
    EXPECT_FALSE(simcore::halted()) << simcore::halt_message();
    EXPECT_EQ(before, KrnSchedulerNotStarted);
    EXPECT_EQ(trace(), (Trace{"high", "mid", "low"}));
}
