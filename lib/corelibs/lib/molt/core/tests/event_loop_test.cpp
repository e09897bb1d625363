// The event loop: level and edge subscriptions, Once, loop timers, pending callbacks, tick,
// custom events, stopping and misuse.
#include <gtest/gtest.h>

#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/message_queue.h>
#include <molt/core/semaphore.h>
#include <molt/core/stream_buffer.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

#include "runtime_fixture.h"

using molt::testing::in_interrupt;
using molt::testing::run_crash;
using molt::testing::run_in_thread;
using molt::testing::run_ok;
using molt::testing::spawn;
using molt::testing::start_thread_runtime;

namespace {

constexpr const char* kCheckFailed = "molt_check failed";

// Runs `body` with a fresh loop in a MoltThread, then frees the loop.
void with_loop(std::function<void(MoltEventLoop*)> body) {
    // The loop has to be allocated in a MoltThread, and freeing it fails a check while a
    // subscription or an active timer remains. Each body must therefore undo its subscriptions and
    // stop its timers before it returns.
    run_ok([body = std::move(body)] {
        start_thread_runtime();
        run_in_thread([&] {
            MoltEventLoop* loop = molt_event_loop_alloc();
            body(loop);
            molt_event_loop_free(loop);
        });
    });
}

// Stops `loop` after `ticks` through a one-shot loop timer; free it after the run.
MoltEventLoopTimer* stop_after(MoltEventLoop* loop, uint32_t ticks) {
    // The loop is its own callback context. The callback runs inside molt_event_loop_run, so the
    // stop comes from the loop's own thread and the run must have been entered for the timer to
    // count at all.
    MoltEventLoopTimer* timer = molt_event_loop_timer_alloc(
        loop, [](void* context) { molt_event_loop_stop(static_cast<MoltEventLoop*>(context)); },
        MoltEventLoopTimerTypeOnce, loop);
    molt_event_loop_timer_start(timer, ticks);
    return timer;
}

// Context for read_one. Readers that share one `order` string record in it the sequence in which
// the loop called them.
struct QueueReader {
    char name;
    std::string* order;
    MoltEventLoop* loop;
    // Compared with the length of the shared string, so it counts the calls of all readers
    // together.
    size_t stop_at;
    bool drain = false;
};

void read_one(void* object, void* context) {
    auto* reader = static_cast<QueueReader*>(context);
    auto* queue = static_cast<MoltMessageQueue*>(object);
    uint8_t byte;
    do {
        // The zero timeout makes this a check too: a level subscription may call only while a
        // message is there, so the get must succeed without waiting.
        EXPECT_EQ(molt_message_queue_get(queue, &byte, 0), MoltStatusOk);
    } while (reader->drain && molt_message_queue_get_count(queue) > 0);
    *reader->order += reader->name;
    if (reader->order->size() >= reader->stop_at) {
        molt_event_loop_stop(reader->loop);
    }
}

// The queue holds eight one-byte messages, so a larger `messages` makes a put fail at once instead
// of blocking.
MoltMessageQueue* queue_with(size_t messages) {
    MoltMessageQueue* queue = molt_message_queue_alloc(8, 1);
    for (size_t i = 0; i < messages; i++) {
        const uint8_t byte = static_cast<uint8_t>(i);
        EXPECT_EQ(molt_message_queue_put(queue, &byte, 0), MoltStatusOk);
    }
    return queue;
}

TEST(EventLoop, LevelTriggeredItemsAreServedInTurnUntilDrained) {
    with_loop([](MoltEventLoop* loop) {
        std::string order;
        MoltMessageQueue* a = queue_with(3);
        MoltMessageQueue* b = queue_with(2);
        // Both readers stop the loop at 5 calls, which is 3 + 2, one for each queued message.
        QueueReader ra{'a', &order, loop, 5};
        QueueReader rb{'b', &order, loop, 5};
        // Already non-empty: called on the first pass without a new put.
        molt_event_loop_subscribe_message_queue(loop, a, MoltEventLoopEventIn, read_one, &ra);
        molt_event_loop_subscribe_message_queue(loop, b, MoltEventLoopEventIn, read_one, &rb);
        EXPECT_TRUE(molt_event_loop_is_subscribed(loop, a));
        molt_event_loop_run(loop);
        // Each call takes one message and the queue then waits behind the other one: a goes 3 to
        // 2, b 2 to 1, a 2 to 1, b 1 to 0, a 1 to 0. Serving a until it is empty would give
        // "aaabb".
        EXPECT_EQ(order, "ababa");
        // A queue may not be freed while a loop is subscribed to it, so both subscriptions go
        // first.
        molt_event_loop_unsubscribe(loop, a);
        molt_event_loop_unsubscribe(loop, b);
        EXPECT_FALSE(molt_event_loop_is_subscribed(loop, a));
        molt_message_queue_free(a);
        molt_message_queue_free(b);
    });
}

TEST(EventLoop, EdgeTriggeredItemIsCalledOncePerPut) {
    with_loop([](MoltEventLoop* loop) {
        std::string order;
        MoltMessageQueue* queue = queue_with(2);  // present before: no call for those
        QueueReader reader{'e', &order, loop, 100};
        // The callback leaves the messages in the queue on purpose. A level subscription would be
        // called again and again, while an edge one is called for a new put only.
        molt_event_loop_subscribe_message_queue(
            loop, queue,
            static_cast<MoltEventLoopEvent>(MoltEventLoopEventIn | MoltEventLoopEventFlagEdge),
            [](void*, void* context) { *static_cast<QueueReader*>(context)->order += 'e'; },
            &reader);
        bool producer_done = false;
        // The puts come about 5, 10 and 15 ticks in, well before the stop at 40, and the loop gets
        // time to run between them. The task writes to a local of this body, so it has to finish
        // before the body returns.
        spawn("Producer", 10, [queue, &producer_done] {
            for (int i = 0; i < 3; i++) {
                molt_delay_tick(5);
                const uint8_t byte = 9;
                EXPECT_EQ(molt_message_queue_put(queue, &byte, 0), MoltStatusOk);
            }
            producer_done = true;
        });
        MoltEventLoopTimer* stop = stop_after(loop, 40);
        molt_event_loop_run(loop);
        EXPECT_TRUE(producer_done);
        // Three calls for three puts: the two messages queued before the subscription add none.
        EXPECT_EQ(order, "eee");
        // 2 messages from the start plus 3 from the producer.
        EXPECT_EQ(molt_message_queue_get_count(queue), 5u);  // never drained
        molt_event_loop_timer_free(stop);
        molt_event_loop_unsubscribe(loop, queue);
        molt_message_queue_free(queue);
    });
}

TEST(EventLoop, OnceSubscriptionIsGoneInsideItsCallback) {
    with_loop([](MoltEventLoop* loop) {
        // The one token is available from the start, so the subscription is ready on the first
        // pass.
        MoltSemaphore* sem = molt_semaphore_alloc(1, 1);
        struct Seen {
            MoltEventLoop* loop;
            int calls = 0;
            // Starts as true so that a callback that never ran cannot pass for one that saw its
            // subscription gone.
            bool subscribed_inside = true;
        } seen{loop, 0, true};
        molt_event_loop_subscribe_semaphore(
            loop, sem,
            static_cast<MoltEventLoopEvent>(MoltEventLoopEventIn | MoltEventLoopEventFlagOnce),
            [](void* object, void* context) {
                auto* s = static_cast<Seen*>(context);
                s->calls++;
                s->subscribed_inside = molt_event_loop_is_subscribed(s->loop, object);
                // Not taken: a level subscription would be called again.
            },
            &seen);
        // The loop keeps running for 20 ticks after the single call, which gives a wrong second
        // call time to appear.
        MoltEventLoopTimer* stop = stop_after(loop, 20);
        molt_event_loop_run(loop);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_FALSE(seen.subscribed_inside);
        EXPECT_FALSE(molt_event_loop_is_subscribed(loop, sem));
        molt_event_loop_timer_free(stop);
        // There is no unsubscribe before this free, because the Once flag has already removed the
        // link. Unsubscribing an object that is not subscribed fails a check.
        molt_semaphore_free(sem);  // no longer linked
    });
}

TEST(EventLoop, ObjectKindsReportTheirLevels) {
    with_loop([](MoltEventLoop* loop) {
        std::string order;
        MoltStreamBuffer* stream = molt_stream_buffer_alloc(4, 1);
        MoltEventFlag* flag = molt_event_flag_alloc();
        MoltSemaphore* sem = molt_semaphore_alloc(2, 2);
        struct Ctx {
            std::string* order;
            MoltEventLoop* loop;
        } ctx{&order, loop};
        // Out of an empty stream buffer: space available at once.
        molt_event_loop_subscribe_stream_buffer(
            loop, stream,
            static_cast<MoltEventLoopEvent>(MoltEventLoopEventOut | MoltEventLoopEventFlagOnce),
            [](void*, void* c) { *static_cast<Ctx*>(c)->order += 's'; }, &ctx);
        // In of an event flag: called while any bit is set; the callback clears it.
        molt_event_loop_subscribe_event_flag(
            loop, flag, MoltEventLoopEventIn,
            [](void* object, void* c) {
                // The mask covers both bits set below (0x3). A bit left set would keep the level
                // up and bring further calls.
                molt_event_flag_clear(static_cast<MoltEventFlag*>(object), 0xFF);
                *static_cast<Ctx*>(c)->order += 'f';
            },
            &ctx);
        // Out of a full semaphore: nothing until a token is taken.
        molt_event_loop_subscribe_semaphore(
            loop, sem, MoltEventLoopEventOut,
            [](void* object, void* c) {
                *static_cast<Ctx*>(c)->order += 'm';
                // Giving the token back makes the semaphore full again, which ends its Out level
                // after one call.
                EXPECT_EQ(molt_semaphore_release(static_cast<MoltSemaphore*>(object)),
                          MoltStatusOk);
            },
            &ctx);
        molt_event_flag_set(flag, 0x3);
        // The count drops from 2 to 1, so there is room for a release and the Out subscription
        // becomes ready.
        EXPECT_EQ(molt_semaphore_acquire(sem, 0), MoltStatusOk);
        MoltEventLoopTimer* stop = stop_after(loop, 10);
        molt_event_loop_run(loop);
        // The letters follow the order in which the objects became ready: the stream buffer on
        // subscribing, the flag when its bits were set, the semaphore when a token was taken.
        EXPECT_EQ(order, "sfm");
        molt_event_loop_timer_free(stop);
        // Only the flag and the semaphore are unsubscribed; the stream buffer's Once subscription
        // ended with its call.
        molt_event_loop_unsubscribe(loop, flag);
        molt_event_loop_unsubscribe(loop, sem);
        molt_stream_buffer_free(stream);
        molt_event_flag_free(flag);
        molt_semaphore_free(sem);
    });
}

TEST(EventLoop, BitsClearedAtOnceByAWaiterDoNotNotifyIn) {
    with_loop([](MoltEventLoop* loop) {
        MoltEventFlag* flag = molt_event_flag_alloc();
        int calls = 0;
        molt_event_loop_subscribe_event_flag(
            loop, flag,
            static_cast<MoltEventLoopEvent>(MoltEventLoopEventIn | MoltEventLoopEventFlagEdge),
            [](void*, void* c) { ++*static_cast<int*>(c); }, &calls);
        bool waiter_done = false;
        // The waiter must already be blocked when the bit is set. Its priority lets it run as soon
        // as it is spawned, up to the wait.
        spawn("Waiter", 20, [flag, &waiter_done] {
            EXPECT_EQ(molt_event_flag_wait(flag, 0x1, MoltFlagWaitAny, MoltWaitForever), 0x1u);
            waiter_done = true;
        });
        // The result is 0 because the waiter has taken and cleared the bit before the set returns.
        EXPECT_EQ(molt_event_flag_set(flag, 0x1), 0u);
        EXPECT_TRUE(waiter_done);
        MoltEventLoopTimer* stop = stop_after(loop, 10);
        molt_event_loop_run(loop);
        // An edge had been posted if the set notified the loop before serving the waiter; the run
        // would then have counted a call.
        EXPECT_EQ(calls, 0);

        // Nobody waits for this bit, so it stays set, the result is 0x2 and the loop gets its
        // edge.
        EXPECT_EQ(molt_event_flag_set(flag, 0x2), 0x2u);
        // The one-shot timer has fired and can be started again for the second run.
        molt_event_loop_timer_start(stop, 10);
        molt_event_loop_run(loop);
        EXPECT_EQ(calls, 1);
        molt_event_loop_timer_free(stop);
        molt_event_loop_unsubscribe(loop, flag);
        molt_event_flag_free(flag);
    });
}

// Shared by the timers of one test. record_fire adds to `fired` and stops the loop once the list
// holds `stop_at` entries, counted over all timers.
struct TimerLog {
    MoltEventLoop* loop = nullptr;
    // Tests set this to the tick from which they measure, so the expected values do not depend on
    // when the test starts.
    uint32_t origin = 0;
    std::vector<std::pair<int, uint32_t>> fired;  // (id, tick relative to origin)
    size_t stop_at = 0;
};

struct TimerId {
    TimerLog* log;
    int id;
};

void record_fire(void* context) {
    auto* t = static_cast<TimerId*>(context);
    // The subtraction is unsigned, so the distance stays right even if the tick counter wraps in
    // between.
    t->log->fired.emplace_back(t->id, molt_get_tick() - t->log->origin);
    if (t->log->fired.size() >= t->log->stop_at) {
        molt_event_loop_stop(t->log->loop);
    }
}

TEST(EventLoopTimer, EqualTimersFireInStartOrder) {
    with_loop([](MoltEventLoop* loop) {
        TimerLog log;
        log.loop = loop;
        log.stop_at = 3;
        TimerId ids[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
        MoltEventLoopTimer* t1 =
            molt_event_loop_timer_alloc(loop, record_fire, MoltEventLoopTimerTypeOnce, &ids[0]);
        MoltEventLoopTimer* t2 =
            molt_event_loop_timer_alloc(loop, record_fire, MoltEventLoopTimerTypeOnce, &ids[1]);
        MoltEventLoopTimer* t3 =
            molt_event_loop_timer_alloc(loop, record_fire, MoltEventLoopTimerTypeOnce, &ids[2]);
        // Taken right before the starts, so that the delays below can be compared exactly.
        log.origin = molt_get_tick();
        molt_event_loop_timer_start(t1, 10);
        molt_event_loop_timer_start(t2, 10);
        molt_event_loop_timer_start(t3, 5);
        EXPECT_FALSE(molt_event_loop_timer_is_running(t1));  // applied by the loop
        molt_event_loop_run(loop);
        // ASSERT leaves the body on a mismatch, which keeps the index accesses below inside the
        // list.
        ASSERT_EQ(log.fired.size(), 3u);
        // The timer started last fires first because it is due at 5. The other two are both due at
        // 10 and keep the order of their starts.
        EXPECT_EQ(log.fired[0], std::make_pair(3, 5u));
        EXPECT_EQ(log.fired[1], std::make_pair(1, 10u));
        EXPECT_EQ(log.fired[2], std::make_pair(2, 10u));
        EXPECT_FALSE(molt_event_loop_timer_is_running(t1));
        molt_event_loop_timer_free(t1);
        molt_event_loop_timer_free(t2);
        molt_event_loop_timer_free(t3);
    });
}

TEST(EventLoopTimer, PeriodicTimerSkipsMissedPeriodsAfterAStall) {
    with_loop([](MoltEventLoop* loop) {
        TimerLog log;
        log.loop = loop;
        log.stop_at = 3;
        TimerId id{&log, 1};
        MoltEventLoopTimer* periodic =
            molt_event_loop_timer_alloc(loop, record_fire, MoltEventLoopTimerTypePeriodic, &id);
        molt_event_loop_timer_start(periodic, 100);
        // Applied in the same pass as the timer request: the loop then stalls for 350 ticks.
        molt_event_loop_pend_callback(
            loop,
            [](void* context) {
                // The periods are measured from here, because the timer start is applied in this
                // same pass, before the stall begins.
                static_cast<TimerLog*>(context)->origin = molt_get_tick();
                molt_delay_tick(350);
            },
            &log);
        molt_event_loop_run(loop);
        // The timer is due at 100, but the loop is busy until 350. It fires once then, late, and
        // goes on with its old grid: 200 and 300 are dropped, and the next calls come at 400 and
        // 500, not 450 and 550.
        const std::vector<std::pair<int, uint32_t>> expected = {{1, 350}, {1, 400}, {1, 500}};
        EXPECT_EQ(log.fired, expected);
        EXPECT_TRUE(molt_event_loop_timer_is_running(periodic));
        // Stopping the loop does not stop a periodic timer, and an active timer would make the
        // free in with_loop fail its check.
        molt_event_loop_timer_stop(periodic);
        molt_event_loop_timer_free(periodic);
    });
}

TEST(EventLoopTimer, RestartStopAndFreeFromTheCallbackTakeEffectWhenApplied) {
    with_loop([](MoltEventLoop* loop) {
        TimerLog log;
        log.loop = loop;
        // Set far out of reach, so that record_fire only records here and the stop timer ends the
        // run.
        log.stop_at = 100;
        struct SelfStopping {
            TimerId id;
            MoltEventLoopTimer* timer = nullptr;
            int count = 0;
        } self{{&log, 7}, nullptr, 0};
        // Filled in after `self` exists, because the allocation needs the address of `self` as
        // context. The callback reads it, so it must be set before the loop runs.
        self.timer = molt_event_loop_timer_alloc(
            loop,
            [](void* context) {
                auto* s = static_cast<SelfStopping*>(context);
                record_fire(&s->id);
                // The second firing stops the timer from inside its own callback, at tick 20.
                if (++s->count == 2) {
                    molt_event_loop_timer_stop(s->timer);
                }
            },
            MoltEventLoopTimerTypePeriodic, &self);
        log.origin = molt_get_tick();
        molt_event_loop_timer_start(self.timer, 10);
        // 55 ticks leave room for firings at 30, 40 and 50, which would show up if the stop had no
        // effect.
        MoltEventLoopTimer* stop = stop_after(loop, 55);
        molt_event_loop_run(loop);
        EXPECT_EQ(log.fired, (std::vector<std::pair<int, uint32_t>>{{7, 10}, {7, 20}}));
        EXPECT_FALSE(molt_event_loop_timer_is_running(self.timer));
        molt_event_loop_timer_free(self.timer);
        molt_event_loop_timer_free(stop);
    });
}

TEST(EventLoop, PendingCallbacksCustomEventsAndTick) {
    with_loop([](MoltEventLoop* loop) {
        struct Seen {
            std::string order;
            uint32_t custom = 0;
            int custom_calls = 0;
            std::vector<uint32_t> ticks;
            uint32_t origin = 0;
            MoltEventLoop* loop = nullptr;
        } seen;
        seen.loop = loop;
        seen.origin = molt_get_tick();
        molt_event_loop_pend_callback(loop, [](void* c) { static_cast<Seen*>(c)->order += '1'; },
                                      &seen);
        molt_event_loop_pend_callback(loop, [](void* c) { static_cast<Seen*>(c)->order += '2'; },
                                      &seen);
        // Posted before the callback exists: delivered once it is set.
        molt_event_loop_set_custom_event(loop, 0x1);
        // Events collect as bits until the callback takes them: 0x1 and 0x4 arrive together as
        // 0x5.
        molt_event_loop_set_custom_event(loop, 0x4);
        molt_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* c) {
                auto* s = static_cast<Seen*>(c);
                s->custom |= events;
                s->custom_calls++;
            },
            &seen);
        molt_event_loop_tick_set(
            loop, 10,
            [](void* c) {
                auto* s = static_cast<Seen*>(c);
                s->ticks.push_back(molt_get_tick() - s->origin);
                // The third tick ends the run, about 30 ticks after the start.
                if (s->ticks.size() == 3) {
                    molt_event_loop_stop(s->loop);
                }
            },
            &seen);
        // An interrupt posts more custom events while the loop runs.
        spawn("Irq", 20, [loop] {
            // Tick 15 lies between two loop ticks, so the interrupt has to wake the loop by
            // itself, and the tick due at 20 must not shift because of it.
            molt_delay_tick(15);
            in_interrupt(5, [loop] { molt_event_loop_set_custom_event(loop, 0x10); });
        });
        molt_event_loop_run(loop);
        EXPECT_EQ(seen.order, "12");
        // 0x5 from the first call and 0x10 from the interrupt's call give 0x15 in two calls.
        EXPECT_EQ(seen.custom, 0x15u);
        EXPECT_EQ(seen.custom_calls, 2);
        EXPECT_EQ(seen.ticks, (std::vector<uint32_t>{10, 20, 30}));
        // Takes away the pointer to `seen`, which goes out of scope when this body ends.
        molt_event_loop_tick_set(loop, 0, nullptr, nullptr);
    });
}

