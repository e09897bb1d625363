// The test harness around the simulated core: crashes are observed, runs stop where asked, and
// virtual time moves only when the core is idle or busy-waits.
#include <gtest/gtest.h>

#include <atomic>

#include "krn_test_support.h"

using namespace krntest;

TEST(SimcoreHarness, HaltInTheTaskIsReportedAndTheProcessSurvives) {
    static bool after_halt = false;
    const simcore::TaskRun run = simcore::run_task([] {
        krn_halt("disk on fire");
        after_halt = true;
    });
    EXPECT_TRUE(run.halted);
    EXPECT_FALSE(run.finished);
    EXPECT_NE(run.message.find("disk on fire"), std::string::npos) << run.message;
    EXPECT_FALSE(after_halt);
    EXPECT_TRUE(simcore::halted());
    EXPECT_NE(simcore::halt_message().find("disk on fire"), std::string::npos);
}

TEST(SimcoreHarness, HaltInAnotherTaskOrAHandlerIsReported) {
    // A halt ends the run, so each place a crash can come from has its own test.
    const simcore::TaskRun run = simcore::run_task([] {
        spawn("crasher", 20, [] { krn_halt("crash in a second task"); });
        krn_delay(5);
    });
    EXPECT_TRUE(run.halted);
    EXPECT_FALSE(run.finished);
    EXPECT_NE(run.message.find("crash in a second task"), std::string::npos) << run.message;
}

TEST(SimcoreHarness, HaltInAnInterruptHandlerIsReported) {
    const simcore::TaskRun run = simcore::run_task([] {
        on_irq(3, [] { krn_halt("crash in a handler"); });
        simcore::schedule_in(2500, [] { simcore::irq_raise(3); });
        krn_delay(10);
    });
    EXPECT_TRUE(run.halted);
    EXPECT_FALSE(run.finished);
    EXPECT_NE(run.message.find("crash in a handler"), std::string::npos) << run.message;
}

TEST(SimcoreHarness, FailedKernelAssertionHalts) {
    // Misuse inside the kernel ends in a halt, reported like any crash.
    const simcore::TaskRun run = simcore::run_task([] { krn_task_priority_set(nullptr, 99); });
    EXPECT_TRUE(run.halted);
    EXPECT_FALSE(run.finished);
    EXPECT_FALSE(run.message.empty());
}

TEST(SimcoreHarness, RunUntilStopsAtTheGivenTime) {
    static std::vector<uint64_t> wake_times;
    static uint64_t boot_us = 0;
    simcore::Config config;
    config.start_us = 5'000'000;
    simcore::init(config);
    simcore::boot([] {
        boot_us = simcore::boot_time_us();
        spawn("ticker", 5, [] {
            for (;;) {
                krn_delay(1);
                wake_times.push_back(simcore::now_us());
            }
        });
        krn_start_scheduler();
    });
    // Nothing has run before the harness runs the core.
    EXPECT_TRUE(wake_times.empty());
    EXPECT_TRUE(simcore::run_until(config.start_us + 10'500));
    EXPECT_EQ(boot_us, config.start_us);
    ASSERT_FALSE(wake_times.empty());
    EXPECT_LE(wake_times.back(), config.start_us + 10'500);
    EXPECT_GT(wake_times.back(), config.start_us + 9'000);
    const size_t first_part = wake_times.size();
    EXPECT_TRUE(simcore::run_for(10'000));
    EXPECT_GE(wake_times.size(), first_part + 9);
    EXPECT_LE(wake_times.size(), first_part + 11);
    EXPECT_LE(wake_times.back(), config.start_us + 20'500);
    for (size_t i = 1; i < wake_times.size(); i++) {
        EXPECT_EQ(wake_times[i] - wake_times[i - 1], simcore::kTickPeriodUs) << "at " << i;
    }
    EXPECT_FALSE(simcore::halted());
}

TEST(SimcoreHarness, VirtualTimeJumpsWhileIdleAndStandsStillWhileComputing) {
    static uint64_t before = 0, after = 0, compute_start = 0, compute_end = 0;
    static KrnTick ticks = 0;
    static uint64_t event_at = 0, event_ran_at = 0;
    static uint64_t busy_start = 0, busy_end = 0;
    const simcore::TaskRun run = simcore::run_task([] {
        krn_delay(1);
        // A hundred seconds of idling pass without a hundred wall-clock seconds.
        before = simcore::now_us();
        const KrnTick t0 = krn_get_tick_count();
        krn_delay(100'000);
        after = simcore::now_us();
        ticks = krn_get_tick_count() - t0;
        // Host work without kernel or platform calls takes no simulated time.
        compute_start = simcore::now_us();
        volatile uint64_t sink = 0;
        for (int i = 0; i < 1'000'000; i++) {
            sink = sink + static_cast<uint64_t>(i);
        }
        compute_end = simcore::now_us();
        // A busy-wait moves time by exactly its length.
        busy_start = simcore::now_us();
        simcore::busy_wait_us(1234);
        busy_end = simcore::now_us();
        // A device event runs at its time while the core idles.
        event_at = simcore::now_us() + 777'777;
        simcore::schedule_at(event_at, [] { event_ran_at = simcore::now_us(); });
        krn_delay(1000);
    }, 16, 200'000'000ull);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(ticks, 100'000u);
    EXPECT_EQ(after - before, 100'000ull * simcore::kTickPeriodUs);
    EXPECT_EQ(compute_end, compute_start);
    EXPECT_EQ(busy_end - busy_start, 1234u);
    EXPECT_EQ(event_ran_at, event_at);
}

TEST(SimcoreHarness, RunUntilConditionStopsWhenItHolds) {
    static std::atomic<int> count{0};
    simcore::init(simcore::Config{});
    simcore::boot([] {
        spawn("counter", 5, [] {
            for (;;) {
                krn_delay(10);
                count++;
            }
        });
        krn_start_scheduler();
    });
    EXPECT_TRUE(simcore::run_until_condition([] { return count.load() >= 3; }, 1'000'000));
    EXPECT_EQ(count.load(), 3);
    EXPECT_FALSE(simcore::run_until_condition([] { return count.load() >= 1000; }, 50'000));
    EXPECT_LT(count.load(), 1000);
}
