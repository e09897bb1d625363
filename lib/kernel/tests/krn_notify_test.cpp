// Task notifications: the update actions, independent slots, counting use and clearing.
#include <gtest/gtest.h>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

// The body notifies itself on slot 1, so no other task takes part. Each case prepares the slot,
// applies one action, then reads the slot back through a wait that also empties it for the next
// case.
TEST(KrnNotify, ActionsTable) {
    struct Case {
        const char* name;
        bool pending;      // a notification is pending before the call
        uint32_t initial;  // the slot's value before the call
        KrnNotifyAction action;
        uint32_t value;
        bool result;
        uint32_t after;
    };
    // Set bits gives 0x1 | 0x6 = 0x7. Increment and no action ignore the value argument. Without
    // overwrite, a pending notification makes the call fail and keeps 5; with none pending, the 9
    // is stored.
    static const Case cases[] = {
        {"set bits", true, 0x1, KrnNotifySetBits, 0x6, true, 0x7},
        {"increment", false, 5, KrnNotifyIncrement, 0, true, 6},
        {"overwrite a pending value", true, 5, KrnNotifySetValueWithOverwrite, 9, true, 9},
        {"no overwrite, pending", true, 5, KrnNotifySetValueWithoutOverwrite, 9, false, 5},
        {"no overwrite, none pending", false, 5, KrnNotifySetValueWithoutOverwrite, 9, true, 9},
        {"no action", false, 5, KrnNotifyNoAction, 9, true, 5},
    };
    static std::vector<std::string> failures;
    run_ok([] {
        KrnTask self = krn_task_get_current();
        for (const Case& c : cases) {
            krn_task_notify(self, 1, c.initial, KrnNotifySetValueWithOverwrite, nullptr);
            if (!c.pending) {
                // This removes only the pending mark and keeps the value, so a case with nothing
                // pending still starts from its initial number.
                krn_task_notify_state_clear(self, 1);
            }
            uint32_t previous = 0;
            const bool result = krn_task_notify(self, 1, c.value, c.action, &previous);
            uint32_t value = 0;
            // Every action leaves a notification pending, so this wait returns at once.
            const bool received = krn_task_notify_wait(1, 0, ~0u, &value, 0);
            if (result != c.result || previous != c.initial || value != c.after || !received) {
                failures.push_back(std::string(c.name) + ": result " + std::to_string(result) +
                                   " previous " + std::to_string(previous) + " value " +
                                   std::to_string(value) + " received " +
                                   std::to_string(received));
            }
        }
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The first half checks the body's own slots 1 and 2, the second half those of another task.
// Reading slot 2 must neither use up nor change what is pending in slot 1.
TEST(KrnNotify, SlotsAreIndependent) {
    static Trace events;
    static uint32_t slot1 = 0, slot2 = 0;
    static bool slot1_pending = false;
    run_ok(
        [] {
            KrnTask self = krn_task_get_current();
            krn_task_notify(self, 1, 0x1, KrnNotifySetBits, nullptr);
            krn_task_notify(self, 2, 42, KrnNotifySetValueWithOverwrite, nullptr);
            EXPECT_TRUE(krn_task_notify_wait(2, 0, ~0u, &slot2, 0));
            // The wait above cleared both the pending mark and the value through its exit mask, so
            // a take without waiting finds 0.
            EXPECT_EQ(krn_task_notify_take(2, true, 0), 0u);  // slot 2 is used up
            slot1_pending = krn_task_notify_wait(1, 0, ~0u, &slot1, 0);
            // A task waiting on slot 1 is not woken by slot 2.
            static KrnTask waiter = spawn("waiter", 8, [] {
                // Both waits last 5 ticks. The first covers ticks 0 to 5 and times out despite the
                // notifications in slots 2 and 0. The second starts at tick 5 and is met at tick 6
                // by the value 3.
                uint32_t v = 0;
                mark_at(krn_task_notify_wait(1, 0, ~0u, &v, 5) ? "woken" : "timed out");
                mark_at(krn_task_notify_wait(1, 0, ~0u, &v, 5) ? "woken " + std::to_string(v)
                                                               : "timed out");
            });
            // The waiter is already blocked at this point, so the ticks in the trace count from
            // the start of its first wait.
            zero_tick();
            krn_task_notify(waiter, 2, 7, KrnNotifySetValueWithOverwrite, nullptr);
            krn_task_notify(waiter, 0, 7, KrnNotifyIncrement, nullptr);
            krn_delay(6);
            krn_task_notify(waiter, 1, 3, KrnNotifySetBits, nullptr);
            events = trace();
        },
        5);
    EXPECT_EQ(slot2, 42u);
    EXPECT_TRUE(slot1_pending);
    EXPECT_EQ(slot1, 0x1u);
    EXPECT_EQ(events, (Trace{"timed out@5", "woken 3@6"}));
}

TEST(KrnNotify, WaitClearsOnEntryOnlyWhenNothingIsPendingAndOnExitWhenReceived) {
    static std::vector<uint32_t> values;
    static std::vector<bool> received;
    run_ok([] {
        KrnTask self = krn_task_get_current();
        // Pending 0xF0: the entry mask is not applied, the exit mask is.
        krn_task_notify(self, 1, 0xF0, KrnNotifySetValueWithOverwrite, nullptr);
        uint32_t v = 0;
        received.push_back(krn_task_notify_wait(1, 0xFF, 0x30, &v, 0));
        values.push_back(v);
        // A clear mask of 0 changes nothing and returns the value, so it serves as a plain read.
        // Here it shows 0xF0 without 0x30, which is 0xC0.
        values.push_back(krn_task_notify_value_clear(self, 1, 0));
        // Nothing pending, value 0x0F: the entry mask clears 0x03; on time-out the exit mask is
        // not applied.
        krn_task_notify(self, 1, 0x0F, KrnNotifySetValueWithOverwrite, nullptr);
        krn_task_notify_state_clear(self, 1);
        // The entry mask turns 0x0F into 0x0C. The wait then times out but still reports 0x0C, and
        // the unused exit mask of 0xFF would otherwise have left 0.
        received.push_back(krn_task_notify_wait(1, 0x03, 0xFF, &v, 2));
        values.push_back(v);
        // The call returns the old 0x0C and clears 0x04, so the read after it gives 0x08.
        values.push_back(krn_task_notify_value_clear(self, 1, 0x04));  // returns before clearing
        values.push_back(krn_task_notify_value_clear(self, 1, 0));
    });
    EXPECT_EQ(received, (std::vector<bool>{true, false}));
    EXPECT_EQ(values, (std::vector<uint32_t>{0xF0, 0xC0, 0x0C, 0x0C, 0x08}));
}

// Take returns the value from before it changes the slot. With false it subtracts one, as a
// counting semaphore does; with true it resets the value to 0, as a binary one does.
TEST(KrnNotify, TakeCountsLikeASemaphore) {
    static std::vector<uint32_t> taken;
    static Trace events;
    static std::vector<bool> state_clears;
    run_ok(
        [] {
            KrnTask self = krn_task_get_current();
            for (int i = 0; i < 3; i++) {
                krn_task_notify(self, 2, 0, KrnNotifyIncrement, nullptr);
            }
            taken.push_back(krn_task_notify_take(2, false, 0));  // 3, leaves 2
            taken.push_back(krn_task_notify_take(2, false, 0));  // 2, leaves 1
            krn_task_notify(self, 2, 0, KrnNotifyIncrement, nullptr);
            taken.push_back(krn_task_notify_take(2, true, 0));  // 2, leaves 0
            taken.push_back(krn_task_notify_take(2, true, 0));  // nothing
            // A blocked taker is woken by a give from another task, and by one from an
            // interrupt.
            static KrnTask taker = spawn("taker", 8, [] {
                for (int i = 0; i < 2; i++) {
                    const uint32_t n = krn_task_notify_take(1, true, KRN_WAIT_FOREVER);
                    mark("took " + std::to_string(n));
                }
            });
            on_irq(0, [] {
                bool woken = false;
                krn_task_notify_from_isr(taker, 1, 0, KrnNotifyIncrement, nullptr, &woken);
                // The switch to the taker happens as the handler returns, which puts the second
                // "took 1" before "raised". It is 1 again, not 2, because the first take reset the
                // value.
                krn_yield_from_isr(woken);
            });
            krn_task_notify(taker, 1, 0, KrnNotifyIncrement, nullptr);
            mark("given");
            raise_now(0);
            mark("raised");
            // state_clear reports whether one was pending.
            krn_task_notify(self, 0, 0, KrnNotifyNoAction, nullptr);
            state_clears.push_back(krn_task_notify_state_clear(self, 0));
            state_clears.push_back(krn_task_notify_state_clear(self, 0));
            events = trace();
        },
        5);
    EXPECT_EQ(taken, (std::vector<uint32_t>{3, 2, 2, 0}));
    EXPECT_EQ(events, (Trace{"took 1", "given", "took 1", "raised"}));
    EXPECT_EQ(state_clears, (std::vector<bool>{true, false}));
}
