// Kernel primitives: results, timeouts, interrupt rules and misuse crashes.
#include <gtest/gtest.h>

#include <kernel/simcore.h>
#include <molt/core/event_flag.h>
#include <molt/core/kernel.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/mutex.h>
#include <molt/core/semaphore.h>
#include <molt/core/state.h>
#include <molt/core/stream_buffer.h>
#include <molt/core/testing/testing.h>
#include <molt/core/timer.h>

#include <cstring>
#include <string>
#include <vector>

using molt::testing::in_interrupt;
using molt::testing::run_crash;
using molt::testing::run_ok;
using molt::testing::spawn;

namespace {

// Expected crash text wherever a test below wants a failed molt_check. The unknown mutex type
// expects a different text, so the two kinds of stop stay distinguishable.
constexpr const char* kCheckFailed = "molt_check failed";

TEST(KernelTime, TicksAreMillisecondsAndDelayMsSleepsOneMoreTick) {
    run_ok([] {
        EXPECT_EQ(molt_kernel_get_tick_frequency(), 1000u);
        EXPECT_EQ(molt_ms_to_ticks(1234), 1234u);
        EXPECT_TRUE(molt_kernel_is_running());
        EXPECT_FALSE(molt_kernel_is_irq_or_masked());

        molt_delay_tick(1);  // align to a tick edge
        uint32_t start = molt_get_tick();
        molt_delay_ms(1);
        // At 1000 ticks per second one millisecond is one tick, yet two must pass: the tick
        // already under way may be nearly over, so a wait of a single edge could end early. The
        // delay above starts the measurement just after an edge, which makes the count exact.
        EXPECT_EQ(molt_get_tick() - start, 2u);

        start = molt_get_tick();
        molt_delay_tick(5);
        // A delay given in ticks gets no extra tick: 5 asked, 5 counted. Swapping molt_delay_tick
        // for molt_delay_ms therefore changes the timing by one tick.
        EXPECT_EQ(molt_get_tick() - start, 5u);

        start = molt_get_tick();
        molt_delay_ms(0);  // yields only
        // Zero is exempt from the extra tick of molt_delay_ms; the tick count must not move at
        // all.
        EXPECT_EQ(molt_get_tick(), start);
    });
}

TEST(KernelTime, DelayBeforeTheSchedulerBusyWaits) {
    auto run = molt::testing::run_main([] {
        EXPECT_FALSE(molt_kernel_is_running());
        // There is no scheduler to sleep on here, so time is read in microseconds from simcore.
        // Only lower bounds are checked: a busy-wait may overrun but must not return early.
        const uint64_t start = simcore::now_us();
        molt_delay_ms(3);
        EXPECT_GE(simcore::now_us() - start, 3000u);
        const uint64_t before_us = simcore::now_us();
        molt_delay_us(250);
        EXPECT_GE(simcore::now_us() - before_us, 250u);
    });
    // Checked outside the body, so a body that stops half-way fails the test instead of passing
    // with its later expectations never reached.
    EXPECT_TRUE(run.finished) << run.message;
}

// Start-up code runs before the scheduler: locks it takes succeed at once, since nobody else
// runs; the objects built on them (records, publish/subscribe, observable values) work there.
TEST(BeforeTheScheduler, MutexesSemaphoresAndWhatIsBuiltOnThemWork) {
    auto run = molt::testing::run_main([] {
        EXPECT_FALSE(molt_kernel_is_running());
        MoltMutex* mutex = molt_mutex_alloc(MoltMutexTypeNormal);
        EXPECT_EQ(molt_mutex_acquire(mutex, MoltWaitForever), MoltStatusOk);
        EXPECT_EQ(molt_mutex_acquire(mutex, 0), MoltStatusErrorResource);  // not recursive
        EXPECT_EQ(molt_mutex_release(mutex), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(mutex), MoltStatusErrorResource);
        // The refused release just before must not have changed the mutex: it can still be taken
        // once and given back once.
        EXPECT_EQ(molt_mutex_acquire(mutex, 0), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(mutex), MoltStatusOk);
        molt_mutex_free(mutex);

        MoltMutex* recursive = molt_mutex_alloc(MoltMutexTypeRecursive);
        EXPECT_EQ(molt_mutex_acquire(recursive, MoltWaitForever), MoltStatusOk);
        // Each acquire by the same holder adds a level that needs its own release. Two acquires
        // are matched by two releases, and the third release finds nothing held.
        EXPECT_EQ(molt_mutex_acquire(recursive, MoltWaitForever), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(recursive), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(recursive), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(recursive), MoltStatusErrorResource);
        molt_mutex_free(recursive);

        MoltSemaphore* semaphore = molt_semaphore_alloc(1, 1);
        EXPECT_EQ(molt_semaphore_acquire(semaphore, 0), MoltStatusOk);
        EXPECT_EQ(molt_semaphore_acquire(semaphore, 0), MoltStatusErrorResource);
        EXPECT_EQ(molt_semaphore_release(semaphore), MoltStatusOk);
        molt_semaphore_free(semaphore);

        MoltState* state = molt_state_alloc(sizeof(uint32_t));
        // The subscriber is a lambda without captures, passed as a plain function pointer with a
        // null context, so it can reach this variable only because it has static storage.
        static uint32_t seen = 0;
        MoltStateSub* sub = molt_state_subscribe(
            state, [](const void* value, void*) { memcpy(&seen, value, sizeof(seen)); }, nullptr);
        const uint32_t value = 42;
        // Subscribers are called from within molt_state_set, so seen already holds 42 when the
        // call returns. No other thread exists yet that could deliver it later.
        molt_state_set(state, &value);
        uint32_t read = 0;
        molt_state_get(state, &read);
        EXPECT_EQ(read, 42u);
        EXPECT_EQ(seen, 42u);
        molt_state_unsubscribe(sub);
        molt_state_free(state);

        molt_record_init();
        // The record hands out this very address, not a copy, as the open below shows. The record
        // is not removed at the end of the body, so the object has static storage to outlive it.
        static int published = 7;
        molt_record_create("early", &published);
        EXPECT_TRUE(molt_record_exists("early"));
        EXPECT_EQ(molt_record_open("early"), &published);
        molt_record_close("early");

        MoltPubSub* pubsub = molt_pubsub_alloc();
        static int delivered = 0;
        MoltPubSubSubscription* subscription = molt_pubsub_subscribe(
            pubsub, [](const void* message, void*) { delivered = *static_cast<const int*>(message); },
            nullptr);
        molt_pubsub_publish(pubsub, &published);
        // Delivery is synchronous: the callback has copied the 7 out of published before
        // molt_pubsub_publish returns.
        EXPECT_EQ(delivered, 7);
        molt_pubsub_unsubscribe(pubsub, subscription);
        molt_pubsub_free(pubsub);
    });
    EXPECT_TRUE(run.finished) << run.message << "\n" << run.log;
}

// The integer division gives 28633115 microseconds, about 28.6 seconds. That must already stop
// with the molt_check text rather than return after a wrong wait.
TEST(KernelTime, MisuseCrashes) {
    // A busy-wait that would overflow the cycle counter.
    run_crash([] { molt_delay_us(0xFFFFFFFFu / 150u); }, kCheckFailed);
}

// An interrupt handler is not a thread that can be put to sleep, so even one tick of delay has to
// stop the program.
TEST(KernelTime, DelayTickFromAnInterruptCrashes) {
    run_crash([] { in_interrupt(0, [] { molt_delay_tick(1); }); }, kCheckFailed);
}

TEST(KernelTime, InterruptContextIsReportedAndCriticalSectionsNest) {
    run_ok([] {
        bool in_irq = false;
        // The answer leaves the handler through a captured local and is checked in the thread.
        // This works because in_interrupt has run the handler by the time it returns; the later
        // interrupt tests rely on the same order.
        in_interrupt(1, [&] { in_irq = molt_kernel_is_irq_or_masked(); });
        EXPECT_TRUE(in_irq);

        MOLT_CRITICAL_ENTER();
        EXPECT_TRUE(molt_kernel_is_irq_or_masked());
        {
            molt::CriticalSection inner;
            EXPECT_TRUE(molt_kernel_is_irq_or_masked());
        }
        // The check that proves nesting: inner has left its section at the closing brace, but the
        // outer MOLT_CRITICAL_ENTER is still open, so interrupts must stay masked. A plain on/off
        // switch without a count would fail here.
        EXPECT_TRUE(molt_kernel_is_irq_or_masked());
        MOLT_CRITICAL_EXIT();
        EXPECT_FALSE(molt_kernel_is_irq_or_masked());
    });
}

TEST(MessageQueue, EmptyGetTimeoutZeroIsResourceAndTimeoutTenIsTimeoutAfterTenTicks) {
    run_ok([] {
        MoltMessageQueue* queue = molt_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t value = 0;
        EXPECT_EQ(molt_message_queue_get(queue, &value, 0), MoltStatusErrorResource);
        // Pins the number as well as the name, so renumbering the enum fails here before it can
        // break code that passes the status on as a plain integer.
        EXPECT_EQ(static_cast<int>(MoltStatusErrorResource), -3);

        const uint32_t start = molt_get_tick();
        EXPECT_EQ(molt_message_queue_get(queue, &value, 10), MoltStatusErrorTimeout);
        EXPECT_EQ(static_cast<int>(MoltStatusErrorTimeout), -2);
        const uint32_t elapsed = molt_get_tick() - start;
        // The wait may not be shorter than the ten ticks asked for. One tick more is tolerated,
        // because the count can advance between reading start and beginning the wait.
        EXPECT_GE(elapsed, 10u);
        EXPECT_LE(elapsed, 11u);
        molt_message_queue_free(queue);
    });
}

TEST(MessageQueue, MessagesAreCopiedInOrderAndAFullQueueRefuses) {
    run_ok([] {
        MoltMessageQueue* queue = molt_message_queue_alloc(2, sizeof(uint32_t));
        EXPECT_EQ(molt_message_queue_get_capacity(queue), 2u);
        EXPECT_EQ(molt_message_queue_get_message_size(queue), 4u);
        uint32_t a = 11, b = 22, c = 33;
        EXPECT_EQ(molt_message_queue_put(queue, &a, 0), MoltStatusOk);
        EXPECT_EQ(molt_message_queue_put(queue, &b, 0), MoltStatusOk);
        EXPECT_EQ(molt_message_queue_get_count(queue), 2u);
        EXPECT_EQ(molt_message_queue_get_space(queue), 0u);
        // On a full queue the timeout decides the status: 0 is refused at once with Resource, 5
        // waits for space that nobody frees and ends in Timeout. Neither attempt may store c, so
        // the reads below find 11 and 22.
        EXPECT_EQ(molt_message_queue_put(queue, &c, 0), MoltStatusErrorResource);
        EXPECT_EQ(molt_message_queue_put(queue, &c, 5), MoltStatusErrorTimeout);
        // The queue is still full, yet the answer is Parameter and not Resource: the missing
        // message is noticed before the lack of space.
        EXPECT_EQ(molt_message_queue_put(queue, nullptr, 0), MoltStatusErrorParameter);
        uint32_t out = 0;
        EXPECT_EQ(molt_message_queue_get(queue, &out, 0), MoltStatusOk);
        EXPECT_EQ(out, 11u);
        EXPECT_EQ(molt_message_queue_get(queue, &out, 0), MoltStatusOk);
        EXPECT_EQ(out, 22u);
        // Same order of checks on the reading side: the queue is empty by now, but the null
        // destination is what gets reported.
        EXPECT_EQ(molt_message_queue_get(queue, nullptr, 0), MoltStatusErrorParameter);

        // Puts one message in first, so that the count of 0 after the reset shows a message being
        // dropped.
        EXPECT_EQ(molt_message_queue_put(queue, &c, 0), MoltStatusOk);
        molt_message_queue_reset(queue);
        EXPECT_EQ(molt_message_queue_get_count(queue), 0u);
        molt_message_queue_free(queue);
    });
}

TEST(MessageQueue, InterruptRules) {
    run_ok([] {
        MoltMessageQueue* queue = molt_message_queue_alloc(1, sizeof(uint8_t));
        const uint8_t byte = 7;
        std::vector<MoltStatus> results;
        // Four puts at a queue with one slot. The first is refused for its timeout although there
        // is room, since an interrupt cannot wait; the second for its null message; the third
        // takes the slot and the fourth finds it full.
        in_interrupt(0, [&] {
            results.push_back(molt_message_queue_put(queue, &byte, 5));  // timeout given
            results.push_back(molt_message_queue_put(queue, nullptr, 0));
            results.push_back(molt_message_queue_put(queue, &byte, 0));
            results.push_back(molt_message_queue_put(queue, &byte, 0));  // full
        });
        const std::vector<MoltStatus> expected = {MoltStatusErrorParameter,
                                                  MoltStatusErrorParameter, MoltStatusOk,
                                                  MoltStatusErrorResource};
        EXPECT_EQ(results, expected);
        uint8_t out = 0;
        // Starts as a status the test does not expect, so a handler that never ran could not pass
        // for a successful get.
        MoltStatus got = MoltStatusError;
        in_interrupt(0, [&] { got = molt_message_queue_get(queue, &out, 0); });
        EXPECT_EQ(got, MoltStatusOk);
        EXPECT_EQ(out, 7);
        molt_message_queue_free(queue);
    });
}

TEST(MessageQueue, AWaitingReaderIsWokenByAPut) {
    run_ok([] {
        MoltMessageQueue* queue = molt_message_queue_alloc(1, sizeof(uint32_t));
        bool writer_done = false;
        // Writer sleeps for 20 ticks before its put, so the body reaches the get with an empty
        // queue and has to block. That makes the get return through a wake-up and not through a
        // message already waiting.
        spawn("Writer", 10, [queue, &writer_done] {
            molt_delay_tick(20);
            const uint32_t value = 42;
            EXPECT_EQ(molt_message_queue_put(queue, &value, MoltWaitForever), MoltStatusOk);
            writer_done = true;
        });
        const uint32_t start = molt_get_tick();
        uint32_t value = 0;
        EXPECT_EQ(molt_message_queue_get(queue, &value, MoltWaitForever), MoltStatusOk);
        EXPECT_EQ(value, 42u);
        EXPECT_GE(molt_get_tick() - start, 20u);
        // The put can wake this reader before Writer has run its last statement. Writer uses the
        // queue and a reference to writer_done, so both must live until the flag is set; sleeping
        // in the loop gives Writer its turn.
        while (!writer_done) {
            molt_delay_tick(1);
        }
        molt_message_queue_free(queue);
    });
}

// One row of the misuse table. The name becomes the suffix of the test name, so it must be unique
// and hold only letters, digits or underscores. The body is a plain function pointer: its lambda
// cannot capture and has to create what it needs itself.
struct AllocMisuse {
    const char* name;
    void (*body)();
};

class PrimitiveMisuse : public ::testing::TestWithParam<AllocMisuse> {};

TEST_P(PrimitiveMisuse, Crashes) { run_crash(GetParam().body, kCheckFailed); }

// Rows about a limit sit just past it where they can: an initial count of 3 with a maximum of 2,
// or flag bit 24, one above the bit 23 (0x800000) that the event flag test sets successfully.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrimitiveMisuse,
    ::testing::Values(
        AllocMisuse{"QueueCountZero", [] { molt_message_queue_alloc(0, 4); }},
        AllocMisuse{"QueueSizeZero", [] { molt_message_queue_alloc(4, 0); }},
        AllocMisuse{"QueueFromInterrupt",
                    [] { in_interrupt(0, [] { molt_message_queue_alloc(1, 1); }); }},
        AllocMisuse{"SemaphoreMaxZero", [] { molt_semaphore_alloc(0, 0); }},
        AllocMisuse{"SemaphoreInitialAboveMax", [] { molt_semaphore_alloc(2, 3); }},
        AllocMisuse{"StreamBufferSizeZero", [] { molt_stream_buffer_alloc(0, 1); }},
        AllocMisuse{"EventFlagSetBit24",
                    [] { molt_event_flag_set(molt_event_flag_alloc(), 1u << 24); }},
        AllocMisuse{"EventFlagClearBit31",
                    [] { molt_event_flag_clear(molt_event_flag_alloc(), 1u << 31); }},
        AllocMisuse{"EventFlagWaitFromInterrupt",
                    [] {
                        // Allocated in the thread, so that the wait is what is tested in the
                        // interrupt. Even a timeout of 0 is a misuse here, while queue and
                        // semaphore calls accept 0 from an interrupt.
                        MoltEventFlag* flag = molt_event_flag_alloc();
                        in_interrupt(0, [flag] { molt_event_flag_wait(flag, 1, 0, 0); });
                    }},
        AllocMisuse{"TimerWithoutCallback",
                    [] { molt_timer_alloc(nullptr, MoltTimerTypeOnce, nullptr); }},
        AllocMisuse{"TimerStartZeroTicks",
                    [] {
                        // Given a real callback, so that the zero tick count trips the check and
                        // not a missing callback as in the row before.
                        MoltTimer* timer =
                            molt_timer_alloc([](void*) {}, MoltTimerTypeOnce, nullptr);
                        (void)molt_timer_start(timer, 0);
                    }},
        AllocMisuse{"StateItemSizeZero", [] { molt_state_alloc(0); }},
        AllocMisuse{"MutexMissing", [] { (void)molt_mutex_acquire(nullptr, 0); }}),
    [](const ::testing::TestParamInfo<AllocMisuse>& info) { return std::string(info.param.name); });

