// Mutexes: ownership, recursion and priority inheritance, with regressions for inherited
// priorities restored too early or not at all.
#include <gtest/gtest.h>

#include <atomic>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

// Tasks here preempt by priority: the body runs at 5, so a task spawned at 8 runs at once, until
// it blocks or ends, before spawn returns. Results go into statics because the lambdas capture
// nothing, and they are compared after the run.
TEST(KrnMutex, OwnershipAndHolderQuery) {
    static KrnSemaphore mutex;
    static KrnTask me = nullptr, holder_seen_by_isr = nullptr, holder_after_give = nullptr;
    // The starting values are the opposite of the expected results, so a task that never ran fails
    // the test instead of passing by default.
    static bool other_take = true, other_got_after_give = false;
    static KrnTask holder_while_held = nullptr;
    run_ok(
        [] {
            krn_mutex_create_static(&mutex);
            me = krn_task_get_current();
            EXPECT_EQ(krn_mutex_get_holder(&mutex), nullptr);
            EXPECT_EQ(krn_semaphore_get_count(&mutex), 1u);
            EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
            EXPECT_EQ(krn_semaphore_get_count(&mutex), 0u);
            holder_while_held = krn_mutex_get_holder(&mutex);
            // The handler runs inside raise_now, while the body still holds the mutex, so a query
            // from interrupt context must name the interrupted task, not null.
            on_irq(0, [] { holder_seen_by_isr = krn_mutex_get_holder(&mutex); });
            raise_now(0);
            spawn("other", 8, [] { other_take = krn_semaphore_take(&mutex, 0); });
            // This task blocks at once, since the body holds the mutex. It can go on only after
            // the give below.
            spawn("waiter", 8, [] {
                other_got_after_give = krn_semaphore_take(&mutex, KRN_WAIT_FOREVER);
                holder_after_give = krn_mutex_get_holder(&mutex);
                krn_semaphore_give(&mutex);
            });
            // The give wakes the waiter at 8, which takes the mutex, records itself as holder and
            // gives it back before this call returns. That is why the next query finds no holder
            // rather than the waiter.
            EXPECT_TRUE(krn_semaphore_give(&mutex));
            EXPECT_EQ(krn_mutex_get_holder(&mutex), nullptr);
        },
        5);
    EXPECT_EQ(holder_while_held, me);
    EXPECT_EQ(holder_seen_by_isr, me);
    EXPECT_FALSE(other_take);
    EXPECT_TRUE(other_got_after_give);
    EXPECT_NE(holder_after_give, me);
    EXPECT_NE(holder_after_give, nullptr);
}

// The holders list is filled in a fixed order: index 0 after three takes, 1 after the intruder, 2
// after two gives, 3 from inside the waiter, 4 after the last give. Moving a push_back shifts the
// indices checked at the end.
TEST(KrnMutex, RecursiveMutexCountsTakesAndReportsItsOwner) {
    static KrnSemaphore mutex;
    static Trace events;
    static KrnTask me = nullptr;
    static std::vector<KrnTask> holders;
    run_ok(
        [] {
            krn_mutex_create_recursive_static(&mutex);
            me = krn_task_get_current();
            for (int i = 0; i < 3; i++) {
                EXPECT_TRUE(krn_semaphore_take_recursive(&mutex, 0));
            }
            holders.push_back(krn_mutex_get_holder(&mutex));
            // Another task can neither take nor give it.
            spawn("intruder", 8, [] {
                // A wait of 0 makes the refusal immediate, so the intruder runs to its end before
                // spawn returns. Its refused give must not lower the count, or the body would need
                // fewer than three gives later.
                mark(krn_semaphore_take_recursive(&mutex, 0) ? "intruder took" : "intruder refused");
                mark(krn_semaphore_give_recursive(&mutex) ? "intruder gave" : "intruder cannot give");
            });
            holders.push_back(krn_mutex_get_holder(&mutex));
            // The waiter blocks here while the count is still 3. The first two gives bring it to 2
            // and then 1, so the waiter stays blocked and "two given" comes before "waiter took".
            spawn("waiter", 7, [] {
                EXPECT_TRUE(krn_semaphore_take_recursive(&mutex, KRN_WAIT_FOREVER));
                mark("waiter took");
                holders.push_back(krn_mutex_get_holder(&mutex));
                EXPECT_TRUE(krn_semaphore_give_recursive(&mutex));
            });
            EXPECT_TRUE(krn_semaphore_give_recursive(&mutex));
            EXPECT_TRUE(krn_semaphore_give_recursive(&mutex));
            mark("two given");
            holders.push_back(krn_mutex_get_holder(&mutex));
            EXPECT_TRUE(krn_semaphore_give_recursive(&mutex));  // the last: the waiter takes over
            mark("three given");
            // The waiter has already taken and returned the mutex, so nobody holds it. A give by a
            // former holder is refused and leaves the holder null.
            EXPECT_FALSE(krn_semaphore_give_recursive(&mutex));  // no longer the holder
            holders.push_back(krn_mutex_get_holder(&mutex));
            events = trace();
        },
        5);
    EXPECT_EQ(events, (Trace{"intruder refused", "intruder cannot give", "two given", "waiter took",
                             "three given"}));
    ASSERT_EQ(holders.size(), 5u);
    EXPECT_EQ(holders[0], me);
    EXPECT_EQ(holders[1], me);
    EXPECT_EQ(holders[2], me);
    EXPECT_NE(holders[3], me);  // seen by the waiter: itself
    EXPECT_NE(holders[3], nullptr);
    EXPECT_EQ(holders[4], nullptr);
}

// The body is the low task, with base priority 2. Its effective priority goes 2, then 8 when high
// blocks on the mutex, stays 8 when the base is set to 3, and falls to 3 at the give.
TEST(KrnMutex, InheritanceLiftsLowHolderAboveMiddleTask) {
    static KrnSemaphore mutex;
    static Trace events;
    static uint32_t lifted = 0, after_set = 0, restored = 0;
    run_ok(
        [] {
            krn_mutex_create_static(&mutex);
            EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
            // At 8 this task preempts the body, finds the mutex taken and blocks. Only then is the
            // holder lifted, so the priority read after the spawn is already 8.
            spawn("high", 8, [] {
                EXPECT_TRUE(krn_semaphore_take(&mutex, KRN_WAIT_FOREVER));
                mark("high got");
                krn_semaphore_give(&mutex);
            });
            lifted = krn_task_priority_get(nullptr);
            // A middle task ready to run (and busy) does not get ahead of the holder.
            spawn("middle", 5, [] {
                mark("middle");
                simcore::busy_wait_us(3000);
            });
            // Changing the holder's own priority keeps the inherited one while it is higher.
            krn_task_priority_set(nullptr, 3);
            after_set = krn_task_priority_get(nullptr);
            simcore::busy_wait_us(2500);  // ticks pass: the middle task still waits
            mark("low gives");
            // Dropping from 8 to 3 leaves the body below both other tasks. High runs first, then
            // middle with its whole busy wait, and only then does this call return, which puts
            // "low after" last in the trace.
            EXPECT_TRUE(krn_semaphore_give(&mutex));
            mark("low after");
            restored = krn_task_priority_get(nullptr);
            events = trace();
        },
        2);
    EXPECT_EQ(lifted, 8u);
    EXPECT_EQ(after_set, 8u);
    // The result is 3 and not 2: a base priority set during inheritance is remembered and takes
    // effect once the inherited one ends.
    EXPECT_EQ(restored, 3u);
    EXPECT_EQ(events, (Trace{"low gives", "high got", "middle", "low after"}));
}