TEST(EventLoop, StopFromAnInterruptEndsRun) {
    with_loop([](MoltEventLoop* loop) {
        uint32_t stopped_at = 0;
        spawn("Irq", 20, [loop, &stopped_at] {
            molt_delay_tick(20);
            // Noted just before the interrupt, for comparison with the tick at which the run
            // returns.
            stopped_at = molt_get_tick();
            in_interrupt(6, [loop] { molt_event_loop_stop(loop); });
        });
        molt_event_loop_run(loop);
        // The start value 0 would mean that the run ended without the interrupt.
        EXPECT_NE(stopped_at, 0u);
        // The same tick means that the stop woke the waiting loop at once and no timeout was
        // needed.
        EXPECT_EQ(molt_get_tick(), stopped_at);
    });
}

TEST(EventLoop, ExitSignalStopsTheLoopThroughItsSignalCallback) {
    with_loop([](MoltEventLoop* loop) {
        MoltThread* self = molt_thread_get_current();
        // The test sets no signal callback itself; one is expected to be in place once the loop is
        // allocated.
        EXPECT_NE(molt_thread_get_signal_callback(self), nullptr);
        bool answers[2] = {};
        spawn("Signaller", 20, [self, &answers] {
            molt_delay_tick(5);
            answers[0] = molt_thread_signal(self, MoltSignalAboutToExit, nullptr);
            answers[1] = molt_thread_signal(self, MoltSignalExit, nullptr);
        });
        // Nothing else stops this loop, so the return of the run already shows that the exit
        // signal worked.
        molt_event_loop_run(loop);
        // False means the signal was not handled: the notice before the exit leaves the loop
        // running, and only the exit signal itself is answered with true.
        EXPECT_FALSE(answers[0]);
        EXPECT_TRUE(answers[1]);
    });
}

