// The CPU mode service: states as the host link reports them, invalid states, and the
// start-up application stopped 300 ms after the last "powered off".
#include <cpu_mode/cpu_mode.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>

#include <string>
#include <vector>

namespace {

using molt::testing::plain;

// Runs the real service against a fake desktop whose hooks read and change one global. The start
// helper brings up the runtime, opens the service's record and installs the hooks; the tests then
// report states, let simulated time pass and look at which ids were stopped. Each test calls start
// inside its own run, before anything else touches the service.
struct FakeDesktop {
    const char* running = nullptr;
    std::vector<std::string> stopped;
};
FakeDesktop g_desktop;

CpuMode* start() {
    molt_thread_init();
    molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
    molt_record_init();
    molt_thread_start(molt_thread_alloc_service("CpuModeSrv", 1024, cpu_mode_srv, nullptr));
    auto* cpu_mode = static_cast<CpuMode*>(molt_record_open(RECORD_CPU_MODE));
    // The global outlives a single test, so it is reset before the new service can reach it
    // through the hooks.
    g_desktop = FakeDesktop{};
    const CpuModeDesktop desktop{
        [](void*) { return g_desktop.running; },
        [](void*, const char* id) {
            g_desktop.stopped.emplace_back(id);
            // Behaves like an application that has ended: the next question for the running id
            // gets none.
            g_desktop.running = nullptr;
        },
        nullptr};
    cpu_mode_set_desktop(cpu_mode, &desktop);
    return cpu_mode;
}

CpuState state_of(CpuMode* cpu_mode) {
    // Starts with 10, a value the service refuses to store, so a read that leaves the output
    // untouched shows up in the comparison.
    CpuState state = CpuStateNumStates;
    EXPECT_TRUE(cpu_mode_get_cpu_state(cpu_mode, &state));
    return state;
}

}  // namespace

TEST(CpuMode, StoresValidStatesAndRefusesOthers) {
    auto run = molt::testing::run_ok([] {
        CpuMode* cpu_mode = start();
        EXPECT_EQ(state_of(cpu_mode), CpuStateUnknown);
        EXPECT_TRUE(cpu_mode_set_cpu_state(cpu_mode, CpuStateOnline));
        EXPECT_EQ(state_of(cpu_mode), CpuStateOnline);
        // 10 is the first value past the last state and 255 the largest a byte holds, so both ends
        // of the refused range are tried.
        EXPECT_FALSE(cpu_mode_set_cpu_state(cpu_mode, 10));
        EXPECT_FALSE(cpu_mode_set_cpu_state(cpu_mode, 255));
        EXPECT_EQ(state_of(cpu_mode), CpuStateOnline);
    });
    const std::string log = plain(run.log);
    EXPECT_NE(log.find("[E][CpuMode] Invalid CPU state from I2C: 10"), std::string::npos) << log;
    EXPECT_NE(log.find("[E][CpuMode] Invalid CPU state from I2C: 255"), std::string::npos);
}

TEST(CpuMode, PoweredOffStopsOnlyTheStartUpApplicationsAfter300Ms) {
    molt::testing::run_ok([] {
        CpuMode* cpu_mode = start();
        struct Case {
            const char* app;
            bool stopped;
        };
        // Both start-up applications must be stopped, while another application and an empty
        // desktop must be left alone.
        for (const Case& c : {Case{"cpu_app_start", true}, Case{"cpu_app_maskrom", true},
                              Case{"desktop_settings", false}, Case{nullptr, false}}) {
            g_desktop.running = c.app;
            g_desktop.stopped.clear();
            EXPECT_TRUE(cpu_mode_set_cpu_state(cpu_mode, CpuStatePoweredOff));
            // The two delays bracket the 300 ms limit: nothing may have happened at 290 ms, and at
            // 310 ms the timer must have fired.
            molt_delay_ms(290);
            EXPECT_TRUE(g_desktop.stopped.empty()) << "stopped before 300 ms";
            molt_delay_ms(20);
            EXPECT_EQ(g_desktop.stopped.size(), c.stopped ? 1u : 0u) << (c.app ? c.app : "none");
            if (c.stopped) {
                EXPECT_EQ(g_desktop.stopped[0], c.app);
            }
        }
        // Another report within the 300 ms restarts the wait; a state after it cancels the stop.
        g_desktop.running = "cpu_app_start";
        g_desktop.stopped.clear();
        EXPECT_TRUE(cpu_mode_set_cpu_state(cpu_mode, CpuStatePoweredOff));
        molt_delay_ms(200);
        EXPECT_TRUE(cpu_mode_set_cpu_state(cpu_mode, CpuStateBootloader));
        // 200 + 400 = 600 ms is well past the limit, so the timer has fired by now and must have
        // found the newer state.
        molt_delay_ms(400);
        EXPECT_TRUE(g_desktop.stopped.empty());
        // The fake stop hook would have cleared this, so it is a second sign that no stop came.
        EXPECT_STREQ(g_desktop.running, "cpu_app_start");
    });
}