TEST(KrnMutex, InheritedPriorityDropsOnlyAsWaitersGoAcrossTwoMutexes) {
    // The holder (base 2) holds A, waited on by a task of priority 6, and B, waited on by a task
    // of priority 5. After each give its priority is that of the highest remaining waiter, or
    // its base once none is left.
    struct Case {
        const char* name;
        bool a_first;
        uint32_t after_first, after_second;
    };
    // With A given first, waiter WA at 6 is gone and WB at 5 remains, so the holder drops to 5.
    // With B given first, WA still waits and the holder stays at 6. The second give leaves no
    // waiter, so both cases end at the base of 2.
    static const Case cases[] = {
        {"same order (A, then B)", true, 5, 2},
        {"opposite order (B, then A)", false, 6, 2},
    };
    static KrnSemaphore a, b;
    static std::vector<std::string> failures;
    static std::vector<uint32_t> lifted;
    static Trace events;
    run_ok(
        [] {
            for (const Case& c : cases) {
                krn_mutex_create_static(&a);
                krn_mutex_create_static(&b);
                EXPECT_TRUE(krn_semaphore_take(&a, 0));
                EXPECT_TRUE(krn_semaphore_take(&b, 0));
                // WB first: once lifted to 6 the holder would keep WB from reaching its wait.
                spawn("WB", 5, [] {
                    EXPECT_TRUE(krn_semaphore_take(&b, KRN_WAIT_FOREVER));
                    mark("WB");
                    krn_semaphore_give(&b);
                });
                spawn("WA", 6, [] {
                    EXPECT_TRUE(krn_semaphore_take(&a, KRN_WAIT_FOREVER));
                    mark("WA");
                    krn_semaphore_give(&a);
                });
                // WB lifted the holder from 2 to 5, and WA, at 6, could still preempt it and lift
                // it to 6.
                lifted.push_back(krn_task_priority_get(nullptr));
                // In the opposite order this give makes WB ready at 5 while the holder stays at 6,
                // so WB does not run yet. The next give drops the holder to 2, and then WA and WB
                // run in priority order.
                EXPECT_TRUE(krn_semaphore_give(c.a_first ? &a : &b));
                const uint32_t first = krn_task_priority_get(nullptr);
                EXPECT_TRUE(krn_semaphore_give(c.a_first ? &b : &a));
                const uint32_t second = krn_task_priority_get(nullptr);
                // Mismatches are collected as text with the case name and both priorities, so one
                // failing case does not keep the other from running.
                if (first != c.after_first || second != c.after_second) {
                    failures.push_back(std::string(c.name) + ": " + std::to_string(first) + ", " +
                                       std::to_string(second));
                }
                krn_delay(1);
            }
            events = trace();
        },
        2);
    EXPECT_EQ(lifted, (std::vector<uint32_t>{6, 6}));
    // Calling front() on an empty vector would be undefined, but the streamed message is evaluated
    // only when the check fails, which means the list has an entry.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Same order: WA gets A at once; opposite order: WB waits until A is given (WA outranks it).
    EXPECT_EQ(events, (Trace{"WA", "WB", "WA", "WB"}));
}

