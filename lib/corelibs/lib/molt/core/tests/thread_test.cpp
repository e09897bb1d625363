// Threads: life cycle and state callback, appids, standard I/O, thread flags, signals, the thread
// list and misuse crashes.
#include <gtest/gtest.h>

#include <kernel/krn.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt/core/thread_list.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime_fixture.h"

using molt::testing::in_interrupt;
using molt::testing::run_crash;
using molt::testing::run_ok;
using molt::testing::spawn;
using molt::testing::run_in_thread;
using molt::testing::start_thread_runtime;

namespace {

// Expected message for the misuse cases at the end, except ServiceReturns, which carries its own
// text.
constexpr const char* kCheckFailed = "molt_check failed";

// Names the task that is executing at the moment of the call. Callbacks use it to record whose
// context they ran in. The std::string result is a copy, so it can be compared after that task has
// gone.
std::string current_task_name() { return krn_task_get_name(krn_task_get_current()); }

TEST(Thread, StateCallbackSeesEveryStateInItsContextAndJoinWaitsForStopped) {
    run_ok([] {
        start_thread_runtime();
        using Seen = std::vector<std::pair<MoltThreadState, std::string>>;
        // Three different tasks append to this vector and it has no lock. The test reads it only
        // after join has returned, which relies on join waiting until the Stopped callback has
        // been delivered.
        Seen seen;
        MoltThread* thread = molt_thread_alloc_ex(
            "Worker", 2048,
            [](void*) -> int32_t {
                // Keeps the worker alive for a few ticks, so join has something to wait for.
                molt_delay_tick(3);
                return 42;
            },
            nullptr);
        molt_thread_set_state_context(thread, &seen);
        // The callback is a plain function pointer and the lambda can't capture, so the vector
        // travels as the state context. Both are set before start, because Starting is already
        // reported during the start call.
        molt_thread_set_state_callback(thread, [](MoltThread*, MoltThreadState state,
                                                  void* context) {
            static_cast<Seen*>(context)->emplace_back(state, current_task_name());
        });
        EXPECT_EQ(molt_thread_get_state(thread), MoltThreadStateStopped);
        molt_thread_start(thread);
        EXPECT_EQ(molt_thread_join(thread), true);
        // Order and context are both checked. Starting is reported on the task that calls start,
        // Running and Stopping on the worker itself, and Stopped on a separate task named Scrub
        // once the worker's body has ended.
        const Seen expected = {{MoltThreadStateStarting, "Test"},
                               {MoltThreadStateRunning, "Worker"},
                               {MoltThreadStateStopping, "Worker"},
                               {MoltThreadStateStopped, "Scrub"}};
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(molt_thread_get_return_code(thread), 42);

        // A stopped thread can be started again.
        seen.clear();
        // The same record, body and callback serve the second run. The vector was cleared first,
        // so a size of 4 means that this run alone reported all four states.
        molt_thread_start(thread);
        molt_thread_join(thread);
        EXPECT_EQ(seen.size(), 4u);
        molt_thread_free(thread);
    });
}

TEST(Thread, IdsNamesAndTheRecordIsTheTaskHandle) {
    run_ok([] {
        start_thread_runtime();
        EXPECT_EQ(molt_thread_get_current(), nullptr);  // a plain kernel task
        EXPECT_STREQ(molt_thread_get_appid(molt_thread_get_current_id()), "system");
        EXPECT_STREQ(molt_thread_get_appid(nullptr), "system");
        EXPECT_EQ(molt_thread_get_name(nullptr), nullptr);
        const char* appid_in_isr = nullptr;
        // Starts as a non-null string so that the later null check proves the interrupt call
        // really stored a null name. The appid pointer starts as null for the same reason, since
        // text is expected there.
        const char* name_in_isr = "x";
        in_interrupt(0, [&] {
            appid_in_isr = molt_thread_get_appid(molt_thread_get_current_id());
            name_in_isr = molt_thread_get_name(molt_thread_get_current_id());
        });
        EXPECT_STREQ(appid_in_isr, "system");
        EXPECT_EQ(name_in_isr, nullptr);

        struct Seen {
            MoltThread* self = nullptr;
            MoltThreadId id = nullptr;
            // These are std::string members, so the text is copied while the thread that owns it
            // is still running and the checks after join don't depend on the thread's own storage.
            std::string name, appid, child_appid;
        } seen;
        MoltThread* thread = molt_thread_alloc_ex(
            "Named", 2048,
            [](void* context) -> int32_t {
                auto* s = static_cast<Seen*>(context);
                s->self = molt_thread_get_current();
                s->id = molt_thread_get_current_id();
                s->name = molt_thread_get_name(s->id);
                s->appid = molt_thread_get_appid(s->id);
                // A thread created by a thread inherits its appid.
                MoltThread* child = molt_thread_alloc_ex(
                    "Child", 1024,
                    [](void* c) -> int32_t {
                        // The child writes into the same struct as its parent. They can't collide,
                        // because the parent does nothing but wait in join until the child has
                        // ended.
                        static_cast<Seen*>(c)->child_appid =
                            molt_thread_get_appid(molt_thread_get_current_id());
                        return 0;
                    },
                    s);
                molt_thread_start(child);
                // Join has to come before free: freeing a thread that is still running is a crash,
                // as the FreeRunning case shows.
                molt_thread_join(child);
                molt_thread_free(child);
                return 0;
            },
            &seen);
        // Replaces the appid taken at creation, before the thread starts. The child created inside
        // the body then picks up "my_app" and not the appid its grandparent context would have
        // given.
        molt_thread_set_appid(thread, "my_app");
        molt_thread_start(thread);
        molt_thread_join(thread);
        EXPECT_EQ(seen.self, thread);
        EXPECT_EQ(seen.id, molt_thread_get_id(thread));
        EXPECT_EQ(static_cast<void*>(thread), seen.id);  // the record begins with the task
        EXPECT_EQ(seen.name, "Named");
        EXPECT_EQ(seen.appid, "my_app");
        EXPECT_EQ(seen.child_appid, "my_app");
        molt_thread_free(thread);

        // Created from a plain kernel task: "unknown".
        std::string appid;
        // The creator is the Test task, which has no thread record to inherit from. Asking for
        // that task's own appid gives "system", but a thread it creates gets "unknown". The null
        // name is accepted here.
        MoltThread* orphan = molt_thread_alloc_ex(
            nullptr, 1024,
            [](void* c) -> int32_t {
                *static_cast<std::string*>(c) = molt_thread_get_appid(molt_thread_get_current_id());
                return 0;
            },
            &appid);
        molt_thread_start(orphan);
        molt_thread_join(orphan);
        EXPECT_EQ(appid, "unknown");
        molt_thread_free(orphan);
    });
}

TEST(Thread, CreatedBeforeTheSchedulerCarriesAppidDriver) {
    // Static because neither the main body nor the thread body captures anything, yet both the
    // thread and the checks after the run need these variables.
    static std::string appid;
    static bool done = false;
    auto run = molt::testing::run_main(
        [] {
            // The init call is made directly and the thread is allocated while no task is running
            // yet. That is what yields "driver" here, where a creator that is a plain kernel task
            // yields "unknown".
            molt_thread_init();
            MoltThread* thread = molt_thread_alloc_ex(
                "Early", 2048,
                [](void*) -> int32_t {
                    appid = molt_thread_get_appid(molt_thread_get_current_id());
                    done = true;
                    // The body stays in this loop after recording its result, so the thread is
                    // still alive when the run ends. The checks below therefore need the done flag
                    // to know that the body was reached.
                    for (;;) {
                        molt_delay_tick(1000);
                    }
                },
                nullptr);
            molt_thread_start(thread);
            // Start above only makes the thread ready. Its body can't run until the scheduler
            // does.
            krn_start_scheduler();
        },
        100'000);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(done);
    EXPECT_EQ(appid, "driver");
}

// Stores each callback call as one item, so the tests can check where the output was split and not
// only the joined text.
struct Chunks {
    std::vector<std::string> items;
    static void write(const char* data, size_t size, void* context) {
        // Copies exactly size bytes. The data needs no terminating zero, and the sender can reuse
        // its buffer after the call.
        static_cast<Chunks*>(context)->items.emplace_back(data, size);
    }
};

TEST(ThreadStdout, LinesAreBufferedAndDeliveredInChunks) {
    run_ok([] {
        start_thread_runtime();
        // The stdout calls take no thread argument and work on the current thread. The Test task
        // is a plain kernel task without a thread record, so the body has to run in a real thread.
        run_in_thread([] {
            Chunks chunks;
            molt_thread_set_stdout_callback(&Chunks::write, &chunks);
            EXPECT_EQ(molt_thread_get_stdout_callback(), &Chunks::write);
            // The return value counts the bytes accepted, not the bytes delivered: this write
            // returns 1 while the callback has not yet been called.
            EXPECT_EQ(molt_thread_stdout_write("a", 1), 1u);
            EXPECT_EQ(molt_thread_stdout_write("b", 1), 1u);
            EXPECT_TRUE(chunks.items.empty());
            // The newline pushes out the whole buffer, so three writes of "a", "b" and "c\n"
            // arrive as the single chunk "abc\n".
            EXPECT_EQ(molt_thread_stdout_write("c\n", 2), 2u);
            EXPECT_EQ(chunks.items, (std::vector<std::string>{"abc\n"}));

            chunks.items.clear();
            // All 3 bytes are accepted, but only the part up to the newline is delivered. The "y"
            // waits in the buffer until the explicit flush, which returns 0 on success.
            EXPECT_EQ(molt_thread_stdout_write("x\ny", 3), 3u);
            EXPECT_EQ(chunks.items, (std::vector<std::string>{"x\n"}));
            EXPECT_EQ(molt_thread_stdout_flush(), 0);
            EXPECT_EQ(chunks.items, (std::vector<std::string>{"x\n", "y"}));

            // Changing the destination flushes to the old one first.
            chunks.items.clear();
            Chunks other;
            // Has no newline, so the text is still buffered when the callback changes. It must
            // reach the old Chunks, not the new one.
            molt_thread_stdout_write("pending", 7);
            molt_thread_set_stdout_callback(&Chunks::write, &other);
            EXPECT_EQ(chunks.items, (std::vector<std::string>{"pending"}));
            molt_thread_stdout_write("tail", 4);
            EXPECT_EQ(molt_thread_stdout_write(nullptr, 0), 0u);  // flushes
            EXPECT_EQ(other.items, (std::vector<std::string>{"tail"}));

            // Without a callback the text goes to the log output.
            molt_thread_set_stdout_callback(nullptr, nullptr);
            // The callback was cleared above while both Chunks objects still exist. This text is
            // flushed only after the body has returned, when a context pointing at those locals
            // would be dangling.
            molt_thread_stdout_write("to the log", 10);
        });
        // Left in the buffer when the body returned: flushed on exit.
        EXPECT_NE(molt::testing::captured_log().find("to the log"), std::string::npos);
    });
}

TEST(ThreadStdin, UnreadBytesComeFirstThenTheCallback) {
    run_ok([] {
        start_thread_runtime();
        run_in_thread([] {
            char buffer[16] = {};
            // With neither unread bytes nor a callback, a read returns 0 bytes.
            EXPECT_EQ(molt_thread_stdin_read(buffer, sizeof(buffer), 0), 0u);  // no source
            // Puts two bytes back. The one-byte read that follows takes 'a' and leaves 'b' for the
            // next read.
            molt_thread_stdin_unread("ab", 2);
            EXPECT_EQ(molt_thread_stdin_read(buffer, 1, 0), 1u);
            EXPECT_EQ(buffer[0], 'a');

            struct Source {
                uint32_t timeout = 0;
                // Records the timeout it was given and hands out the start of "xyz", limited to
                // the size requested, so a short request gets a short prefix.
                static size_t read(char* out, size_t size, uint32_t timeout, void* context) {
                    static_cast<Source*>(context)->timeout = timeout;
                    const std::string text = "xyz";
                    const size_t n = size < text.size() ? size : text.size();
                    memcpy(out, text.data(), n);
                    return n;
                }
            } source;
            molt_thread_set_stdin_callback(&Source::read, &source);
            EXPECT_EQ(molt_thread_get_stdin_callback(), &Source::read);
            // Three bytes are wanted. The leftover 'b' comes first, then the callback fills the
            // remaining two with "xy", giving "bxy". The timeout of 77 is passed on to the
            // callback unchanged.
            EXPECT_EQ(molt_thread_stdin_read(buffer, 3, 77), 3u);
            EXPECT_EQ(std::string(buffer, 3), "bxy");
            EXPECT_EQ(source.timeout, 77u);
        });
    });
}

TEST(ThreadFlags, WaitAndSetResults) {
    run_ok([] {
        start_thread_runtime();
        run_in_thread([] {
            MoltThreadId self = molt_thread_get_current_id();
            // A timeout of 0 is a poll and fails with the resource error. A wait that runs out of
            // time, as with the 10 ticks below, fails with the timeout error instead.
            EXPECT_EQ(molt_thread_flags_wait(0x1, MoltFlagWaitAny, 0), MoltFlagErrorResource);
            // The top bit is not usable as a flag: both wait and set refuse it as a bad parameter.
            EXPECT_EQ(molt_thread_flags_wait(0x80000000u, MoltFlagWaitAny, 0),
                      MoltFlagErrorParameter);
            EXPECT_EQ(molt_thread_flags_set(nullptr, 1), MoltFlagErrorParameter);
            EXPECT_EQ(molt_thread_flags_set(self, 0x80000000u), MoltFlagErrorParameter);

            const uint32_t start = molt_get_tick();
            EXPECT_EQ(molt_thread_flags_wait(0x1, MoltFlagWaitAny, 10), MoltFlagErrorTimeout);
            EXPECT_GE(molt_get_tick() - start, 10u);

            EXPECT_EQ(molt_thread_flags_set(self, 0x5), 0x5u);
            // Any one requested bit is enough. The call returns the whole word as it was, 0x5, but
            // clears only the requested 0x4, which leaves 0x1.
            EXPECT_EQ(molt_thread_flags_wait(0x4, MoltFlagWaitAny, 0), 0x5u);
            // Setting 0 changes nothing and returns the current word, so the tests use it to look
            // at the flags without consuming them.
            EXPECT_EQ(molt_thread_flags_set(self, 0), 0x1u);  // 0x4 was cleared on exit

            uint32_t in_isr = 0, set_in_isr = 0;
            // Waiting is refused in an interrupt but setting is allowed. The set adds 0x10 to the
            // 0x1 that is still there, giving 0x11. The results are stored and checked after the
            // interrupt.
            in_interrupt(0, [&] {
                in_isr = molt_thread_flags_wait(0x1, MoltFlagWaitAny, 0);
                set_in_isr = molt_thread_flags_set(self, 0x10);
            });
            EXPECT_EQ(in_isr, MoltFlagErrorISR);
            EXPECT_EQ(set_in_isr, 0x11u);

            // WaitAll keeps the requested bits seen across wake-ups.
            spawn("Setter", 10, [self] {
                // The two bits arrive two ticks apart, so the waiter first sees 0x100 alone and
                // has to keep waiting for 0x200.
                molt_delay_tick(2);
                molt_thread_flags_set(self, 0x100);
                molt_delay_tick(2);
                molt_thread_flags_set(self, 0x200);
            });
            const uint32_t all = molt_thread_flags_wait(0x300, MoltFlagWaitAll, 100);
            // Masked because the returned word may hold other bits as well: 0x11 is still set at
            // this point.
            EXPECT_EQ(all & 0x300u, 0x300u);
            // That wait took 0x300 only: 0x1 and 0x10 are still there.
            EXPECT_EQ(molt_thread_flags_wait(0x11, MoltFlagWaitAll | MoltFlagNoClear, 0), 0x11u);
            // The NoClear wait before this one left both bits in place, so this wait finds them
            // again and takes them. The poll after it then finds nothing.
            EXPECT_EQ(molt_thread_flags_wait(0x11, MoltFlagWaitAll, 0), 0x11u);
            EXPECT_EQ(molt_thread_flags_wait(0x11, MoltFlagWaitAny, 0), MoltFlagErrorResource);
        });
    });
}

// A wait takes only the flags it returns: a poll for other flags, or a WaitAll poll that finds
// only some of its flags, leaves the word as it is, and a later wait sees what was set before.
TEST(ThreadFlags, AWaitConsumesOnlyWhatItReturns) {
    run_ok([] {
        start_thread_runtime();
        run_in_thread([] {
            MoltThreadId self = molt_thread_get_current_id();
            EXPECT_EQ(molt_thread_flags_set(self, 0x1), 0x1u);
            // Polls for a bit that is not set. The 0x1 set before must survive this failed poll,
            // or the next wait would run into its timeout.
            EXPECT_EQ(molt_thread_flags_wait(0x2, MoltFlagWaitAny, 0), MoltFlagErrorResource);
            uint32_t start = molt_get_tick();
            EXPECT_EQ(molt_thread_flags_wait(0x1, MoltFlagWaitAny, 50), 0x1u);
            EXPECT_EQ(molt_get_tick() - start, 0u);  // at once, not after the time-out

            EXPECT_EQ(molt_thread_flags_set(self, 0x1), 0x1u);
            EXPECT_EQ(molt_thread_flags_wait(0x3, MoltFlagWaitAll, 0), MoltFlagErrorResource);
            EXPECT_EQ(molt_thread_flags_set(self, 0), 0x1u);  // the failed poll cleared nothing

            // A timed-out WaitAll keeps the bits it saw, and a blocking wait finds a flag that
            // was set while nobody waited.
            start = molt_get_tick();
            // Only 0x1 of the two bits is set, so the wait lasts the full 20 ticks. The next wait
            // still gets 0x1, and the word is 0 after that.
            EXPECT_EQ(molt_thread_flags_wait(0x3, MoltFlagWaitAll, 20), MoltFlagErrorTimeout);
            EXPECT_GE(molt_get_tick() - start, 20u);
            EXPECT_EQ(molt_thread_flags_wait(0x1, MoltFlagWaitAny, 20), 0x1u);
            EXPECT_EQ(molt_thread_flags_set(self, 0), 0u);

            // WaitAny returns the whole word but takes only the requested bits.
            molt_thread_flags_set(self, 0x6);
            // The word is 0x2 plus 0x4. The wait returns 0x6 but takes just 0x2, so the next wait
            // sees 0x4 alone.
            EXPECT_EQ(molt_thread_flags_wait(0x2, MoltFlagWaitAny, 10), 0x6u);
            EXPECT_EQ(molt_thread_flags_wait(0x4, MoltFlagWaitAny, 10), 0x4u);

            // A flag set by another thread while the waiter sleeps on different flags.
            spawn("Setter", 10, [self] {
                // This must not end the wait, yet it must not be lost either. It shows up in the
                // returned 0x18, which is 0x8 plus 0x10, and is still there for the final poll.
                molt_thread_flags_set(self, 0x8);  // not what the waiter wants
                molt_delay_tick(5);
                molt_thread_flags_set(self, 0x10);
            });
            start = molt_get_tick();
            EXPECT_EQ(molt_thread_flags_wait(0x10, MoltFlagWaitAny, 100), 0x18u);
            // Shows that the wait was ended by the flag and not by its timeout.
            EXPECT_LT(molt_get_tick() - start, 100u);
            EXPECT_EQ(molt_thread_flags_wait(0x8, MoltFlagWaitAny, 0), 0x8u);
        });
    });
}

TEST(ThreadSignal, CallbackAnswersInTheCallersContext) {
    run_ok([] {
        start_thread_runtime();
        MoltThread* thread = molt_thread_alloc_ex("Sig", 1024, [](void*) -> int32_t { return 0; },
                                                  nullptr);
        // Without a signal callback the answer is false. The thread is never started in this test,
        // so signalling doesn't depend on it running.
        EXPECT_FALSE(molt_thread_signal(thread, MoltSignalExit, nullptr));
        struct Seen {
            uint32_t signal = 0;
            void* arg = nullptr;
            std::string context_name;
        } seen;
        molt_thread_set_signal_callback(
            thread,
            [](uint32_t signal, void* arg, void* context) {
                // The callback's return value becomes the result of the signal call: true for
                // MoltSignalCustom, false for MoltSignalExit.
                auto* s = static_cast<Seen*>(context);
                s->signal = signal;
                s->arg = arg;
                s->context_name = current_task_name();
                return signal == MoltSignalCustom;
            },
            &seen);
        EXPECT_NE(molt_thread_get_signal_callback(thread), nullptr);
        int arg = 0;
        EXPECT_TRUE(molt_thread_signal(thread, MoltSignalCustom, &arg));
        EXPECT_EQ(seen.signal, static_cast<uint32_t>(MoltSignalCustom));
        EXPECT_EQ(seen.arg, &arg);
        EXPECT_EQ(seen.context_name, "Test");
        EXPECT_FALSE(molt_thread_signal(thread, MoltSignalExit, nullptr));
        molt_thread_free(thread);
    });
}

TEST(ThreadHeapTrace, AThreadThatFreesEverythingLogsABalanceOfZeroAtInfo) {
    auto run = run_ok([] {
        start_thread_runtime();
        MoltThread* thread = molt_thread_alloc_ex(
            "Tidy", 2048,
            [](void*) -> int32_t {
                void* block = molt_malloc(100);
                molt_free(block);
                return 0;
            },
            nullptr);
        // Tracing is switched on before start so that it covers the whole body.
        molt_thread_enable_heap_trace(thread);
        molt_thread_start(thread);
        molt_thread_join(thread);
        EXPECT_EQ(molt_thread_get_heap_size(thread), 0u);
        molt_thread_free(thread);

        MoltThread* leaky = molt_thread_alloc_ex(
            "Leaky", 2048,
            [](void*) -> int32_t {
                // Deliberately not freed, so 40 bytes remain on the thread's account when it ends.
                molt_malloc(40);
                return 0;
            },
            nullptr);
        molt_thread_enable_heap_trace(leaky);
        molt_thread_start(leaky);
        molt_thread_join(leaky);
        // The balance stays readable after join. It has to be read before the record is freed.
        EXPECT_EQ(molt_thread_get_heap_size(leaky), 40u);
        molt_thread_free(leaky);
    });
    const std::string log = molt::testing::plain(run.log);
    // The log level depends on the balance: zero is logged as information, a remainder as an
    // error. Including the line end makes sure that the number is matched in full.
    EXPECT_NE(log.find("[I][MoltThread] Tidy allocation balance: 0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[E][MoltThread] Leaky allocation balance: 40\r\n"), std::string::npos)
        << log;
}

TEST(ThreadList, GoneTasksAreDroppedAndNewTasksStartAtZeroCpu) {
    run_ok([] {
        start_thread_runtime();
        MoltThreadList* list = molt_thread_list_alloc();
        ASSERT_TRUE(molt_thread_enumerate(list));
        const size_t first_count = molt_thread_list_size(list);
        // Holds because no task is created or removed between the enumeration and this count.
        EXPECT_EQ(first_count, krn_task_get_count());
        bool found_test = false;
        for (size_t i = 0; i < first_count; i++) {
            const MoltThreadListItem* item = molt_thread_list_get_at(list, i);
            EXPECT_EQ(item->cpu, 0.0f) << item->name;  // nothing to compare with yet
            if (std::string(item->name) == "Test") {
                found_test = true;
                EXPECT_STREQ(item->state, "Running");
                EXPECT_STREQ(item->app_id, "system");
                EXPECT_EQ(item->priority, 16);
            }
        }
        EXPECT_TRUE(found_test);

        // A short-lived task disappears between two enumerations; a new thread appears.
        bool gone_done = false;
        KrnTask gone = spawn("Gone", 20, [&] { gone_done = true; });
        (void)gone;
        // Relies on the short task having finished by the time spawn returns. It is then gone
        // before the second enumeration.
        ASSERT_TRUE(gone_done);
        MoltThread* fresh = molt_thread_alloc_ex(
            "Fresh", 2048,
            [](void*) -> int32_t {
                // Much longer than the 5 ticks the test waits, so the thread is alive and blocked
                // when the list is refreshed.
                molt_delay_tick(50);
                return 0;
            },
            nullptr);
        molt_thread_set_appid(fresh, "fresh_app");
        molt_thread_start(fresh);
        molt_delay_tick(5);

        // Refreshes the same list object. Tasks known from the first pass are updated, missing
        // ones are removed and new ones are added.
        ASSERT_TRUE(molt_thread_enumerate(list));
        bool saw_fresh = false;
        for (size_t i = 0; i < molt_thread_list_size(list); i++) {
            const MoltThreadListItem* item = molt_thread_list_get_at(list, i);
            EXPECT_NE(std::string(item->name), "Gone");
            EXPECT_GE(item->cpu, 0.0f);
            EXPECT_LE(item->cpu, 200.0f);
            if (std::string(item->name) == "Fresh") {
                saw_fresh = true;
                // The list has an earlier refresh, but this item doesn't. With no previous counter
                // to subtract, its share reads 0 and not its whole run time so far.
                EXPECT_EQ(item->cpu, 0.0f);
                EXPECT_EQ(item->counter_previous, 0u);
                EXPECT_STREQ(item->app_id, "fresh_app");
                EXPECT_STREQ(item->state, "Blocked");
                EXPECT_EQ(item->stack_size, 2048u);
                EXPECT_EQ(item->thread, molt_thread_get_id(fresh));
            }
        }
        EXPECT_TRUE(saw_fresh);
        EXPECT_EQ(molt_thread_list_size(list), krn_task_get_count());
        molt_thread_join(fresh);
        molt_thread_free(fresh);
        molt_thread_list_free(list);
    });
}

TEST(ThreadList, ProcessComputesCpuFromCounters) {
    run_ok([] {
        MoltThreadList* list = molt_thread_list_alloc();
        // Only the addresses matter: they serve as three distinct keys in place of real tasks.
        int a = 0, b = 0, c = 0;
        MoltThreadListItem* busy = molt_thread_list_get_or_insert(list, &a);
        MoltThreadListItem* idle = molt_thread_list_get_or_insert(list, &b);
        MoltThreadListItem* stale = molt_thread_list_get_or_insert(list, &c);
        // Looking up a known key returns the existing item and doesn't add a second one.
        EXPECT_EQ(molt_thread_list_get_or_insert(list, &a), busy);
        busy->thread = &a;
        idle->thread = &b;
        stale->thread = &c;
        // Worked figures: busy ran 1250 - 1000 = 250 while the total grew by 2000 - 1000 = 1000,
        // which gives 25 percent. Idle has equal counters and gives 0.
        busy->counter_previous = 1000;
        busy->counter_current = 1250;
        idle->counter_previous = 500;
        idle->counter_current = 500;
        busy->tick = idle->tick = 7;
        // Differs from the tick 7 passed to process, which marks the item as not seen in this
        // refresh. Process removes it, so the stale pointer must not be used afterwards.
        stale->tick = 3;
        // The first call only supplies the run-time total that the second one is compared with.
        molt_thread_list_process(list, 1000, 7);
        molt_thread_list_process(list, 2000, 7);
        EXPECT_EQ(molt_thread_list_size(list), 2u);
        EXPECT_FLOAT_EQ(busy->cpu, 25.0f);
        EXPECT_EQ(idle->cpu, 0.0f);
        // Looking up the removed key inserts a new item with a zero counter. The size check has to
        // come before this, as the list holds three items again afterwards.
        EXPECT_EQ(molt_thread_list_get_or_insert(list, &c)->counter_current, 0u);  // fresh item
        molt_thread_list_free(list);
    });
}

// Two refreshes with the same run-time total (top with a tiny interval in virtual time): no
// division by zero, the figures read 0.
TEST(ThreadList, AZeroRunTimeDifferenceGivesZeroFigures) {
    run_ok([] {
        MoltThreadList* list = molt_thread_list_alloc();
        int a = 0;
        MoltThreadListItem* item = molt_thread_list_get_or_insert(list, &a);
        item->thread = &a;
        // The item's counter grows by 100 while the total stays at 1000, so the share would be 100
        // divided by 0.
        item->counter_previous = 100;
        item->counter_current = 200;
        item->tick = 5;
        molt_thread_list_process(list, 1000, 5);
        molt_thread_list_process(list, 1000, 5);
        EXPECT_EQ(item->cpu, 0.0f);
        EXPECT_EQ(molt_thread_list_get_isr_time(list), 0.0f);
        molt_thread_list_free(list);
    });
}

struct Misuse {
    // Becomes the last part of the test name, so it must be unique in the table and contain only
    // characters that GoogleTest accepts there.
    const char* name;
    // A plain function pointer, so a case body can't capture anything and has to set up all it
    // needs itself.
    void (*body)();
    const char* message;
};

// Returns at once. It serves cases that should fail before the body matters, and ServiceReturns,
// where returning is itself the misuse.
int32_t idle_body(void*) { return 0; }

class ThreadMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(ThreadMisuse, Crashes) {
    run_crash(
        [] {
            start_thread_runtime();
            // GetParam is a static member, so it can be called from this lambda without capturing
            // the fixture.
            GetParam().body();
        },
        GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadMisuse,
    ::testing::Values(
        Misuse{"StackSizeZero",
               [] { molt_thread_set_stack_size(molt_thread_alloc_ex("T", 0, idle_body, 0), 0); },
               kCheckFailed},
        Misuse{"StackSizeNotMultipleOfFour",
               [] { molt_thread_alloc_ex("T", 1022, idle_body, nullptr); }, kCheckFailed},
        Misuse{"StackSizeTooLarge",
               [] { molt_thread_alloc_ex("T", 262144, idle_body, nullptr); }, kCheckFailed},
        Misuse{"PriorityTooHigh",
               [] {
                   molt_thread_set_priority(molt_thread_alloc_ex("T", 1024, idle_body, nullptr),
                                            static_cast<MoltThreadPriority>(32));
               },
               kCheckFailed},
        Misuse{"StartWithoutBody",
               [] { molt_thread_start(molt_thread_alloc_ex("T", 1024, nullptr, nullptr)); },
               kCheckFailed},
        Misuse{"StartWithoutStack",
               [] { molt_thread_start(molt_thread_alloc_ex("T", 0, idle_body, nullptr)); },
               kCheckFailed},
        Misuse{"SetterWhileRunning",
               [] {
                   MoltThread* t = molt_thread_alloc_ex(
                       "T", 1024,
                       [](void*) -> int32_t {
                           molt_delay_tick(100);
                           return 0;
                       },
                       nullptr);
                   molt_thread_start(t);
                   // Gives the thread time to begin. It is then in the middle of its 100-tick
                   // delay when the setter is called.
                   molt_delay_tick(1);
                   molt_thread_set_name(t, "renamed");
               },
               kCheckFailed},
        Misuse{"FreeRunning",
               [] {
                   MoltThread* t = molt_thread_alloc_ex(
                       "T", 1024,
                       [](void*) -> int32_t {
                           molt_delay_tick(100);
                           return 0;
                       },
                       nullptr);
                   molt_thread_start(t);
                   molt_delay_tick(1);
                   molt_thread_free(t);
               },
               kCheckFailed},
        Misuse{"JoinSelf",
               [] {
                   MoltThread* t = molt_thread_alloc_ex(
                       "T", 1024,
                       [](void*) -> int32_t {
                           // The failing call happens inside the thread itself. The join below
                           // makes the test task wait while the thread gets there.
                           molt_thread_join(molt_thread_get_current());
                           return 0;
                       },
                       nullptr);
                   molt_thread_start(t);
                   molt_thread_join(t);
               },
               kCheckFailed},
        Misuse{"JoinService",
               [] {
                   MoltThread* t = molt_thread_alloc_service(
                       "Srv", 1024,
                       [](void*) -> int32_t {
                           // Loops forever because a returning service would crash with a
                           // different message. This way the failure comes from the join.
                           for (;;) molt_delay_tick(1000);
                       },
                       nullptr);
                   molt_thread_start(t);
                   molt_thread_join(t);
               },
               kCheckFailed},
        Misuse{"FreeService",
               [] { molt_thread_free(molt_thread_alloc_service("Srv", 1024, idle_body, 0)); },
               kCheckFailed},
        Misuse{"ServiceStackSizeChange",
               [] {
                   molt_thread_set_stack_size(
                       molt_thread_alloc_service("Srv", 1024, idle_body, nullptr), 2048);
               },
               kCheckFailed},
        Misuse{"ServiceReturns",
               [] {
                   molt_thread_start(molt_thread_alloc_service("Srv", 1024, idle_body, nullptr));
                   // Lets the service run and return, so the crash is raised before this body
                   // ends.
                   molt_delay_tick(10);
               },
               "Service threads MUST NOT return"},
        Misuse{"YieldFromInterrupt", [] { in_interrupt(0, [] { molt_thread_yield(); }); },
               kCheckFailed},
        Misuse{"ListIndexOutOfRange",
               [] { molt_thread_list_get_at(molt_thread_list_alloc(), 0); }, kCheckFailed},
        Misuse{"EnumerateFromInterrupt",
               [] {
                   // Allocated outside the interrupt, so that enumerating is the only list call
                   // made inside it.
                   MoltThreadList* list = molt_thread_list_alloc();
                   in_interrupt(0, [list] { molt_thread_enumerate(list); });
               },
               kCheckFailed}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace
