// Behaviour every blocking call shares: time-outs of 0 and of N ticks, and the order in which
// waiters are woken (priority, then arrival).
#include <gtest/gtest.h>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

namespace {

// Runs blocking kernel calls under controlled conditions and checks what they return, how long
// they take and whom they wake. The first test puts each object in a state where the call cannot
// succeed, tries it with three waits and stores an Outcome for each. The second parks four tasks
// on one object at a time, releases them and stores the trace of their names. The bodies given to
// run_ok capture nothing, so they share data with the test through statics, and the collected
// results are checked after run_ok returns.
struct Objects {
    KrnQueue empty_queue, full_queue;
    uint8_t empty_storage[2 * sizeof(int)], full_storage[sizeof(int)];
    KrnSemaphore binary, counting, mutex, recursive;
    KrnEventGroup group;
    KrnStreamBuffer empty_stream, full_stream;
    uint8_t empty_stream_storage[5], full_stream_storage[3];
};
Objects o;

// Wraps calls with different results, such as a bool, a byte count or event bits, into one yes or
// no, so that a single loop can time them all.
struct TimeoutCase {
    const char* name;
    std::function<bool(KrnTick)> attempt;  // true: it succeeded
};

struct Outcome {
    std::string name;
    KrnTick wait;
    bool succeeded;
    KrnTick elapsed;
};

}  // namespace

TEST(KrnBlocking, FailedWaitsReturnAtOnceForZeroAndAfterExactlyNTicks) {
    static std::vector<Outcome> outcomes;
    static size_t case_count = 0;
    run_ok(
        [] {
            krn_queue_create_static(2, sizeof(int), o.empty_storage, &o.empty_queue);
            krn_queue_create_static(1, sizeof(int), o.full_storage, &o.full_queue);
            const int item = 1;
            // Fills the only slot, so both send cases on this queue find no room.
            EXPECT_TRUE(krn_queue_send(&o.full_queue, &item, 0));
            krn_semaphore_create_binary_static(&o.binary);
            krn_semaphore_create_counting_static(3, 0, &o.counting);
            krn_mutex_create_static(&o.mutex);
            krn_mutex_create_recursive_static(&o.recursive);
            krn_event_group_create_static(&o.group);
            krn_stream_buffer_create_static(4, 1, o.empty_stream_storage, &o.empty_stream);
            krn_stream_buffer_create_static(2, 1, o.full_stream_storage, &o.full_stream);
            // Fills both bytes of the stream, which leaves no room for the single byte sent in the
            // full-stream case.
            EXPECT_EQ(krn_stream_buffer_send(&o.full_stream, "ab", 2, 0), 2u);
            // Another task holds both mutexes for the whole test.
            spawn("holder", 8, [] {
                EXPECT_TRUE(krn_semaphore_take(&o.mutex, 0));
                EXPECT_TRUE(krn_semaphore_take_recursive(&o.recursive, 0));
                krn_task_suspend(nullptr);
            });
            // Each attempt must leave its object as it found it, since it runs three times in a
            // row on the same object.
            const std::vector<TimeoutCase> cases = {
                {"queue receive, empty",
                 [](KrnTick w) {
                     int v;
                     return krn_queue_receive(&o.empty_queue, &v, w);
                 }},
                {"queue peek, empty",
                 [](KrnTick w) {
                     int v;
                     return krn_queue_peek(&o.empty_queue, &v, w);
                 }},
                {"queue send, full",
                 [](KrnTick w) {
                     const int v = 2;
                     return krn_queue_send(&o.full_queue, &v, w);
                 }},
                {"queue send front, full",
                 [](KrnTick w) {
                     const int v = 2;
                     return krn_queue_send_front(&o.full_queue, &v, w);
                 }},
                {"binary semaphore take", [](KrnTick w) { return krn_semaphore_take(&o.binary, w); }},
                {"counting semaphore take",
                 [](KrnTick w) { return krn_semaphore_take(&o.counting, w); }},
                {"mutex take, held", [](KrnTick w) { return krn_semaphore_take(&o.mutex, w); }},
                {"recursive mutex take, held",
                 [](KrnTick w) { return krn_semaphore_take_recursive(&o.recursive, w); }},
                {"event group wait any",
                 [](KrnTick w) {
                     return krn_event_group_wait_bits(&o.group, 0x3, true, false, w) != 0;
                 }},
                {"event group wait all",
                 [](KrnTick w) {
                     // Sets one of the two awaited bits, so the call fails only if it really
                     // insists on both.
                     krn_event_group_set_bits(&o.group, 0x1);
                     const uint32_t bits = krn_event_group_wait_bits(&o.group, 0x3, true, true, w);
                     // Takes the bit back so that the group is empty again for whatever uses it
                     // next.
                     krn_event_group_clear_bits(&o.group, 0x1);
                     // The result can be non-zero after a time-out because bit 0x1 is set, so a
                     // test against 0 would count as success. 0x1 & 0x3 gives 0x1, which is not
                     // 0x3, hence false.
                     return (bits & 0x3u) == 0x3u;
                 }},
                {"stream receive, empty",
                 [](KrnTick w) {
                     char buf[4];
                     return krn_stream_buffer_receive(&o.empty_stream, buf, 4, w) != 0;
                 }},
                {"stream send, full",
                 [](KrnTick w) { return krn_stream_buffer_send(&o.full_stream, "c", 1, w) != 0; }},
                {"notify wait",
                 [](KrnTick w) { return krn_task_notify_wait(1, 0, 0, nullptr, w); }},
                {"notify take", [](KrnTick w) { return krn_task_notify_take(2, true, w) != 0; }},
            };
            case_count = cases.size();
            for (const TimeoutCase& c : cases) {
                for (KrnTick wait : {0u, 1u, 7u}) {
                    // Starts the measurement just after a tick. Otherwise a tick could fall
                    // between reading start and entering the call, and the elapsed count would
                    // come out one too high.
                    krn_delay(1);
                    const KrnTick start = krn_get_tick_count();
                    const bool ok = c.attempt(wait);
                    // With wait 7 and a start at tick 12, a correct call returns at tick 19 and
                    // stores 7; with wait 0 it must return within the same tick and store 0.
                    outcomes.push_back({c.name, wait, ok, krn_get_tick_count() - start});
                }
            }
        },
        5);
    // The loop below would pass on an empty list, so this proves that the body got through all 14
    // cases with 3 waits each, 42 outcomes.
    EXPECT_EQ(outcomes.size(), case_count * 3);
    for (const Outcome& out : outcomes) {
        EXPECT_FALSE(out.succeeded) << out.name << ", wait " << out.wait;
        EXPECT_EQ(out.elapsed, out.wait) << out.name << ", wait " << out.wait;
    }
}