// The high waiter gives up after 5 ticks while the mutex is still held. The holder must then fall
// to the highest waiter left, 5 with the middle task queued, or to its base of 2 with none.
TEST(KrnMutex, InheritedPriorityFallsBackWhenTheHighWaiterTimesOut) {
    struct Case {
        const char* name;
        bool middle_waiter;
        uint32_t after_timeout;
    };
    static const Case cases[] = {
        {"another waiter remains", true, 5},
        {"no waiter remains", false, 2},
    };
    static KrnSemaphore mutex;
    // The high task needs this handle to ask about the holder, because a null argument would
    // report the caller's own priority.
    static KrnTask holder;
    static std::vector<std::string> failures;
    static std::vector<uint32_t> lifted, seen_at_timeout, restored;
    static Trace events;
    run_ok(
        [] {
            holder = krn_task_get_current();
            for (const Case& c : cases) {
                krn_mutex_create_static(&mutex);
                EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
                if (c.middle_waiter) {
                    // Middle must be spawned before high. After high has lifted the holder to 8, a
                    // task at 5 could not preempt it to reach its wait.
                    spawn("middle", 5, [] {
                        EXPECT_TRUE(krn_semaphore_take(&mutex, KRN_WAIT_FOREVER));
                        mark("middle got");
                        krn_semaphore_give(&mutex);
                    });
                }
                spawn("high", 8, [] {
                    EXPECT_FALSE(krn_semaphore_take(&mutex, 5));
                    // Reading the priority straight after the failed take shows that the holder
                    // was already lowered when the take returned, not at some later give.
                    seen_at_timeout.push_back(krn_task_priority_get(holder));
                });
                lifted.push_back(krn_task_priority_get(nullptr));
                // The delay of 10 outlasts the time-out of 5, so the holder is itself blocked when
                // its priority is lowered. The value read afterwards has to match what high saw.
                krn_delay(10);
                const uint32_t after = krn_task_priority_get(nullptr);
                if (after != c.after_timeout) {
                    failures.push_back(std::string(c.name) + ": " + std::to_string(after));
                }
                EXPECT_TRUE(krn_semaphore_give(&mutex));
                restored.push_back(krn_task_priority_get(nullptr));
                krn_delay(1);
            }
            events = trace();
        },
        2);
    EXPECT_EQ(lifted, (std::vector<uint32_t>{8, 8}));
    EXPECT_EQ(seen_at_timeout, (std::vector<uint32_t>{5, 2}));
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(restored, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(events, (Trace{"middle got"}));
}

// Expected flow: mid lifts low to 5, then high lifts mid to 8, and that lift must travel on to low
// through mutex A, on which mid is blocked.
TEST(KrnMutex, InheritancePassesAlongAChainOfHolders) {
    // low holds A; mid holds B and waits for A; high waits for B: low runs at high's priority.
    static KrnSemaphore a, b;
    static uint32_t low_lifted = 0, low_restored = 0;
    static Trace events;
    run_ok(
        [] {
            krn_mutex_create_static(&a);
            krn_mutex_create_static(&b);
            EXPECT_TRUE(krn_semaphore_take(&a, 0));
            spawn("mid", 5, [] {
                // B is free, so this take succeeds at once. The order matters: mid must already
                // hold B when it blocks on A, or high would find B free and no chain would form.
                EXPECT_TRUE(krn_semaphore_take(&b, 0));
                EXPECT_TRUE(krn_semaphore_take(&a, KRN_WAIT_FOREVER));
                mark("mid got A");
                krn_semaphore_give(&a);
                krn_semaphore_give(&b);
            });
            spawn("high", 8, [] {
                EXPECT_TRUE(krn_semaphore_take(&b, KRN_WAIT_FOREVER));
                mark("high got B");
                krn_semaphore_give(&b);
            });
            // This task detects an incomplete chain. If low had only mid's 5, busy at 6 would
            // preempt it here and come first in the trace; with low at 8 it has to wait.
            spawn("busy", 6, [] { mark("busy"); });
            low_lifted = krn_task_priority_get(nullptr);
            mark("low gives A");
            // Low drops to 2, and mid, still at 8 because of high, runs and gives A, then B. High
            // takes B next, and busy at 6 follows before low resumes, so all three marks precede
            // the return of this call.
            krn_semaphore_give(&a);
            low_restored = krn_task_priority_get(nullptr);
            events = trace();
        },
        2);
    EXPECT_EQ(low_lifted, 8u);
    EXPECT_EQ(low_restored, 2u);
    EXPECT_EQ(events, (Trace{"low gives A", "mid got A", "high got B", "busy"}));
}

// Deleting a mutex is allowed once it is free again; while held it is misuse: the holder's list of
// held mutexes still runs through it.
TEST(KrnMutex, DeletingAHeldMutexIsFatal) {
    // This run is the control: the same take and delete with a give in between must finish, so the
    // halt in the second run can come only from the mutex being held. Mutexes are deleted through
    // the queue call.
    const simcore::TaskRun freed = simcore::run_task([] {
        static KrnSemaphore mutex;
        krn_mutex_create_static(&mutex);
        EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
        EXPECT_TRUE(krn_semaphore_give(&mutex));
        krn_queue_delete(&mutex);
    });
    EXPECT_FALSE(freed.halted) << freed.message;
    EXPECT_TRUE(freed.finished);

    const simcore::TaskRun held = simcore::run_task([] {
        static KrnSemaphore mutex;
        krn_mutex_create_static(&mutex);
        EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
        krn_queue_delete(&mutex);
    });
    EXPECT_TRUE(held.halted);
    // The assertion stops the run inside the delete, so the body never reaches its end.
    EXPECT_FALSE(held.finished);
    EXPECT_EQ(held.message, "kernel assertion failed");
}

// The start-up code runs before the scheduler, alone: its takes and gives succeed at once (or
// fail at once when the mutex is already taken), and nothing is left held when tasks start.
TEST(KrnMutex, TakesAndGivesBeforeTheSchedulerSucceedAtOnce) {
    // These are shared by the boot code and the task started later, so the task sees the state
    // that the boot calls left behind.
    static KrnSemaphore mutex, recursive, semaphore;
    static std::vector<bool> results;
    static std::atomic<bool> task_took{false};
    simcore::init(simcore::Config{});
    simcore::boot([] {
        krn_mutex_create_static(&mutex);
        krn_mutex_create_recursive_static(&recursive);
        // The count starts at 1 with a maximum of 2. The first take empties it, the second fails
        // despite its wait of 10, and the give brings it back to 1.
        krn_semaphore_create_counting_static(2, 1, &semaphore);
        results.push_back(krn_semaphore_take(&mutex, KRN_WAIT_FOREVER));
        results.push_back(krn_semaphore_take(&mutex, 5));  // taken: fails, nothing can wait
        results.push_back(krn_semaphore_give(&mutex));
        results.push_back(krn_semaphore_give(&mutex));     // not taken
        results.push_back(krn_semaphore_take_recursive(&recursive, KRN_WAIT_FOREVER));
        // The same context may nest its takes before the scheduler too. Two takes need two gives,
        // so the third give below is refused.
        results.push_back(krn_semaphore_take_recursive(&recursive, KRN_WAIT_FOREVER));
        results.push_back(krn_semaphore_give_recursive(&recursive));
        results.push_back(krn_semaphore_give_recursive(&recursive));
        results.push_back(krn_semaphore_give_recursive(&recursive));  // not held any more
        results.push_back(krn_semaphore_take(&semaphore, 0));
        results.push_back(krn_semaphore_take(&semaphore, 10));  // empty: fails at once
        results.push_back(krn_semaphore_give(&semaphore));
        // The task is only created here; it cannot run until krn_start_scheduler is called.
        spawn("after", 5, [] {
            // The chain stops at the first failure, so task_took becomes true only if both mutexes
            // were left free by the boot code.
            task_took = krn_semaphore_take(&mutex, 0) && krn_semaphore_give(&mutex) &&
                        krn_semaphore_take_recursive(&recursive, 0);
        });
        krn_start_scheduler();
    });
    // The condition is polled from outside the task, hence the atomic flag. The limit ends the
    // wait if the task never succeeds.
    EXPECT_TRUE(simcore::run_until_condition([] { return task_took.load(); }, 1'000'000));
    EXPECT_FALSE(simcore::halted()) << simcore::halt_message();
    EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, true, true, true, true, false,
                                          true, false, true}));
}