// Not a row of the table above, because those rows all expect kCheckFailed and an unknown type
// ends with another text.
TEST(Mutex, UnknownTypeIsAPlainFatalError) {
    run_crash([] { molt_mutex_alloc(static_cast<MoltMutexType>(7)); }, "Fatal Error");
}

TEST(Mutex, NormalRecursiveOwnerAndInterruptRules) {
    run_ok([] {
        MoltMutex* mutex = molt_mutex_alloc(MoltMutexTypeNormal);
        EXPECT_EQ(molt_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(molt_mutex_acquire(mutex, 0), MoltStatusOk);
        EXPECT_EQ(molt_mutex_get_owner(mutex), krn_task_get_current());
        EXPECT_EQ(molt_mutex_acquire(mutex, 0), MoltStatusErrorResource);  // not recursive

        // Both start as Ok, which is not the expected answer, so the checks fail if the handler
        // never writes them.
        MoltStatus from_isr_acquire = MoltStatusOk, from_isr_release = MoltStatusOk;
        void* owner_in_isr = nullptr;
        in_interrupt(0, [&] {
            from_isr_acquire = molt_mutex_acquire(mutex, 0);
            from_isr_release = molt_mutex_release(mutex);
            // Acquire and release are refused in an interrupt, but asking for the owner is allowed
            // and names the task that holds the mutex.
            owner_in_isr = molt_mutex_get_owner(mutex);
        });
        EXPECT_EQ(from_isr_acquire, MoltStatusErrorISR);
        EXPECT_EQ(from_isr_release, MoltStatusErrorISR);
        EXPECT_EQ(owner_in_isr, krn_task_get_current());

        // Another task times out on it.
        bool other_done = false;
        MoltStatus other = MoltStatusOk;
        spawn("Other", 20, [&] {
            other = molt_mutex_acquire(mutex, 5);
            other_done = true;
        });
        EXPECT_FALSE(other_done);  // blocked on the mutex
        // Ten ticks outlast the five that Other is willing to wait, while this task keeps the
        // mutex throughout. Other has then finished with the locals it captured by reference.
        molt_delay_tick(10);
        EXPECT_TRUE(other_done);
        EXPECT_EQ(other, MoltStatusErrorTimeout);

        EXPECT_EQ(molt_mutex_release(mutex), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(mutex), MoltStatusErrorResource);
        molt_mutex_free(mutex);

        MoltMutex* recursive = molt_mutex_alloc(MoltMutexTypeRecursive);
        EXPECT_EQ(molt_mutex_acquire(recursive, 0), MoltStatusOk);
        EXPECT_EQ(molt_mutex_acquire(recursive, 0), MoltStatusOk);
        EXPECT_EQ(molt_mutex_release(recursive), MoltStatusOk);
        // One of two levels is released, so the task still owns the mutex. The owner becomes null
        // only with the release that matches the first acquire.
        EXPECT_EQ(molt_mutex_get_owner(recursive), krn_task_get_current());
        EXPECT_EQ(molt_mutex_release(recursive), MoltStatusOk);
        EXPECT_EQ(molt_mutex_get_owner(recursive), nullptr);
        molt_mutex_free(recursive);
    });
}

TEST(Semaphore, BinaryWithInitialOneCanBeTakenOnce) {
    run_ok([] {
        MoltSemaphore* sem = molt_semaphore_alloc(1, 1);
        EXPECT_EQ(molt_semaphore_get_count(sem), 1u);
        // Space is the maximum less the count, 1 - 1 = 0: it tells how many releases would still
        // be accepted, not how many acquires.
        EXPECT_EQ(molt_semaphore_get_space(sem), 0u);
        EXPECT_EQ(molt_semaphore_acquire(sem, 0), MoltStatusOk);
        EXPECT_EQ(molt_semaphore_acquire(sem, 0), MoltStatusErrorResource);
        EXPECT_EQ(molt_semaphore_acquire(sem, 3), MoltStatusErrorTimeout);
        EXPECT_EQ(molt_semaphore_release(sem), MoltStatusOk);
        EXPECT_EQ(molt_semaphore_release(sem), MoltStatusErrorResource);  // at max
        molt_semaphore_free(sem);

        // With an initial count of 0 the semaphore starts as a signal not yet given, so the very
        // first acquire is refused.
        MoltSemaphore* empty = molt_semaphore_alloc(1, 0);
        EXPECT_EQ(molt_semaphore_acquire(empty, 0), MoltStatusErrorResource);
        molt_semaphore_free(empty);
    });
}

TEST(Semaphore, CountingAndInterruptSide) {
    run_ok([] {
        MoltSemaphore* sem = molt_semaphore_alloc(3, 1);
        EXPECT_EQ(molt_semaphore_get_count(sem), 1u);
        EXPECT_EQ(molt_semaphore_get_space(sem), 2u);
        std::vector<MoltStatus> results;
        // The count starts at 1. Two releases bring it to 3, the third is refused at the maximum,
        // the acquire with a timeout is refused without touching the count, and the last acquire
        // takes one. That leaves the 2 checked below.
        in_interrupt(2, [&] {
            results.push_back(molt_semaphore_release(sem));
            results.push_back(molt_semaphore_release(sem));
            results.push_back(molt_semaphore_release(sem));  // at max
            results.push_back(molt_semaphore_acquire(sem, 1));  // timeout in an interrupt
            results.push_back(molt_semaphore_acquire(sem, 0));
        });
        const std::vector<MoltStatus> expected = {MoltStatusOk, MoltStatusOk,
                                                  MoltStatusErrorResource,
                                                  MoltStatusErrorParameter, MoltStatusOk};
        EXPECT_EQ(results, expected);
        EXPECT_EQ(molt_semaphore_get_count(sem), 2u);
        molt_semaphore_free(sem);
    });
}

TEST(StreamBuffer, SizeBytesFitAndTheReaderWaitsForTheTriggerLevel) {
    run_ok([] {
        MoltStreamBuffer* buffer = molt_stream_buffer_alloc(8, 4);
        EXPECT_TRUE(molt_stream_buffer_is_empty(buffer));
        EXPECT_EQ(molt_stream_buffer_spaces_available(buffer), 8u);
        const char data[10] = "abcdefghi";
        // A send may be partial: of the 10 bytes offered the 8 that fit are taken, and the return
        // value is that number. A caller has to compare it with what it asked for.
        EXPECT_EQ(molt_stream_buffer_send(buffer, data, 10, 0), 8u);
        EXPECT_TRUE(molt_stream_buffer_is_full(buffer));
        // Send reports bytes and not a status, so a timeout on a full buffer shows up only as 0.
        EXPECT_EQ(molt_stream_buffer_send(buffer, data, 1, 3), 0u);  // timeout
        char out[10] = {};
        // The trigger level of 4 does not hold back a reader when data is already there: 3 bytes
        // are asked for and 3 come at once, leaving 8 - 3 = 5.
        EXPECT_EQ(molt_stream_buffer_receive(buffer, out, 3, 0), 3u);
        EXPECT_EQ(std::string(out, 3), "abc");
        EXPECT_EQ(molt_stream_buffer_bytes_available(buffer), 5u);
        EXPECT_EQ(molt_stream_buffer_reset(buffer), MoltStatusOk);
        EXPECT_TRUE(molt_stream_buffer_is_empty(buffer));

        // A blocked reader wakes once the trigger level is reached.
        bool writer_done = false;
        // Sends one byte every five ticks. The first three leave the reader asleep below the
        // trigger level of 4, and the fourth, at about tick 20, wakes it. The receive thus returns
        // 4 bytes, although it asked for 10 and allowed 100 ticks.
        spawn("Writer", 10, [buffer, &writer_done] {
            for (char c : std::string("wxyz")) {
                molt_delay_tick(5);
                EXPECT_EQ(molt_stream_buffer_send(buffer, &c, 1, 0), 1u);
            }
            writer_done = true;
        });
        const uint32_t start = molt_get_tick();
        EXPECT_EQ(molt_stream_buffer_receive(buffer, out, 10, 100), 4u);
        EXPECT_GE(molt_get_tick() - start, 20u);
        EXPECT_EQ(std::string(out, 4), "wxyz");
        // The reader wakes during the fourth send, before Writer is done. The buffer and
        // writer_done must stay alive until the flag is set.
        while (!writer_done) {
            molt_delay_tick(1);
        }

        size_t from_isr = 0;
        // A send from an interrupt accepts a non-zero timeout, where molt_message_queue_put
        // answers with a parameter error. The buffer is empty, so both bytes fit and no wait
        // arises.
        in_interrupt(0, [&] { from_isr = molt_stream_buffer_send(buffer, "12", 2, 50); });
        EXPECT_EQ(from_isr, 2u);
        molt_stream_buffer_free(buffer);
    });
}

TEST(EventFlag, SetClearWaitAnyAll) {
    run_ok([] {
        MoltEventFlag* flag = molt_event_flag_alloc();
        // Set returns the word after the change: 0x5 first, then 0x5 | 0x800000 = 0x800005. Clear
        // returns the word before it, so the two results cannot be read alike.
        EXPECT_EQ(molt_event_flag_set(flag, 0x5), 0x5u);
        EXPECT_EQ(molt_event_flag_set(flag, 0x800000), 0x800005u);
        EXPECT_EQ(molt_event_flag_clear(flag, 0x800000), 0x800005u);  // word before
        EXPECT_EQ(molt_event_flag_get(flag), 0x5u);

        // The word is 0x5, so of the mask 0x3 only bit 0 is set. Waiting for all bits fails, at
        // once or after 4 ticks; waiting for any succeeds on bit 0 and returns the whole word,
        // including bit 2, which was not asked for.
        EXPECT_EQ(molt_event_flag_wait(flag, 0x3, MoltFlagWaitAll, 0), MoltFlagErrorResource);
        EXPECT_EQ(molt_event_flag_wait(flag, 0x3, MoltFlagWaitAll, 4), MoltFlagErrorTimeout);
        EXPECT_EQ(molt_event_flag_wait(flag, 0x3, MoltFlagWaitAny | MoltFlagNoClear, 0), 0x5u);
        EXPECT_EQ(molt_event_flag_get(flag), 0x5u);
        // Without MoltFlagNoClear a successful wait clears the bits it waited for, 0x5 & ~0x1 =
        // 0x4, but it returns the word as it was before that.
        EXPECT_EQ(molt_event_flag_wait(flag, 0x1, MoltFlagWaitAny, 0), 0x5u);
        EXPECT_EQ(molt_event_flag_get(flag), 0x4u);  // cleared on exit
        molt_event_flag_free(flag);
    });
}

TEST(EventFlag, BitsAWaiterClearsAtOnceAreNotInTheResult) {
    run_ok([] {
        MoltEventFlag* flag = molt_event_flag_alloc();
        uint32_t seen = 0;
        spawn("Waiter", 20, [&] { seen = molt_event_flag_wait(flag, 0x2, MoltFlagWaitAny,
                                                               MoltWaitForever); });
        // The set makes the word 0x3 and wakes Waiter, which receives 0x3 and clears bit 1 before
        // the set returns. What is left, 0x3 & ~0x2 = 0x1, is the result. A bit missing from it
        // may therefore have been set and already consumed.
        EXPECT_EQ(molt_event_flag_set(flag, 0x3), 0x1u);
        EXPECT_EQ(seen, 0x3u);
        molt_event_flag_free(flag);
    });
}

TEST(EventFlag, SetFromAnInterruptIsDeferredToTheTimerService) {
    run_ok([] {
        MoltEventFlag* flag = molt_event_flag_alloc();
        uint32_t set_result = 0, clear_result = 0;
        in_interrupt(3, [&] { set_result = molt_event_flag_set(flag, 0x30); });
        EXPECT_EQ(set_result, 0x30u);  // the requested flags
        molt_delay_tick(1);            // the timer service has run
        EXPECT_EQ(molt_event_flag_get(flag), 0x30u);
        // The handler cannot see the effect of its own clear: the word changes to 0x30 & ~0x10 =
        // 0x20 only once the deferred work has run, hence the one-tick delay before the next
        // check.
        in_interrupt(3, [&] { clear_result = molt_event_flag_clear(flag, 0x10); });
        EXPECT_EQ(clear_result, 0x30u);  // read before the deferred clear
        molt_delay_tick(1);
        EXPECT_EQ(molt_event_flag_get(flag), 0x20u);
        molt_event_flag_free(flag);
    });
}

TEST(ApiLock, WaitReturnsOnceTheServiceUnlocks) {
    run_ok([] {
        MoltApiLock lock = molt_api_lock_alloc_locked();
        bool unlocked = false;
        spawn("Service", 10, [&] {
            molt_delay_tick(7);
            // Set before the unlock, because the waiting body may go on as soon as the lock opens.
            unlocked = true;
            molt_api_lock_unlock(lock);
        });
        // Blocks until the unlock and then frees the lock, so the handle must not be used
        // afterwards and no separate free follows.
        molt_api_lock_wait_unlock_and_free(lock);
        EXPECT_TRUE(unlocked);
    });
}

TEST(Timer, OnceAndPeriodicCallbacksRunInTheTimerService) {
    run_ok([] {
        struct Counter {
            int count = 0;
            bool in_timer_task = false;
        } once, periodic;
        // One callback serves both timers; the context pointer given at allocation tells it which
        // Counter to update.
        auto callback = [](void* context) {
            auto* counter = static_cast<Counter*>(context);
            counter->count++;
            counter->in_timer_task = krn_task_get_current() == krn_task_get_timer_service();
        };
        MoltTimer* one = molt_timer_alloc(callback, MoltTimerTypeOnce, &once);
        MoltTimer* many = molt_timer_alloc(callback, MoltTimerTypePeriodic, &periodic);
        EXPECT_FALSE(molt_timer_is_running(one));
        EXPECT_EQ(molt_timer_start(one, 10), MoltStatusOk);
        EXPECT_EQ(molt_timer_start(many, 10), MoltStatusOk);
        molt_delay_tick(1);
        EXPECT_TRUE(molt_timer_is_running(one));
        // Brings the time since the start to 1 + 54 = 55 ticks. The periodic timer has expired
        // near 10, 20, 30, 40 and 50, so 5 times, with the next due at 60. Ending midway between
        // two expiries keeps a tick of jitter from changing the count.
        molt_delay_tick(54);
        EXPECT_EQ(once.count, 1);
        EXPECT_TRUE(once.in_timer_task);
        EXPECT_FALSE(molt_timer_is_running(one));
        EXPECT_EQ(periodic.count, 5);
        EXPECT_TRUE(molt_timer_is_running(many));
        EXPECT_EQ(molt_timer_stop(many), MoltStatusOk);
        // Room for three more periods, so an unchanged count shows that the stop took effect.
        molt_delay_tick(30);
        EXPECT_EQ(periodic.count, 5);
        molt_timer_free(one);
        molt_timer_free(many);
    });
}

TEST(Timer, PendingCallbackRunsOnceFromThreadAndInterrupt) {
    run_ok([] {
        std::vector<uint32_t> args;
        auto callback = [](void* context, uint32_t arg) {
            static_cast<std::vector<uint32_t>*>(context)->push_back(arg);
        };
        molt_timer_pending_callback(callback, &args, 1);
        in_interrupt(4, [&] { molt_timer_pending_callback(callback, &args, 2); });
        // Lets both requests run before args is read. They arrive in the order they were made, the
        // one from the thread first, and args has to outlive them because they hold its address.
        molt_delay_tick(2);
        EXPECT_EQ(args, (std::vector<uint32_t>{1, 2}));
    });
}

TEST(State, SubscribeDeliversTheCurrentValueAtOnceThenEverySet) {
    run_ok([] {
        MoltState* state = molt_state_alloc(sizeof(uint32_t));
        // Starts at 99 so that the 0 expected next must have been written by molt_state_get.
        uint32_t out = 99;
        molt_state_get(state, &out);
        EXPECT_EQ(out, 0u);  // starts zeroed
        const uint32_t first = 5;
        molt_state_set(state, &first);

        std::vector<std::pair<char, uint32_t>> calls;
        struct Sub {
            char name;
            std::vector<std::pair<char, uint32_t>>* calls;
        } a{'a', &calls}, b{'b', &calls};
        auto callback = [](const void* value, void* context) {
            auto* sub = static_cast<Sub*>(context);
            uint32_t v;
            memcpy(&v, value, sizeof(v));
            sub->calls->emplace_back(sub->name, v);
        };
        MoltStateSub* sub_a = molt_state_subscribe(state, callback, &a);
        // An assertion that leaves the body on failure, since calls[0] on an empty vector would be
        // out of range.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], std::make_pair('a', 5u));
        MoltStateSub* sub_b = molt_state_subscribe(state, callback, &b);
        const uint32_t second = 6;
        molt_state_set(state, &second);
        // Subscribing b calls b alone with the current 5; a is not called again. The following set
        // then reaches both, in the order they subscribed.
        const std::vector<std::pair<char, uint32_t>> expected = {
            {'a', 5}, {'b', 5}, {'a', 6}, {'b', 6}};
        EXPECT_EQ(calls, expected);
        molt_state_unsubscribe(sub_a);
        // Only b is left, so this set adds one call to the four above. It stores 5 again, an older
        // value, to tell the new entry from the 6 before it.
        molt_state_set(state, &first);
        EXPECT_EQ(calls.back(), std::make_pair('b', 5u));
        EXPECT_EQ(calls.size(), 5u);
        molt_state_unsubscribe(sub_b);
        molt_state_free(state);
    });
}

}  // namespace

