// Stream buffers: byte order across the ring, partial writes, the reader's trigger level and the
// writer's wait for room.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

// The body fills an 8-byte buffer, drains it in two reads, then pushes random chunks through the
// same ring. The storage array is one byte longer than the capacity given to create (9 for 8), a
// ratio that each test here keeps, so change both numbers together.
TEST(KrnStreamBuffer, BytesKeepTheirOrderAndWritesStopWhenFull) {
    static KrnStreamBuffer sb;
    static uint8_t storage[9];
    // Results are static so that captureless lambdas can reach them and so that they outlive the
    // test body. Booleans are stored as 0 or 1 beside the byte counts, in call order, so a new
    // push_back needs its value at the same place in the expected list.
    static std::vector<size_t> sizes;
    static std::string first, rest;
    static bool ring_ok = false;
    static uint32_t seed = 0;
    run_ok([] {
        krn_stream_buffer_create_static(8, 1, storage, &sb);
        sizes.push_back(krn_stream_buffer_spaces_available(&sb));
        sizes.push_back(krn_stream_buffer_is_empty(&sb));
        sizes.push_back(krn_stream_buffer_send(&sb, "hello", 5, 0));
        sizes.push_back(krn_stream_buffer_send(&sb, "world", 5, 0));  // only 3 fit
        sizes.push_back(krn_stream_buffer_is_full(&sb));
        sizes.push_back(krn_stream_buffer_bytes_available(&sb));
        char buf[16] = {};
        sizes.push_back(krn_stream_buffer_receive(&sb, buf, 4, 0));
        first.assign(buf, 4);
        // Asks for 16 bytes but only 4 of the 8 are left, the last letter of the first write and
        // the three accepted from the second: "o" + "wor".
        sizes.push_back(krn_stream_buffer_receive(&sb, buf, sizeof(buf), 0));
        rest.assign(buf, 4);
        sizes.push_back(krn_stream_buffer_is_empty(&sb));
        // Seeded random chunk sizes over many laps of the ring.
        seed = 12345;
        std::mt19937 rng(seed);
        uint8_t next_in = 0, next_out = 0;
        ring_ok = true;
        for (int i = 0; i < 500; i++) {
            uint8_t chunk[8];
            // Lengths run from 0 to 8, so empty chunks and chunks of the full capacity both occur.
            const size_t n = rng() % 9;
            for (size_t j = 0; j < n; j++) {
                chunk[j] = static_cast<uint8_t>(next_in + j);
            }
            const size_t sent = krn_stream_buffer_send(&sb, chunk, n, 0);
            // Advances only by what was accepted, so refused values are generated again in the
            // next chunk and the stream stays gapless. With next_in at 250, n of 8 and 5 accepted,
            // the next chunk starts at 255 and goes on with 0.
            next_in = static_cast<uint8_t>(next_in + sent);
            uint8_t out[8];
            const size_t got = krn_stream_buffer_receive(&sb, out, rng() % 9, 0);
            for (size_t j = 0; j < got; j++) {
                // One wrong byte makes the result false for good: the && then skips the comparison
                // and also the increment of next_out, which no longer matters. Both counters are 8
                // bits wide and wrap together.
                ring_ok = ring_ok && out[j] == next_out++;
            }
        }
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 1, 5, 3, 1, 8, 4, 4, 1}));
    EXPECT_EQ(first, "hell");
    EXPECT_EQ(rest, "owor");
    EXPECT_TRUE(ring_ok) << "seed " << seed;
}

