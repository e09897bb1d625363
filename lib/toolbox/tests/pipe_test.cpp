// The pipe: transfers, breakage seen by blocking calls and by the event loop, freeing in either
// order, standard I/O and misuse.
#include <gtest/gtest.h>

#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <toolbox/pipe.h>

#include <functional>
#include <string>

using molt::testing::run_crash;
using molt::testing::run_ok;
using molt::testing::spawn;

namespace {

constexpr const char* kCheckFailed = "molt_check failed";

// Must run before in_thread, which creates a MoltThread; the tests that use only spawned tasks do
// without it.
void start_threads() {
    molt_thread_init();
    spawn("Scrub", 4, [] { molt_thread_scrub(); });
}

// Runs the body on a MoltThread and returns only after the join, so the body may capture the
// caller's locals by reference.
void in_thread(std::function<void()> body) {
    // The thread entry takes a plain pointer, so the callable lives on the heap and is deleted
    // only after the join, when the thread can no longer use it.
    auto* fn = new std::function<void()>(std::move(body));
    MoltThread* thread = molt_thread_alloc_ex(
        "Worker", 8192,
        [](void* c) -> int32_t {
            (*static_cast<std::function<void()>*>(c))();
            return 0;
        },
        fn);
    molt_thread_start(thread);
    molt_thread_join(thread);
    molt_thread_free(thread);
    delete fn;
}

TEST(Pipe, BytesFlowBothWaysWithRolesAndCounts) {
    run_ok([] {
        PipeSideBundle bundle = pipe_alloc(16, 1);
        PipeSide* alice = bundle.alices_side;
        PipeSide* bob = bundle.bobs_side;
        EXPECT_EQ(pipe_role(alice), PipeRoleAlice);
        EXPECT_EQ(pipe_role(bob), PipeRoleBob);
        EXPECT_EQ(pipe_state(alice), PipeStateOpen);
        EXPECT_EQ(pipe_send(alice, "hello", 5), 5u);
        EXPECT_EQ(pipe_bytes_available(bob), 5u);
        // Each direction has its own count: 5 of the 16 bytes towards Bob are taken, which leaves
        // 11.
        EXPECT_EQ(pipe_spaces_available(alice), 11u);
        char buffer[8] = {};
        EXPECT_EQ(pipe_receive(bob, buffer, 5), 5u);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_EQ(pipe_send(bob, "ok", 2), 2u);
        EXPECT_EQ(pipe_receive(alice, buffer, 2), 2u);
        EXPECT_EQ(std::string(buffer, 2), "ok");
        // A zero-length send is allowed and returns at once with 0.
        EXPECT_EQ(pipe_send(alice, "x", 0), 0u);
        pipe_free(alice);
        EXPECT_EQ(pipe_state(bob), PipeStateBroken);
        pipe_free(bob);
    });
}

// Alice asks for 10 bytes but gets 4 at about tick 20, then keeps waiting until Bob's end is freed
// at about tick 50. The break ends the wait, and the bytes that had arrived are still returned.
TEST(Pipe, ReceiveReturnsThePartialCountWithinOneCheckPeriodOfTheBreak) {
    run_ok([] {
        PipeSideBundle bundle = pipe_alloc(16, 1);
        PipeSide* bob = bundle.bobs_side;
        uint32_t freed_at = 0;
        spawn("Bob", 10, [bob, &freed_at] {
            molt_delay_tick(20);
            EXPECT_EQ(pipe_send(bob, "abcd", 4), 4u);
            molt_delay_tick(30);
            // Taken just before the free, so the limit below covers the free itself. A value other
            // than zero also proves that Bob got this far before the receive returned.
            freed_at = molt_get_tick();
            pipe_free(bob);
        });
        char buffer[10] = {};
        EXPECT_EQ(pipe_receive(bundle.alices_side, buffer, 10), 4u);
        EXPECT_EQ(std::string(buffer, 4), "abcd");
        ASSERT_NE(freed_at, 0u);
        EXPECT_LE(molt_get_tick() - freed_at, 101u);
        pipe_free(bundle.alices_side);
    });
}

TEST(Pipe, ReceiveWithTimeoutReturnsAtTheTimeoutOrWithWhatArrived) {
    run_ok([] {
        PipeSideBundle bundle = pipe_alloc(16, 1);
        char buffer[8] = {};
        const uint32_t start = molt_get_tick();
        EXPECT_EQ(pipe_receive_timeout(bundle.bobs_side, buffer, 4, 30), 0u);
        // With no data the wait lasts exactly the timeout, neither shorter nor rounded up.
        EXPECT_EQ(molt_get_tick() - start, 30u);
        EXPECT_EQ(pipe_send(bundle.alices_side, "ab", 2), 2u);
        // Two of the four requested bytes are there, so the call gives back 2 instead of dropping
        // them or reporting 0.
        EXPECT_EQ(pipe_receive_timeout(bundle.bobs_side, buffer, 4, 30), 2u);
        EXPECT_EQ(std::string(buffer, 2), "ab");
        pipe_free(bundle.alices_side);
        pipe_free(bundle.bobs_side);
    });
}

TEST(Pipe, SendBlocksUntilTheReaderFreesItsEndThenReturnsWhatFit) {
    run_ok([] {
        PipeSideBundle bundle = pipe_alloc(8, 1);
        PipeSide* bob = bundle.bobs_side;
        bool freed = false;
        spawn("Bob", 10, [bob, &freed] {
            // The long delay makes the sender stay blocked through a good many ticks, so a send
            // that gave up early would fail the time check below.
            molt_delay_tick(450);  // never reads
            pipe_free(bob);
            freed = true;
        });
        const std::string data(20, 'z');
        const uint32_t start = molt_get_tick();
        // The pipe holds 8 bytes and nobody reads, so 8 of the 20 are accepted and the other 12
        // wait for space until the break. The result is the accepted part, although no one will
        // read it.
        EXPECT_EQ(pipe_send(bundle.alices_side, data.data(), data.size()), 8u);
        EXPECT_TRUE(freed);
        EXPECT_GE(molt_get_tick() - start, 450u);
        pipe_free(bundle.alices_side);
    });
}

class PipeFreeOrder : public ::testing::TestWithParam<bool> {};

// Runs in both orders, since neither side may own the shared part alone: the first free only
// breaks the pipe, and the second must give back all the memory.
TEST_P(PipeFreeOrder, TheSecondFreeReleasesTheSharedPart) {
    const bool alice_first = GetParam();
    run_ok([alice_first] {
        // Measured before the allocation, so that equality at the end proves nothing of the pipe
        // is left on the heap.
        const size_t before = memmgr_get_free_heap();
        PipeSideBundle bundle = pipe_alloc(32, 1);
        PipeSide* first = alice_first ? bundle.alices_side : bundle.bobs_side;
        PipeSide* second = alice_first ? bundle.bobs_side : bundle.alices_side;
        pipe_free(first);
        EXPECT_EQ(pipe_state(second), PipeStateBroken);
        EXPECT_LT(memmgr_get_free_heap(), before);  // the shared part still lives
        char byte;
        // On a broken and empty pipe the receive must return 0 instead of waiting for bytes that
        // can't come.
        EXPECT_EQ(pipe_receive(second, &byte, 1), 0u);
        pipe_free(second);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

INSTANTIATE_TEST_SUITE_P(Orders, PipeFreeOrder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AliceFirst" : "BobFirst");
                         });

// Callback context for counting calls. The loop must be set before the count can reach stop_at,
// because the callback then stops it.
struct BrokenCount {
    int calls = 0;
    MoltEventLoop* loop = nullptr;
    int stop_at = 1000;
};

void count_broken(PipeSide*, void* context) {
    auto* count = static_cast<BrokenCount*>(context);
    // Counts first, then compares, so stop_at 5 stops the loop during the fifth call.
    if (++count->calls >= count->stop_at) {
        molt_event_loop_stop(count->loop);
    }
}

// Runs Alice's loop with a broken callback while Bob is freed by another task after 10 ticks;
// the loop stops after `run_ticks` or after `stop_at` calls.
int broken_calls(MoltEventLoopEvent flags, uint32_t run_ticks, int stop_at) {
    int calls = 0;
    start_threads();
    in_thread([&] {
        PipeSideBundle bundle = pipe_alloc(8, 1);
        MoltEventLoop* loop = molt_event_loop_alloc();
        BrokenCount count;
        count.loop = loop;
        count.stop_at = stop_at;
        // Attaching comes first because setting a callback on a detached side crashes. The context
        // is set before the callback so that no call can see it missing.
        pipe_attach_to_event_loop(bundle.alices_side, loop);
        pipe_set_callback_context(bundle.alices_side, &count);
        pipe_set_broken_callback(bundle.alices_side, count_broken, flags);
        PipeSide* bob = bundle.bobs_side;
        // Bob's side is freed from another task, so the break happens while the loop is running
        // and has to wake it.
        spawn("Bob", 20, [bob] {
            molt_delay_tick(10);
            pipe_free(bob);
        });
        // Ends the run when the callback count never reaches stop_at, as in the edge case, where
        // one call is expected and stop_at is 1000.
        MoltEventLoopTimer* stop = molt_event_loop_timer_alloc(
            loop, [](void* c) { molt_event_loop_stop(static_cast<MoltEventLoop*>(c)); },
            MoltEventLoopTimerTypeOnce, loop);
        molt_event_loop_timer_start(stop, run_ticks);
        molt_event_loop_run(loop);
        // Copied out because count lives on the worker's stack and is gone after in_thread
        // returns.
        calls = count.calls;
        molt_event_loop_timer_stop(stop);
        molt_event_loop_timer_free(stop);
        // The order matters: the timer goes before its loop, and the side is detached before the
        // loop is freed and before its own free, which crashes while attached.
        pipe_detach_from_event_loop(bundle.alices_side);
        molt_event_loop_free(loop);
        pipe_free(bundle.alices_side);
    });
    return calls;
}

TEST(PipeEventLoop, BrokenCallbackFiresOnceWithEdge) {
    // Bob leaves at about tick 10 and the loop runs until tick 50, so a repeating callback would
    // have time to show up as a count above 1.
    run_ok([] { EXPECT_EQ(broken_calls(MoltEventLoopEventFlagEdge, 50, 1000), 1); });
}

TEST(PipeEventLoop, BrokenCallbackRepeatsWithoutEdge) {
    // Without flags the callback keeps firing for as long as the pipe stays broken, so it is the
    // fifth call that stops the loop, ahead of the 50-tick timer.
    run_ok([] { EXPECT_EQ(broken_calls(static_cast<MoltEventLoopEvent>(0), 50, 5), 5); });
}

TEST(PipeEventLoop, DataArrivedAndSpaceFreedCallbacks) {
    run_ok([] {
        start_threads();
        in_thread([] {
            // Four bytes hold the whole of "ping", so Bob's two sends can't block even if Alice is
            // slow to read.
            PipeSideBundle bundle = pipe_alloc(4, 1);
            PipeSide* alice = bundle.alices_side;
            MoltEventLoop* loop = molt_event_loop_alloc();
            struct Seen {
                std::string received;
                int space = 0;
                MoltEventLoop* loop = nullptr;
            } seen;
            seen.loop = loop;
            pipe_attach_to_event_loop(alice, loop);
            pipe_set_callback_context(alice, &seen);
            pipe_set_data_arrived_callback(
                alice,
                [](PipeSide* side, void* c) {
                    auto* s = static_cast<Seen*>(c);
                    char byte;
                    // Checking the available count first keeps the receive from blocking inside
                    // the loop's callback. Reading until empty matters because, without the edge
                    // flag, leftover bytes would trigger the callback again.
                    while (pipe_bytes_available(side) && pipe_receive(side, &byte, 1) == 1) {
                        s->received += byte;
                    }
                    // The text comes in two parts, so after "pi" the loop must go on; only the
                    // complete word stops it.
                    if (s->received == "ping") {
                        molt_event_loop_stop(s->loop);
                    }
                },
                static_cast<MoltEventLoopEvent>(0));
            // Space towards Bob is there at once: a Once subscription fires a single time.
            pipe_set_space_freed_callback(
                alice, [](PipeSide*, void* c) { static_cast<Seen*>(c)->space++; },
                MoltEventLoopEventFlagOnce);
            PipeSide* bob = bundle.bobs_side;
            spawn("Bob", 10, [bob] {
                molt_delay_tick(5);
                EXPECT_EQ(pipe_send(bob, "pi", 2), 2u);
                molt_delay_tick(5);
                EXPECT_EQ(pipe_send(bob, "ng", 2), 2u);
            });
            molt_event_loop_run(loop);
            EXPECT_EQ(seen.received, "ping");
            // The space was there from the start and Alice's side sends nothing, so one call shows
            // that the Once subscription wasn't repeated.
            EXPECT_EQ(seen.space, 1);
            // Clearing a callback is allowed, and a new one may be set afterwards.
            pipe_set_data_arrived_callback(alice, nullptr, static_cast<MoltEventLoopEvent>(0));
            pipe_detach_from_event_loop(alice);
            molt_event_loop_free(loop);
            pipe_free(bob);
            pipe_free(alice);
        });
    });
}

TEST(Pipe, InstalledAsStdioCarriesPrintingAndReading) {
    run_ok([] {
        start_threads();
        PipeSideBundle bundle = pipe_alloc(64, 1);
        PipeSide* bob = bundle.bobs_side;
        // Sent before the worker starts, so its stdin read finds the bytes even with a timeout of
        // 0.
        EXPECT_EQ(pipe_send(bundle.alices_side, "in", 2), 2u);
        // The pipe is installed on the worker, the same thread that then prints and reads, so the
        // test's own task keeps its standard I/O.
        in_thread([bob] {
            pipe_install_as_stdio(bob);
            molt_thread_stdout_write("out line\n", 9);
            char buffer[2];
            EXPECT_EQ(molt_thread_stdin_read(buffer, 2, 0), 2u);
            EXPECT_EQ(std::string(buffer, 2), "in");
        });
        char received[9];
        // Asks for exactly the 9 bytes written. Bob's side is still open here, so asking for more
        // would wait without end.
        EXPECT_EQ(pipe_receive(bundle.alices_side, received, 9), 9u);
        EXPECT_EQ(std::string(received, 9), "out line\n");
        pipe_free(bob);
        pipe_free(bundle.alices_side);
    });
}

// One forbidden call sequence; the body gets a new pipe with both sides open and detached, and a
// new loop.
struct Misuse {
    const char* name;
    void (*body)(PipeSideBundle bundle, MoltEventLoop* loop);
};

// Two separate empty callbacks, so that setting the second is a real replacement and not a repeat
// of the same pointer.
void on_data(PipeSide*, void*) {}
void on_other_data(PipeSide*, void*) {}

class PipeMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(PipeMisuse, Crashes) {
    run_crash(
        [] {
            start_threads();
            // Frees nothing, since the body is expected to end the program before it returns.
            in_thread([] { GetParam().body(pipe_alloc(8, 1), molt_event_loop_alloc()); });
        },
        kCheckFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeMisuse,
    ::testing::Values(
        Misuse{"DataArrivedSetTwice",
               [](PipeSideBundle b, MoltEventLoop* loop) {
                   pipe_attach_to_event_loop(b.alices_side, loop);
                   pipe_set_data_arrived_callback(b.alices_side, on_data,
                                                  static_cast<MoltEventLoopEvent>(0));
                   // A callback that is set can't be replaced directly; it must first be cleared
                   // with nullptr.
                   pipe_set_data_arrived_callback(b.alices_side, on_other_data,
                                                  static_cast<MoltEventLoopEvent>(0));
               }},
        Misuse{"DirectionBitInFlags",
               [](PipeSideBundle b, MoltEventLoop* loop) {
                   pipe_attach_to_event_loop(b.alices_side, loop);
                   // The callback type already fixes the direction, so the flags may carry
                   // modifiers such as Edge or Once but no direction bit.
                   pipe_set_broken_callback(b.alices_side, on_data, MoltEventLoopEventIn);
               }},
        Misuse{"CallbackWhileDetached",
               [](PipeSideBundle b, MoltEventLoop*) {
                   pipe_set_space_freed_callback(b.bobs_side, on_data,
                                                 static_cast<MoltEventLoopEvent>(0));
               }},
        Misuse{"AttachTwice",
               [](PipeSideBundle b, MoltEventLoop* loop) {
                   pipe_attach_to_event_loop(b.alices_side, loop);
                   pipe_attach_to_event_loop(b.alices_side, loop);
               }},
        Misuse{"DetachUnattached",
               [](PipeSideBundle b, MoltEventLoop*) { pipe_detach_from_event_loop(b.bobs_side); }},
        Misuse{"FreeAttached",
               [](PipeSideBundle b, MoltEventLoop* loop) {
                   pipe_attach_to_event_loop(b.alices_side, loop);
                   pipe_free(b.alices_side);
               }},
        Misuse{"ContextOverwritten",
               [](PipeSideBundle b, MoltEventLoop*) {
                   // Two variables give two different non-null contexts; the second call must
                   // crash instead of replacing the first.
                   static int x, y;
                   pipe_set_callback_context(b.alices_side, &x);
                   pipe_set_callback_context(b.alices_side, &y);
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace
