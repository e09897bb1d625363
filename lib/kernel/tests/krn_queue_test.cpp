// Queues and semaphores: ordering, counts, peeking, overwriting, reset and interrupt-side calls.
#include <gtest/gtest.h>

#include <cstring>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

// Checks the queue and semaphore calls by what they return and by the counts they leave behind.
// Each test passes its body to run_ok, which runs it on the kernel, and keeps the results in
// static variables, which lambdas without captures can reach and which are compared after run_ok
// returns. Tests of blocking spawn a helper at priority 8 above a body at 5, so the helper runs up
// to its wait inside spawn. Interrupt tests install a handler with on_irq, then raise its line
// from the body. Where a refusal is expected, the wait is 0, so the call returns at once.
TEST(KrnQueue, FifoFrontAndCountsAcrossWrapAround) {
    static KrnQueue q;
    static uint8_t storage[3 * sizeof(int)];
    static std::vector<int> received;
    static std::vector<uint32_t> counts;
    run_ok([] {
        krn_queue_create_static(3, sizeof(int), storage, &q);
        counts.push_back(krn_queue_messages_waiting(&q));
        counts.push_back(krn_queue_spaces_available(&q));
        const int one = 1, two = 2, zero = 0, nine = 9;
        EXPECT_TRUE(krn_queue_send(&q, &one, 0));
        EXPECT_TRUE(krn_queue_send(&q, &two, 0));
        // Going in front of 1 and 2, the 0 fills the third slot. The queue now reports 3 waiting
        // and 0 free, and must hand out 0, 1, 2.
        EXPECT_TRUE(krn_queue_send_front(&q, &zero, 0));
        counts.push_back(krn_queue_messages_waiting(&q));
        counts.push_back(krn_queue_spaces_available(&q));
        // The refused 9 must leave no mark: it would show up in the received list, which is
        // compared exactly.
        EXPECT_FALSE(krn_queue_send(&q, &nine, 0));
        EXPECT_FALSE(krn_queue_send_front(&q, &nine, 0));
        int v;
        while (krn_queue_receive(&q, &v, 0)) {
            received.push_back(v);
        }
        // Many rounds move the read and write positions around the ring.
        int next_in = 100, next_out = 100;
        bool in_order = true;
        for (int round = 0; round < 20; round++) {
            // A round sends 1, 2 or 3 items into an empty queue of three slots, so these sends
            // must succeed. The changing batch size makes later rounds start at different slots.
            for (int i = 0; i < 1 + round % 3; i++) {
                EXPECT_TRUE(krn_queue_send(&q, &next_in, 0));
                next_in++;
            }
            // This holds in rounds 3, 7, 11, 15 and 19. Round 11 has sent 3 items (1 + 11 % 3), so
            // the front send is refused there; the others have sent 1 or 2 and leave room.
            if (round % 4 == 3) {
                const int front = -round;
                krn_queue_send_front(&q, &front, 0);  // may be full: then refused
                // Front items are negative and the counted ones start at 100, so a peek tells
                // whether the front send got in. It is taken out again before the drain, which
                // expects just the counted sequence.
                if (krn_queue_peek(&q, &v, 0) && v == front) {
                    krn_queue_receive(&q, &v, 0);
                }
            }
            while (krn_queue_receive(&q, &v, 0)) {
                // After a first mismatch the short circuit also stops next_out from advancing.
                in_order = in_order && v == next_out++;
            }
        }
        EXPECT_TRUE(in_order);
        // The 20 rounds send 39 items, so both counters end at 139. A lost item would leave
        // next_out behind even if the rest came in order.
        EXPECT_EQ(next_out, next_in);
    });
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 3, 3, 0}));
}