// Each case runs the body as the reader at priority 5 and a fresh writer at priority 3, and
// records the tick and the byte count with which the receive came back.
TEST(KrnStreamBuffer, ReaderWakesAtTheTriggerLevelOrAtTimeOut) {
    // The reader waits on an empty buffer while a lower-priority writer sends chunks at given
    // ticks; it must return when the trigger level is reached or, below it, at the time-out.
    struct Send {
        // Counted from zero_tick(). Entries must be in rising order, because the writer sleeps for
        // the difference between this tick and the present one.
        KrnTick at;
        size_t bytes;
    };
    struct Case {
        const char* name;
        uint32_t trigger;
        std::vector<Send> sends;
        KrnTick wait;
        KrnTick returns_at;
        size_t returns_bytes;
    };
    // In the first case 1 + 1 bytes stay below level 4, so the reader gets 2 bytes at its
    // time-out, tick 20. In the third, 6 bytes arrive at once and all 6 are returned, not just the
    // 4 of the level.
    static const std::vector<Case> cases = {
        {"below the level until time-out", 4, {{2, 1}, {5, 1}}, 20, 20, 2},
        {"level reached by the second chunk", 4, {{2, 2}, {5, 2}}, 20, 5, 4},
        {"one chunk above the level", 4, {{2, 6}}, 20, 2, 6},
        {"nothing arrives", 4, {}, 6, 6, 0},
        {"level one wakes on the first byte", 1, {{3, 1}, {4, 1}}, 20, 3, 1},
        {"arrives just before the time-out", 3, {{2, 1}, {7, 2}}, 8, 7, 3},
    };
    static KrnStreamBuffer sb;
    static uint8_t storage[17];
    // The writer finds its sends through this pointer, so it must not move to the next case while
    // a writer is still running.
    static const Case* current = nullptr;
    static std::vector<std::pair<KrnTick, size_t>> observed;
    run_ok(
        [] {
            for (const Case& c : cases) {
                current = &c;
                // Creating the buffer again on the same storage starts each case empty. The case
                // with level one leaves its second byte unread, which would otherwise leak into
                // the next case.
                krn_stream_buffer_create_static(16, c.trigger, storage, &sb);
                // Waking from a one-tick delay puts the body just after a tick, so that the setup
                // and the first wait fall within tick 0.
                krn_delay(1);
                zero_tick();
                spawn("writer", 3, [] {
                    for (const Send& s : current->sends) {
                        // Turns an absolute tick into a delay: for sends at 2 and 5 the writer
                        // sleeps 2 ticks, then 3.
                        krn_delay(s.at - rel_tick());
                        const std::string data(s.bytes, 'x');
                        EXPECT_EQ(krn_stream_buffer_send(&sb, data.data(), s.bytes, 0), s.bytes);
                    }
                });
                char buf[16];
                const size_t got = krn_stream_buffer_receive(&sb, buf, sizeof(buf), c.wait);
                observed.emplace_back(rel_tick(), got);
                // The latest send is at tick 7, so 25 more ticks are enough for the writer to end
                // before the buffer and `current` are reused.
                krn_delay(25);  // the writer finishes
            }
        },
        5);
    // Stops here if the run ended early, since the loop below indexes `observed` by case number.
    ASSERT_EQ(observed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(observed[i].first, cases[i].returns_at) << cases[i].name;
        EXPECT_EQ(observed[i].second, cases[i].returns_bytes) << cases[i].name;
    }
}

TEST(KrnStreamBuffer, DataAlreadyThereIsReturnedAtOnceEvenBelowTheLevel) {
    static KrnStreamBuffer sb;
    static uint8_t storage[9];
    static size_t got = 0;
    // Starts at a value that fails the check, so a body that never gets to the measurement cannot
    // pass as an immediate return.
    static KrnTick elapsed = 99;
    run_ok([] {
        krn_stream_buffer_create_static(8, 4, storage, &sb);
        EXPECT_EQ(krn_stream_buffer_send(&sb, "ab", 2, 0), 2u);
        const KrnTick start = krn_get_tick_count();
        char buf[8];
        got = krn_stream_buffer_receive(&sb, buf, sizeof(buf), 20);
        elapsed = krn_get_tick_count() - start;
    });
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(elapsed, 0u);
}

// The body is the writer at priority 5 and the reader runs at 3, so the reader only gets the core
// while the writer is blocked or delayed.
TEST(KrnStreamBuffer, WriterWaitsForRoomForTheWholeChunk) {
    static KrnStreamBuffer sb;
    static uint8_t storage[5];
    static Trace events;
    run_ok(
        [] {
            krn_stream_buffer_create_static(4, 1, storage, &sb);
            EXPECT_EQ(krn_stream_buffer_send(&sb, "abcd", 4, 0), 4u);
            krn_delay(1);
            zero_tick();
            spawn("reader", 3, [] {
                char buf[4];
                krn_delay(2);
                EXPECT_EQ(krn_stream_buffer_receive(&sb, buf, 1, 0), 1u);  // room for 1 of 3
                mark_at("read 1");
                krn_delay(2);
                // Frees 2 bytes on top of the 1 freed earlier, which makes the 3 the writer needs.
                // The writer preempts inside this call, so its mark comes before "read 2".
                EXPECT_EQ(krn_stream_buffer_receive(&sb, buf, 2, 0), 2u);  // room for 3
                mark_at("read 2");
            });
            const size_t sent = krn_stream_buffer_send(&sb, "xyz", 3, 10);
            mark_at("sent " + std::to_string(sent));
            char buf[8] = {};
            EXPECT_EQ(krn_stream_buffer_receive(&sb, buf, sizeof(buf), 0), 4u);
            EXPECT_EQ(std::string(buf, 4), "dxyz");
            // A chunk larger than the whole buffer fills it once it is empty.
            EXPECT_EQ(krn_stream_buffer_send(&sb, "123456", 6, 0), 4u);
            // The reader still has to record "read 2", and it does so at tick 4 as soon as the
            // body sleeps. The trace must be copied after that.
            krn_delay(1);  // the reader finishes
            events = trace();
        },
        5);
    // Room for one byte is not enough: the writer keeps waiting. Room for three wakes it at
    // once, ahead of the lower-priority reader.
    EXPECT_EQ(events, (Trace{"read 1@2", "sent 3@4", "read 2@4"}));
}