TEST(KrnBlocking, WaitersWakeByPriorityThenArrival) {
    // Waiters block in the order W1 (5), W2 (7), W3 (7), W4 (6); each release wakes one (or,
    // for event bits, all at once) and they run: W2, W3, W4, W1.
    struct OrderCase {
        const char* name;
        std::function<void()> wait;     // in each waiter
        std::function<void()> release;  // in main, once per waiter (or once for all)
        bool release_once;
    };
    static std::vector<std::pair<std::string, Trace>> results;
    static std::vector<OrderCase> cases;
    // Waiters reach their case through this pointer. It moves on only after main has tried to
    // collect four finished signals, so tasks of one round do not pick up the next case.
    static const OrderCase* current = nullptr;
    static KrnQueue queue, full_queue;
    static uint8_t queue_storage[4 * sizeof(int)], full_storage[sizeof(int)];
    static KrnSemaphore sem, mutex;
    static KrnEventGroup group;
    static KrnSemaphore finished;
    run_ok(
        [] {
            krn_queue_create_static(4, sizeof(int), queue_storage, &queue);
            krn_queue_create_static(1, sizeof(int), full_storage, &full_queue);
            // Room for four gives, so the four releases fit even if no waiter has run in between.
            krn_semaphore_create_counting_static(4, 0, &sem);
            krn_mutex_create_static(&mutex);
            krn_event_group_create_static(&group);
            krn_semaphore_create_counting_static(4, 0, &finished);
            cases = {
                {"queue receive",
                 [] {
                     int v;
                     EXPECT_TRUE(krn_queue_receive(&queue, &v, KRN_WAIT_FOREVER));
                 },
                 [] {
                     const int v = 0;
                     EXPECT_TRUE(krn_queue_send(&queue, &v, 0));
                 },
                 false},
                {"queue send on full",
                 [] {
                     const int v = 0;
                     EXPECT_TRUE(krn_queue_send(&full_queue, &v, KRN_WAIT_FOREVER));
                 },
                 [] {
                     int v;
                     // Each receive frees the only slot and a blocked sender's item fills it
                     // again, which is why the next receive finds an item without waiting.
                     EXPECT_TRUE(krn_queue_receive(&full_queue, &v, 0));
                 },
                 false},
                {"semaphore take", [] { EXPECT_TRUE(krn_semaphore_take(&sem, KRN_WAIT_FOREVER)); },
                 [] { EXPECT_TRUE(krn_semaphore_give(&sem)); }, false},
                {"mutex take",
                 [] {
                     EXPECT_TRUE(krn_semaphore_take(&mutex, KRN_WAIT_FOREVER));
                     // Marked while the mutex is held, so the trace shows the order of ownership.
                     // Each waiter then gives the mutex on to the next, and one release by main is
                     // enough for all four.
                     mark(krn_task_get_name(nullptr));
                     EXPECT_TRUE(krn_semaphore_give(&mutex));
                 },
                 [] { EXPECT_TRUE(krn_semaphore_give(&mutex)); }, true},
                {"event bits",
                 [] {
                     // Leaves the bit set on return, so a single set satisfies all four waiters.
                     EXPECT_NE(krn_event_group_wait_bits(&group, 0x1, false, false,
                                                         KRN_WAIT_FOREVER),
                               0u);
                 },
                 [] { krn_event_group_set_bits(&group, 0x1); }, true},
            };
            static const std::pair<const char*, uint32_t> waiters[] = {
                {"W1", 5}, {"W2", 7}, {"W3", 7}, {"W4", 6}};
            for (const OrderCase& c : cases) {
                current = &c;
                clear_trace();
                const int item = 0;
                // The queue is still full from the previous round, so without the reset the send
                // below would fail.
                krn_queue_reset(&full_queue);
                EXPECT_TRUE(krn_queue_send(&full_queue, &item, 0));
                krn_event_group_clear_bits(&group, 0x1);
                const bool is_mutex = std::string(c.name) == "mutex take";
                if (is_mutex) {
                    // Main has to own the mutex before the waiters arrive, or the first of them
                    // would get it at once instead of queuing.
                    EXPECT_TRUE(krn_semaphore_take(&mutex, 0));
                }
                for (const auto& [name, priority] : waiters) {
                    spawn(name, priority, [is_mutex] {
                        current->wait();
                        // In the mutex case the wait function has already marked the name, and a
                        // second mark would double the trace.
                        if (!is_mutex) {
                            mark(krn_task_get_name(nullptr));
                        }
                        // Signals after the mark, so once main has counted four of these the trace
                        // is complete.
                        krn_semaphore_give(&finished);
                    });
                    // Let it reach its wait even when main holds a mutex and so runs at an
                    // inherited priority as high as the waiter's.
                    krn_delay(1);
                }
                const int releases = c.release_once ? 1 : 4;
                for (int i = 0; i < releases; i++) {
                    c.release();
                }
                for (int i = 0; i < 4; i++) {
                    // The limit of 100 ticks turns a waiter that is never woken into a failed
                    // expectation instead of a hang.
                    EXPECT_TRUE(krn_semaphore_take(&finished, 100));
                }
                results.emplace_back(c.name, trace());
            }
        },
        3);
    // Guards the loop below, which would pass without checking anything if no results had been
    // stored.
    EXPECT_EQ(results.size(), 5u);
    for (const auto& [name, events] : results) {
        EXPECT_EQ(events, (Trace{"W2", "W3", "W4", "W1"})) << name;
    }
}