TEST(KrnQueue, ItemsAreCopiedWhole) {
    struct Item {
        char text[13];
        uint16_t n;
        double x;
    };
    static KrnQueue q;
    static uint8_t storage[2 * sizeof(Item)];
    static Item out{};
    run_ok([] {
        krn_queue_create_static(2, sizeof(Item), storage, &q);
        Item in{};
        // Twelve characters and the terminator fill all 13 bytes of text, so a copy cut short
        // inside the array would show in the string comparison.
        std::strcpy(in.text, "twelve chars");
        in.n = 0xBEEF;
        in.x = 2.5;
        EXPECT_TRUE(krn_queue_send(&q, &in, 0));
        std::memset(&in, 0, sizeof(in));  // the queue holds a copy
        EXPECT_TRUE(krn_queue_receive(&q, &out, 0));
    });
    EXPECT_STREQ(out.text, "twelve chars");
    EXPECT_EQ(out.n, 0xBEEF);
    EXPECT_EQ(out.x, 2.5);
}

TEST(KrnQueue, PeekLeavesTheItemAndABlockedPeekerWakesOnSend) {
    static KrnQueue q;
    static uint8_t storage[2 * sizeof(int)];
    static int peeked = 0, received = 0;
    static uint32_t waiting_after_peek = 0;
    run_ok(
        [] {
            krn_queue_create_static(2, sizeof(int), storage, &q);
            // Being higher than the body, the peeker runs at once and blocks on the empty queue
            // before the send below.
            spawn("peeker", 8, [] {
                EXPECT_TRUE(krn_queue_peek(&q, &peeked, KRN_WAIT_FOREVER));
                // This runs as soon as the send wakes the peeker, before the body receives. The
                // count is therefore still 1 unless the peek removed the item.
                waiting_after_peek = krn_queue_messages_waiting(&q);
            });
            const int v = 33;
            EXPECT_TRUE(krn_queue_send(&q, &v, 0));
            EXPECT_TRUE(krn_queue_receive(&q, &received, 0));
        },
        5);
    EXPECT_EQ(peeked, 33);
    EXPECT_EQ(waiting_after_peek, 1u);
    EXPECT_EQ(received, 33);
}

TEST(KrnQueue, OverwriteKeepsOnlyTheLatestItem) {
    static KrnQueue q;
    static uint8_t storage[sizeof(int)];
    static std::vector<uint32_t> counts;
    static int last = 0;
    run_ok([] {
        krn_queue_create_static(1, sizeof(int), storage, &q);
        for (int v : {1, 2, 3}) {
            // The first call finds the queue empty and the next two find it full. All three
            // succeed and the count stays at 1, where a plain send would be refused.
            EXPECT_TRUE(krn_queue_overwrite(&q, &v));
            counts.push_back(krn_queue_messages_waiting(&q));
        }
        EXPECT_TRUE(krn_queue_receive(&q, &last, 0));
        counts.push_back(krn_queue_messages_waiting(&q));
    });
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 1, 1, 0}));
    EXPECT_EQ(last, 3);
}

TEST(KrnQueue, ResetEmptiesTheQueueAndWakesBlockedSenders) {
    static KrnQueue q;
    static uint8_t storage[sizeof(int)];
    static Trace events;
    static int got = 0;
    run_ok(
        [] {
            krn_queue_create_static(1, sizeof(int), storage, &q);
            const int old = 1;
            EXPECT_TRUE(krn_queue_send(&q, &old, 0));
            // The single slot is taken, so this higher task blocks in its send for up to 50 ticks.
            spawn("sender", 8, [] {
                const int v = 4;
                mark(krn_queue_send(&q, &v, 50) ? "sent" : "timed out");
            });
            mark("reset");
            // The reset drops the old 1 and wakes the sender, which stores its 4 and marks "sent"
            // before this call returns. That is why the queue holds one item straight after being
            // emptied.
            krn_queue_reset(&q);
            EXPECT_EQ(krn_queue_messages_waiting(&q), 1u);  // the woken sender's item
            EXPECT_TRUE(krn_queue_receive(&q, &got, 0));
            events = trace();
        },
        5);
    EXPECT_EQ(events, (Trace{"reset", "sent"}));
    EXPECT_EQ(got, 4);
}