namespace {

// A callback that is still running (it sleeps, as a blocked publisher would) keeps the timer
// "running" after a stop, so a waiter never races past it.
TEST(Timer, IsRunningStaysTrueUntilACallbackInProgressHasReturned) {
    run_ok([] {
        struct Slow {
            // Written in the callback and polled by the test body, so volatile makes the loops
            // below read it afresh each time round.
            volatile bool inside = false;
            volatile int calls = 0;
        } slow;
        auto callback = [](void* context) {
            auto* s = static_cast<Slow*>(context);
            s->inside = true;
            s->calls = s->calls + 1;
            molt_delay_tick(20);
            s->inside = false;
        };
        MoltTimer* timer = molt_timer_alloc(callback, MoltTimerTypePeriodic, &slow);
        // The period of 50 is longer than the 20 ticks the callback sleeps, so the stop below
        // lands inside the first call and no second expiry is due meanwhile.
        ASSERT_EQ(molt_timer_start(timer, 50), MoltStatusOk);
        while (!slow.inside) {
            molt_delay_tick(1);
        }
        // Stop returns while the callback is still asleep: it prevents later expiries but does not
        // wait for the call in progress. Freeing what the callback uses has to wait for
        // molt_timer_is_running to turn false.
        EXPECT_EQ(molt_timer_stop(timer), MoltStatusOk);
        uint32_t waited = 0;
        while (molt_timer_is_running(timer)) {
            // On the first pass the callback must be inside. Later it may have cleared the flag
            // without having returned yet, so a short spell of running with inside false is
            // accepted.
            EXPECT_TRUE(slow.inside || waited > 0);
            molt_delay_tick(1);
            waited++;
        }
        EXPECT_FALSE(slow.inside);
        // The body notices the callback within about a tick, so some 19 of its 20 ticks remain; 15
        // leaves slack while still ruling out an early false.
        EXPECT_GE(waited, 15u);
        const int calls = slow.calls;
        molt_delay_tick(50);
        EXPECT_EQ(slow.calls, calls);
        molt_timer_free(timer);
    });
}

}  // namespace