TEST(KrnStreamBuffer, ResetIsRefusedWhileATaskWaitsAndTriggerLevelIsBounded) {
    static KrnStreamBuffer sb;
    static uint8_t storage[9];
    static std::vector<bool> results;
    run_ok(
        [] {
            krn_stream_buffer_create_static(8, 1, storage, &sb);
            // At priority 8 the reader preempts the body and is already blocked in its receive
            // when spawn returns.
            spawn("reader", 8, [] {
                char buf[8];
                EXPECT_EQ(krn_stream_buffer_receive(&sb, buf, sizeof(buf), KRN_WAIT_FOREVER), 1u);
            });
            results.push_back(krn_stream_buffer_reset(&sb));  // the reader waits
            // Wakes the reader, which takes the byte and ends before the send returns. The next
            // send then leaves two bytes that the reset has to discard.
            EXPECT_EQ(krn_stream_buffer_send(&sb, "q", 1, 0), 1u);
            EXPECT_EQ(krn_stream_buffer_send(&sb, "rs", 2, 0), 2u);
            results.push_back(krn_stream_buffer_reset(&sb));
            results.push_back(krn_stream_buffer_is_empty(&sb));
            // The level may equal the capacity of 8 but not exceed it, and 0 is accepted too.
            results.push_back(krn_stream_buffer_set_trigger_level(&sb, 8));
            results.push_back(krn_stream_buffer_set_trigger_level(&sb, 9));
            results.push_back(krn_stream_buffer_set_trigger_level(&sb, 0));
        },
        5);
    EXPECT_EQ(results, (std::vector<bool>{false, true, true, true, false, true}));
}

// Blocked readers and writers wait on the buffer's waiter lists like on any other object: a
// suspended reader stays suspended when data arrives, and a deleted one is simply gone.
TEST(KrnStreamBuffer, SuspendAndDeleteKeepTheirMeaningForBlockedTasks) {
    static KrnStreamBuffer sb;
    static uint8_t storage[9];
    static Trace events;
    static std::vector<int> states;
    run_ok(
        [] {
            krn_stream_buffer_create_static(8, 1, storage, &sb);
            KrnTask reader = spawn("reader", 8, [] {
                char buf[8];
                const size_t n = krn_stream_buffer_receive(&sb, buf, sizeof(buf), KRN_WAIT_FOREVER);
                mark("reader got " + std::string(buf, n));
            });
            krn_task_suspend(reader);
            EXPECT_EQ(krn_stream_buffer_send(&sb, "abc", 3, 0), 3u);
            states.push_back(krn_task_get_state(reader));
            states.push_back(static_cast<int>(krn_stream_buffer_bytes_available(&sb)));
            mark("resume");
            krn_task_resume(reader);  // outranks us: reads what arrived meanwhile

            KrnTask doomed = spawn("doomed", 8, [] {
                char buf[8];
                krn_stream_buffer_receive(&sb, buf, sizeof(buf), KRN_WAIT_FOREVER);
                mark("doomed ran");
            });
            krn_task_delete(doomed);
            EXPECT_EQ(krn_stream_buffer_send(&sb, "de", 2, 0), 2u);
            // Gives the deleted task time to run if it were still queued; its mark would then show
            // up in the trace.
            krn_delay(2);
            spawn("second", 8, [] {
                char buf[8];
                const size_t n = krn_stream_buffer_receive(&sb, buf, sizeof(buf), 5);
                mark("second got " + std::string(buf, n));
            });

            // A writer waiting for room that is deleted does not get woken by a read.
            EXPECT_EQ(krn_stream_buffer_send(&sb, "12345678", 8, 0), 8u);
            KrnTask writer = spawn("writer", 8, [] {
                krn_stream_buffer_send(&sb, "x", 1, KRN_WAIT_FOREVER);
                mark("writer ran");
            });
            krn_task_delete(writer);
            char buf[8];
            EXPECT_EQ(krn_stream_buffer_receive(&sb, buf, sizeof(buf), 0), 8u);
            // Reset is refused while a task waits, so success here shows that the deleted writer
            // has left the waiter list.
            EXPECT_TRUE(krn_stream_buffer_reset(&sb));  // nobody waits any more
            krn_delay(2);
            events = trace();
        },
        5);
    EXPECT_EQ(states, (std::vector<int>{KrnTaskSuspended, 3}));
    EXPECT_EQ(events, (Trace{"resume", "reader got abc", "second got de"}));
}
