// The SARADC identification output on its PWM pin, and printing through the standard I/O
// binding into each thread's own standard output.
#include <molt_bsp/saradc.h>
#include <molt_bsp/stdio.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/semaphore.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <platform/rp2350/stdio.h>

#include <string>

#include "board_fixture.h"

namespace {

using board_test::Board;
using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

constexpr const char* kCheckFailed = "molt_check failed";

// The reference points into the board's PWM model, so it shows the current level at each read and
// must not outlive the Board.
const sim::PwmSlice& saradc_slice(Board& b) {
    return b.chip.pwm.slice(sim::Pwm::slice_of_pin(board_test::kSaradcPin));
}

TEST(Saradc, StartsAtIdOneWithZeroDuty) {
    run_ok([] {
        Board b;
        molt_bsp_saradc_init();
        EXPECT_EQ(molt_bsp_saradc_get_id(), MoltBspSaradcId1);
        EXPECT_EQ(saradc_slice(b).level_a, 0);
        EXPECT_EQ(b.chip.pwm.duty(board_test::kSaradcPin), 0.0);
        EXPECT_NEAR(b.chip.pwm.frequency_hz(sim::Pwm::slice_of_pin(board_test::kSaradcPin)), 2000,
                    50);  // an integer clock divider: within 2.5 %
    });
}

TEST(Saradc, EveryIdSetsItsDuty) {
    const auto run = run_ok([] {
        Board b;
        molt_bsp_saradc_init();
        // Indexed directly by ID. IDs start at 1, so entry 0 is only padding, and ID 1 really has
        // duty 0.
        constexpr uint16_t kDuty[] = {0,    0,    416,  816,  1231, 1658,
                                      2048, 2437, 2862, 3279, 3680, 4095};
        // Starts below any real duty, so that ID 1 with its duty of 0 passes the strict
        // comparison. From there each ID must give a higher duty than the one before, which keeps
        // the IDs distinguishable.
        double last = -1;
        for (int id = MoltBspSaradcId1; id <= MoltBspSaradcId11; id++) {
            molt_bsp_saradc_set_id(static_cast<MoltBspSaradcId>(id));
            EXPECT_EQ(molt_bsp_saradc_get_id(), id);
            EXPECT_EQ(molt_bsp_saradc_duty(static_cast<MoltBspSaradcId>(id)), kDuty[id]);
            EXPECT_EQ(saradc_slice(b).level_a, kDuty[id]) << id;
            const double duty = b.chip.pwm.duty(board_test::kSaradcPin);
            EXPECT_GT(duty, last) << id;
            last = duty;
        }
        EXPECT_GT(last, 0.999);  // ID 11: the full 12-bit scale
    });
    EXPECT_NE(plain(run.log).find("[I][MoltBspSaradc] SARADC ID set to 11 with PWM duty cycle 4095"),
              std::string::npos);
}

// The first value past ID 11 must be refused, so the upper limit is exclusive.
TEST(Saradc, IdTwelveIsFatal) {
    run_crash(
        [] {
            Board b;
            molt_bsp_saradc_init();
            molt_bsp_saradc_set_id(MoltBspSaradcIdMax);
        },
        kCheckFailed);
}

// Zero lies below the first ID and needs a lower bound of its own; a check against the maximum
// alone would let it through.
TEST(Saradc, IdZeroIsFatal) {
    run_crash(
        [] {
            Board b;
            molt_bsp_saradc_init();
            molt_bsp_saradc_set_id(static_cast<MoltBspSaradcId>(0));
        },
        kCheckFailed);
}

// A thread whose standard output goes into `out`; `body` runs in it.
struct Captured {
    // Filled by the printing thread. The tests read it after joining that thread, or while the
    // thread is held at the gate.
    std::string out;
    MoltSemaphore* gate = nullptr;  // when set, each write waits for it first
};

void capture_write(const char* data, size_t size, void* context) {
    auto* c = static_cast<Captured*>(context);
    if (c->gate != nullptr) {
        // Once opened the gate stays open.
        (void)molt_semaphore_acquire(c->gate, MoltWaitForever);
        (void)molt_semaphore_release(c->gate);
    }
    // Appending comes after the gate, so `out` stays empty for as long as the writer is blocked.
    c->out.append(data, size);
}

// Passed to the thread by address, so it and its Captured must live until the thread has been
// joined. `body` is a plain function pointer, which means the lambdas given here cannot capture
// anything.
struct ThreadBody {
    Captured* captured;
    void (*body)();
};

MoltThread* start_printer(const char* name, ThreadBody* tb) {
    MoltThread* t = molt_thread_alloc_ex(
        name, 4096,
        [](void* context) -> int32_t {
            auto* tb = static_cast<ThreadBody*>(context);
            // The callback belongs to the calling thread, so it is installed from inside the new
            // thread and before the body prints.
            molt_thread_set_stdout_callback(capture_write, tb->captured);
            tb->body();
            // Pushes out text still held in the thread's output buffer, so that a caller who has
            // joined the thread sees all of it.
            molt_thread_stdout_flush();
            return 0;
        },
        tb);
    molt_thread_start(t);
    return t;
}

TEST(Stdio, PrintingGoesToTheThreadsStdoutWithCrlf) {
    const auto run = run_ok([] {
        Board b;
        molt_bsp_stdio_init();
        Captured captured;
        ThreadBody tb{&captured, [] {
                          stdio_printf("one\ntwo %d\n", 2);
                          stdio_printf("three\r");
                          stdio_printf("\nfour\r\n");  // the CR before was remembered
                          stdio_puts("five");
                          stdio_putchar('\n');
                      }};
        MoltThread* t = start_printer("Printer", &tb);
        molt_thread_join(t);
        // Each bare LF gains a CR. The CR ending "three" and the LF opening the next call form one
        // pair, not two, and an existing CR LF passes unchanged. stdio_puts adds its own line end,
        // and the single LF after it makes the final empty line.
        EXPECT_EQ(captured.out, "one\r\ntwo 2\r\nthree\r\nfour\r\nfive\r\n\r\n");
    });
    EXPECT_NE(plain(run.log).find("[I][MoltBspStdio] Stdio initialized\r\n"), std::string::npos);
}

TEST(Stdio, AThreadBlockedOnItsOutputDoesNotStallAnother) {
    run_ok([] {
        Board b;
        molt_bsp_stdio_init();
        Captured blocked;
        // Starts with no token, so the first write waits until the test releases the gate.
        blocked.gate = molt_semaphore_alloc(1, 0);
        Captured free_running;
        ThreadBody slow{&blocked, [] { stdio_printf("stuck\n"); }};
        ThreadBody fast{&free_running, [] { stdio_printf("through\n"); }};
        MoltThread* a = start_printer("Blocked", &slow);
        molt_delay_ms(5);  // "Blocked" now waits inside its output
        MoltThread* f = start_printer("Free", &fast);
        // This join returns only if the second thread can finish printing while the first is still
        // inside its write callback. A lock shared by all printers and held across the callback
        // would hang the test here.
        molt_thread_join(f);
        EXPECT_EQ(free_running.out, "through\r\n");
        EXPECT_EQ(blocked.out, "");
        // The gate must open before the join below, which would otherwise wait forever for the
        // blocked writer.
        ASSERT_EQ(molt_semaphore_release(blocked.gate), MoltStatusOk);
        molt_thread_join(a);
        EXPECT_EQ(blocked.out, "stuck\r\n");
    });
}

TEST(Stdio, InputComesFromTheThreadsStdin) {
    run_ok([] {
        Board b;
        molt_bsp_stdio_init();
        // Static, because the thread entry is a lambda without captures and could not reach a
        // local variable.
        static std::string got;
        MoltThread* t = molt_thread_alloc_ex(
            "Reader", 4096,
            [](void*) -> int32_t {
                // Puts two bytes back into this thread's own input. The two reads that follow take
                // them in order, "h" then "i", so no input source is needed.
                molt_thread_stdin_unread("hi", 2);
                got.push_back(static_cast<char>(stdio_getchar()));
                got.push_back(static_cast<char>(stdio_getchar()));
                return 0;
            },
            nullptr);
        molt_thread_start(t);
        molt_thread_join(t);
        EXPECT_EQ(got, "hi");
    });
}

}  // namespace
