// Event groups: waiting for any or all bits, clearing on exit, several waiters, and the
// interrupt-side set and clear deferred to the timer service task.
#include <gtest/gtest.h>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

namespace {

struct WaitCase {
    uint32_t initial, wait_bits;
    bool clear_on_exit, wait_for_all;
    uint32_t returned, after;
};

}  // namespace

TEST(KrnEventGroup, WaitWithoutBlockingTable) {
    static const WaitCase cases[] = {
        {0x5, 0x1, true, false, 0x5, 0x4},   // any, satisfied, cleared
        {0x5, 0x3, false, false, 0x5, 0x5},  // any, satisfied, kept
        {0x5, 0x3, true, true, 0x5, 0x5},    // all, not satisfied: nothing cleared
        {0x7, 0x3, true, true, 0x7, 0x4},    // all, satisfied, cleared
        {0x0, 0x1, true, false, 0x0, 0x0},   // nothing set
        {0xFFFFFF, 0x800001, true, true, 0xFFFFFF, 0x7FFFFE},
    };
    static std::vector<std::pair<uint32_t, uint32_t>> observed;  // (returned, after)
    static uint32_t set_result = 0, clear_result = 0;
    run_ok([] {
        static KrnEventGroup group;
        for (const WaitCase& c : cases) {
            krn_event_group_create_static(&group);
            EXPECT_EQ(krn_event_group_get_bits(&group), 0u);
            krn_event_group_set_bits(&group, c.initial);
            const uint32_t returned =
                krn_event_group_wait_bits(&group, c.wait_bits, c.clear_on_exit, c.wait_for_all, 0);
            observed.emplace_back(returned, krn_event_group_get_bits(&group));
        }
        krn_event_group_create_static(&group);
        set_result = krn_event_group_set_bits(&group, 0x30);
        clear_result = krn_event_group_clear_bits(&group, 0x10);
    });
    ASSERT_EQ(observed.size(), std::size(cases));
    for (size_t i = 0; i < observed.size(); i++) {
        EXPECT_EQ(observed[i].first, cases[i].returned) << "case " << i;
        EXPECT_EQ(observed[i].second, cases[i].after) << "case " << i;
    }
    EXPECT_EQ(set_result, 0x30u);
    EXPECT_EQ(clear_result, 0x30u);  // before clearing
}

TEST(KrnEventGroup, BlockedWaiterWakesWhenAllBitsArrive) {
    static KrnEventGroup group;
    static Trace events;
    static uint32_t seen = 0, first_set = 0, second_set = 0, left = 0;
    run_ok(
        [] {
            krn_event_group_create_static(&group);
            spawn("waiter", 8, [] {
                seen = krn_event_group_wait_bits(&group, 0x3, true, true, KRN_WAIT_FOREVER);
                mark("waiter woke");
            });
            first_set = krn_event_group_set_bits(&group, 0x1 | 0x100);
            mark("first set");
            second_set = krn_event_group_set_bits(&group, 0x2);
            mark("second set");
            left = krn_event_group_get_bits(&group);
            events = trace();
        },
        5);
    EXPECT_EQ(events, (Trace{"first set", "waiter woke", "second set"}));
    EXPECT_EQ(seen, 0x103u);        // before its own bits were cleared
    EXPECT_EQ(first_set, 0x101u);
    EXPECT_EQ(second_set, 0x100u);  // after the waiter cleared 0x3
    EXPECT_EQ(left, 0x100u);
}

TEST(KrnEventGroup, OneSetWakesEverySatisfiedWaiter) {
    // Clearing on exit by one waiter does not hide the bit from the others woken by the same set.
    static KrnEventGroup group;
    static Trace events;
    static uint32_t set_result = 99;
    run_ok(
        [] {
            krn_event_group_create_static(&group);
            spawn("clears", 7, [] {
                krn_event_group_wait_bits(&group, 0x1, true, false, KRN_WAIT_FOREVER);
                mark("clears");
            });
            spawn("keeps", 6, [] {
                krn_event_group_wait_bits(&group, 0x1, false, false, KRN_WAIT_FOREVER);
                mark("keeps");
            });
            spawn("other bit", 8, [] {
                const uint32_t bits = krn_event_group_wait_bits(&group, 0x2, true, false, 20);
                mark((bits & 0x2u) ? "other bit woke" : "other bit timed out");
            });
            set_result = krn_event_group_set_bits(&group, 0x1);
            mark("set");
            krn_delay(30);
            events = trace();
        },
        5);
    EXPECT_EQ(events, (Trace{"clears", "keeps", "set", "other bit timed out"}));
    EXPECT_EQ(set_result, 0u);
}