TEST(EventLoop, FreeWithAnActiveTimerCrashes) {
    run_crash(
        [] {
            start_thread_runtime();
            run_in_thread([] {
                MoltEventLoop* loop = molt_event_loop_alloc();
                MoltEventLoopTimer* timer = molt_event_loop_timer_alloc(
                    loop, [](void*) {}, MoltEventLoopTimerTypePeriodic, nullptr);
                molt_event_loop_timer_start(timer, 100);
                // The loop has to run for a while, since it is the loop that applies the timer
                // start. The stop after 5 ticks comes long before the first period of 100 ends, so
                // the timer is active when the loop is freed.
                spawn("Irq", 20, [loop] {
                    molt_delay_tick(5);
                    in_interrupt(6, [loop] { molt_event_loop_stop(loop); });
                });
                molt_event_loop_run(loop);
                molt_event_loop_free(loop);
            });
        },
        kCheckFailed);
}

// One wrong use of the loop. The body gets a fresh loop and has to end in a failed check, so it
// cleans up nothing.
struct Misuse {
    const char* name;
    void (*body)(MoltEventLoop* loop);
};

void nothing(void*, void*) {}

class EventLoopMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(EventLoopMisuse, Crashes) {
    run_crash(
        [] {
            start_thread_runtime();
            // GetParam is a static member, so lambdas without captures can call it.
            run_in_thread([] { GetParam().body(molt_event_loop_alloc()); });
        },
        kCheckFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopMisuse,
    ::testing::Values(
        Misuse{"DoubleSubscription",
               [](MoltEventLoop* loop) {
                   MoltMessageQueue* q = molt_message_queue_alloc(1, 1);
                   molt_event_loop_subscribe_message_queue(loop, q, MoltEventLoopEventIn,
                                                           nothing, nullptr);
                   // The other direction does not make it a second subscription: an object can be
                   // subscribed to a loop only once.
                   molt_event_loop_subscribe_message_queue(loop, q, MoltEventLoopEventOut,
                                                           nothing, nullptr);
               }},
        Misuse{"BothDirections",
               [](MoltEventLoop* loop) {
                   molt_event_loop_subscribe_message_queue(
                       loop, molt_message_queue_alloc(1, 1),
                       static_cast<MoltEventLoopEvent>(MoltEventLoopEventIn |
                                                       MoltEventLoopEventOut),
                       nothing, nullptr);
               }},
        Misuse{"NoDirection",
               [](MoltEventLoop* loop) {
                   // The edge flag only modifies a direction and does not count as one.
                   molt_event_loop_subscribe_semaphore(loop, molt_semaphore_alloc(1, 0),
                                                       MoltEventLoopEventFlagEdge, nothing,
                                                       nullptr);
               }},
        Misuse{"UnsubscribeUnknown",
               [](MoltEventLoop* loop) {
                   molt_event_loop_unsubscribe(loop, molt_semaphore_alloc(1, 0));
               }},
        Misuse{"FreeSubscribedObject",
               [](MoltEventLoop* loop) {
                   MoltSemaphore* sem = molt_semaphore_alloc(1, 0);
                   molt_event_loop_subscribe_semaphore(loop, sem, MoltEventLoopEventIn, nothing,
                                                       nullptr);
                   // The object itself refuses to be freed while a loop is linked to it.
                   molt_semaphore_free(sem);
               }},
        Misuse{"FreeLoopWithSubscription",
               [](MoltEventLoop* loop) {
                   molt_event_loop_subscribe_semaphore(loop, molt_semaphore_alloc(1, 0),
                                                       MoltEventLoopEventIn, nothing, nullptr);
                   molt_event_loop_free(loop);
               }},
        Misuse{"TimerUsedAfterFree",
               [](MoltEventLoop* loop) {
                   MoltEventLoopTimer* timer = molt_event_loop_timer_alloc(
                       loop, [](void*) {}, MoltEventLoopTimerTypeOnce, nullptr);
                   molt_event_loop_timer_free(timer);
                   // The loop never runs here, so the start has to be refused by the call itself
                   // after the free.
                   molt_event_loop_timer_start(timer, 1);
               }},
        Misuse{"ForeignThread",
               [](MoltEventLoop* loop) {
                   // The loop belongs to the thread that allocated it, and a timer may be
                   // allocated from that thread only. The crash is expected in the spawned task,
                   // not in this body.
                   spawn("Foreign", 20, [loop] {
                       molt_event_loop_timer_alloc(loop, [](void*) {},
                                                   MoltEventLoopTimerTypeOnce, nullptr);
                   });
               }},
        Misuse{"FreeWhileRunning",
               [](MoltEventLoop* loop) {
                   // The callback is run by the loop itself, so the free arrives while
                   // molt_event_loop_run is still active.
                   molt_event_loop_pend_callback(
                       loop, [](void* c) { molt_event_loop_free(static_cast<MoltEventLoop*>(c)); },
                       loop);
                   molt_event_loop_run(loop);
               }},
        Misuse{"AllocOutsideAThread",
               [](MoltEventLoop*) {
                   // spawn creates a bare kernel task and not a MoltThread, which a loop needs as
                   // its owner.
                   spawn("Kernel", 20, [] { molt_event_loop_alloc(); });
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

// A notifier in another thread must be done with the loop before its owner can free it. An
// interrupt that runs at every switch point of the notifier (raised by outside input that
// re-posts itself) wakes the owner at the second switch point after the release: inside the
// notification, between finding the subscription and waking its loop. The owner unsubscribes
// and frees the loop (the heap zeroes it) there; the notifier must not touch the loop after that.
namespace race {
constexpr unsigned kLine = 6;
MoltSemaphore* watched;
KrnSemaphore go;
// True while the interrupt chain is armed. Both repost and isr return at once when it is false.
bool reposting;
// Counts only the interrupts that run after the token has arrived in `watched`.
int runs_since_release;
bool owner_done;

// Each call raises the interrupt and posts itself again, so there is always another one waiting
// until isr clears `reposting`; the next call then ends the chain.
void repost() {
    if (!reposting) {
        return;
    }
    simcore::irq_raise(kLine);
    simcore::post(&repost);
}

void isr() {
    // Before the release the count is 0 and the interrupt does nothing.
    if (!reposting || molt_semaphore_get_count(watched) == 0) {
        return;
    }
    // The first run after the release makes this 1 and returns, the second makes it 2 and wakes
    // the owner. The 2 depends on the switch points inside the release: if that path gains or
    // loses one, the owner wakes at another place and the test no longer hits the gap.
    if (++runs_since_release < 2) {
        return;
    }
    // Cleared before the wake-up, so the owner is woken once only.
    reposting = false;
    bool woken = false;
    krn_semaphore_give_from_isr(&go, &woken);
    // Asks for a switch on leaving the interrupt, so the owner runs before the interrupted release
    // goes on.
    krn_yield_from_isr(woken);
}
}  // namespace race

TEST(EventLoopLink, TheOwnerMayFreeItsLoopAsSoonAsItRunsAgain) {
    run_ok([] {
        start_thread_runtime();
        race::watched = molt_semaphore_alloc(1, 0);
        krn_semaphore_create_binary_static(&race::go);
        MoltThread* owner = molt_thread_alloc_ex(
            "Owner", 8192,
            [](void*) -> int32_t {
                MoltEventLoop* loop = molt_event_loop_alloc();
                molt_event_loop_subscribe_semaphore(
                    loop, race::watched, MoltEventLoopEventIn, [](void*, void*) {}, nullptr);
                // The owner never enters molt_event_loop_run. It waits here with its subscription
                // in place, which is all the notifier needs to find.
                EXPECT_TRUE(krn_semaphore_take(&race::go, KRN_WAIT_FOREVER));
                molt_event_loop_unsubscribe(loop, race::watched);
                molt_event_loop_free(loop);
                race::owner_done = true;
                return 0;
            },
            nullptr);
        // The owner must outrank the releasing task, or it would not run until the release has
        // finished.
        molt_thread_set_priority(owner, MoltThreadPriorityHigh);
        molt_thread_start(owner);  // runs at once and waits for `go`

        simcore::irq_set_handler(race::kLine, &race::isr);
        simcore::irq_set_enabled(race::kLine, true);
        // Must be set before the first post, because repost returns at once while it is false.
        race::reposting = true;
        simcore::post(&race::repost);
        EXPECT_EQ(molt_semaphore_release(race::watched), MoltStatusOk);
        EXPECT_FALSE(race::reposting);  // the owner was woken during the release
        EXPECT_TRUE(race::owner_done);
        molt_thread_join(owner);
        molt_thread_free(owner);
        // Allowed only because the owner has unsubscribed; a semaphore still linked to a loop
        // fails a check when freed.
        molt_semaphore_free(race::watched);
    });
}

}  // namespace