TEST(KrnQueue, InterruptSideCallsOnFullAndEmptyQueues) {
    static KrnQueue q;
    static uint8_t storage[sizeof(int)];
    static std::vector<bool> results;
    static bool woken_any = false;
    static int received = 0;
    run_ok([] {
        krn_queue_create_static(1, sizeof(int), storage, &q);
        on_irq(0, [] {
            bool woken = false;
            int v = 0;
            results.push_back(krn_queue_receive_from_isr(&q, &v, &woken));  // empty
            const int five = 5, six = 6;
            results.push_back(krn_queue_send_from_isr(&q, &five, &woken));
            results.push_back(krn_queue_send_from_isr(&q, &six, &woken));        // full
            results.push_back(krn_queue_send_front_from_isr(&q, &six, &woken));  // full
            results.push_back(krn_queue_messages_waiting(&q) == 1);
            results.push_back(krn_queue_spaces_available(&q) == 0);
            woken_any = woken;  // nobody waits: no switch asked for
        });
        raise_now(0);
        // Receiving 5 shows that neither refused 6 replaced it or got in front of it.
        EXPECT_TRUE(krn_queue_receive(&q, &received, 0));
    });
    EXPECT_EQ(results, (std::vector<bool>{false, true, false, false, true, true}));
    EXPECT_FALSE(woken_any);
    EXPECT_EQ(received, 5);
}

TEST(KrnSemaphore, BinaryAndCountingLimits) {
    static KrnSemaphore binary, counting, initially_full;
    static std::vector<bool> binary_ops, counting_ops;
    static std::vector<uint32_t> counts;
    run_ok([] {
        krn_semaphore_create_binary_static(&binary);
        counts.push_back(krn_semaphore_get_count(&binary));  // created empty
        binary_ops.push_back(krn_semaphore_take(&binary, 0));
        binary_ops.push_back(krn_semaphore_give(&binary));
        // A binary semaphore holds at most one, so the second give in a row is refused and the
        // count stays at 1.
        binary_ops.push_back(krn_semaphore_give(&binary));  // already given
        counts.push_back(krn_semaphore_get_count(&binary));
        binary_ops.push_back(krn_semaphore_take(&binary, 0));
        binary_ops.push_back(krn_semaphore_take(&binary, 0));

        // With a maximum of 3 and a start of 1, the three gives below go 2, 3, refused.
        krn_semaphore_create_counting_static(3, 1, &counting);
        counts.push_back(krn_semaphore_get_count(&counting));
        for (int i = 0; i < 3; i++) {
            counting_ops.push_back(krn_semaphore_give(&counting));
        }
        counts.push_back(krn_semaphore_get_count(&counting));
        // Four takes against a count of 3: the last one fails and the count ends at 0.
        for (int i = 0; i < 4; i++) {
            counting_ops.push_back(krn_semaphore_take(&counting, 0));
        }
        counts.push_back(krn_semaphore_get_count(&counting));

        krn_semaphore_create_counting_static(2, 2, &initially_full);
        counts.push_back(krn_semaphore_get_count(&initially_full));
    });
    EXPECT_EQ(binary_ops, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(counting_ops, (std::vector<bool>{true, true, false, true, true, true, false}));
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 1, 1, 3, 0, 2}));
}

TEST(KrnSemaphore, InterruptSideGiveAndTake) {
    static KrnSemaphore sem;
    static std::vector<bool> results;
    // Starts at a count the semaphore cannot reach, so a missing read would fail the check.
    static uint32_t count_after = 99;
    run_ok([] {
        krn_semaphore_create_counting_static(2, 0, &sem);
        on_irq(0, [] {
            bool woken = false;
            results.push_back(krn_semaphore_take_from_isr(&sem, &woken));  // empty
            results.push_back(krn_semaphore_give_from_isr(&sem, &woken));
            results.push_back(krn_semaphore_give_from_isr(&sem, &woken));
            results.push_back(krn_semaphore_give_from_isr(&sem, &woken));  // at its maximum
            results.push_back(krn_semaphore_take_from_isr(&sem, &woken));
            // No task waits on the semaphore, so neither give has anyone to wake and the flag
            // stays false.
            results.push_back(woken);
        });
        raise_now(0);
        count_after = krn_semaphore_get_count(&sem);
    });
    EXPECT_EQ(results, (std::vector<bool>{false, true, true, false, true, false}));
    // Two accepted gives less one take leave 1; the refused third give adds nothing.
    EXPECT_EQ(count_after, 1u);
}