TEST(KrnEventGroup, TimedOutWaitReturnsTheBitsOfThatMoment) {
    static KrnEventGroup group;
    static uint32_t returned = 0;
    static KrnTick elapsed = 0;
    run_ok(
        [] {
            krn_event_group_create_static(&group);
            spawn("setter", 2, [] {
                krn_delay(2);
                krn_event_group_set_bits(&group, 0x40);
            });
            krn_delay(1);
            const KrnTick start = krn_get_tick_count();
            returned = krn_event_group_wait_bits(&group, 0x1, true, false, 5);
            elapsed = krn_get_tick_count() - start;
        },
        5);
    EXPECT_EQ(returned, 0x40u);
    EXPECT_EQ(elapsed, 5u);
}

TEST(KrnEventGroup, InterruptSideSetAndClearAreDeferredInOrder) {
    // With the timer service task at its default (top) priority the deferred work is done as
    // soon as the handler returns.
    static KrnEventGroup group;
    static std::vector<uint32_t> bits_after;
    static std::vector<bool> accepted;
    static bool woken_seen = false;
    static Trace events;
    run_ok(
        [] {
            krn_event_group_create_static(&group);
            krn_event_group_set_bits(&group, 0x1);
            on_irq(0, [] {
                bool woken = false;
                // A clear and a later set of the same bit: the set wins; and the reverse.
                accepted.push_back(krn_event_group_clear_bits_from_isr(&group, 0x1, &woken));
                accepted.push_back(krn_event_group_set_bits_from_isr(&group, 0x1, &woken));
                accepted.push_back(krn_event_group_set_bits_from_isr(&group, 0x2, &woken));
                accepted.push_back(krn_event_group_clear_bits_from_isr(&group, 0x2, &woken));
                accepted.push_back(krn_event_group_set_bits_from_isr(&group, 0x4, &woken));
                woken_seen = woken;
                krn_yield_from_isr(woken);
            });
            spawn("waiter", 8, [] {
                const uint32_t bits =
                    krn_event_group_wait_bits(&group, 0x4, true, false, KRN_WAIT_FOREVER);
                mark("waiter " + std::to_string(bits & 0x7));
            });
            raise_now(0);
            mark("task");
            bits_after.push_back(krn_event_group_get_bits(&group));
            events = trace();
        },
        5);
    EXPECT_EQ(accepted, (std::vector<bool>(5, true)));
    EXPECT_TRUE(woken_seen);  // the timer service task outranks the interrupted task
    EXPECT_EQ(events, (Trace{"waiter 5", "task"}));
    EXPECT_EQ(bits_after, (std::vector<uint32_t>{0x1}));
}

TEST(KrnEventGroup, DeferredClearStaysOrderedWithLaterSetBelowTheCaller) {
    // The timer service task runs below the interrupted task: nothing changes until the task
    // blocks, and then the requests are applied in the order they were made.
    static KrnEventGroup group;
    static std::vector<uint32_t> bits;
    static bool woken_seen = true;
    KrnHooks hooks{};
    hooks.timer_task_priority = 2;
    const simcore::TaskRun run = run_with_hooks(
        hooks,
        [] {
            krn_event_group_create_static(&group);
            krn_event_group_set_bits(&group, 0x1 | 0x8);
            on_irq(0, [] {
                bool woken = false;
                krn_event_group_clear_bits_from_isr(&group, 0x1, &woken);
                krn_event_group_set_bits_from_isr(&group, 0x1, &woken);
                krn_event_group_set_bits_from_isr(&group, 0x2, &woken);
                krn_event_group_clear_bits_from_isr(&group, 0x2 | 0x8, &woken);
                woken_seen = woken;
                krn_yield_from_isr(woken);
            });
            raise_now(0);
            bits.push_back(krn_event_group_get_bits(&group));  // not applied yet
            krn_delay(1);
            bits.push_back(krn_event_group_get_bits(&group));
            // Another clear and a later set of a different bit, from a second interrupt.
            on_irq(0, [] {
                bool woken = false;
                krn_event_group_clear_bits_from_isr(&group, 0x10, &woken);
                krn_event_group_set_bits_from_isr(&group, 0x10, &woken);
            });
            raise_now(0);
            krn_delay(1);
            bits.push_back(krn_event_group_get_bits(&group));
        },
        5);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(woken_seen);
    EXPECT_EQ(bits, (std::vector<uint32_t>{0x9, 0x1, 0x11}));
}
