// The desktop service on the simulated chip with the panel model and the GUI service, with an
// application table of its own: the application lifecycle (start, stop, register, unregister
// and the cleanup thread), the scene event queue under a flood, and the debug list's scrolling.
#include <gui_fixture.h>

#include <desktop/desktop.h>
#include <layout/clay.h>
#include <molt/core/testing/testing.h>

#include <sim/chip/boot_rom.h>
#include <sim/chip/flash.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;

bool g_release_stubborn = false;

// Leaves on the exit signal.
int32_t polite_app(void*) {
    while (!(molt_thread_flags_wait(1, 0, 10) & 1) ) {
    }
    return 7;
}

bool polite_signal(uint32_t signal, void*, void* context) {
    if (signal != MoltSignalExit) {
        return false;
    }
    molt_thread_flags_set(molt_thread_get_id(static_cast<MoltThread*>(context)), 1);
    return true;
}

int32_t polite_main(void* args) {
    MoltThread* self = molt_thread_get_current();
    molt_thread_set_signal_callback(self, polite_signal, self);
    return polite_app(args);
}

// Takes no signal; leaves when the test lets it.
int32_t stubborn_main(void*) {
    while (!g_release_stubborn) {
        molt_delay_ms(5);
    }
    return 3;
}

bool g_release_waiting = false;
int32_t waiting_thread(void*) {
    while (!g_release_waiting) {
        molt_delay_ms(5);
    }
    return 0;
}

bool g_go = false, g_done = false, g_registered = false;

int32_t registering_app(void*) {
    MoltThread* self = molt_thread_get_current();
    char id[16];
    strcpy(id, "self_check");
    g_registered = desktop_register_app(id, self);
    strcpy(id, "scribbled");
    EXPECT_EQ(desktop_get_running_app_id(), QUARLO_APPS[0].appid);
    while (!g_go) {
        molt_delay_ms(5);
    }
    strcpy(id, "self_check");
    desktop_unregister_app(id);
    g_done = true;
    return 5;
}

}  // namespace

extern "C" {
const QuarloInternalApplication QUARLO_APPS[] = {
    {polite_main, "Self Check", "self_check", 2048, 0, nullptr},
    {polite_main, "Keypad Test", "keypad_test", 2048, 0, nullptr},
    {polite_main, "Touchpad Test", "touchpad_test", 2048, 0, nullptr},
    {polite_main, "Touchpad Test V2", "touchpad_test_v2", 2048, 0, nullptr},
    {stubborn_main, "Haptic Test", "haptic_test", 2048, 0, nullptr},
    {polite_main, "Font Test", "font_test", 2048, 0, nullptr},
    {polite_main, "CPU App Start", "cpu_app_start", 4096, 0, "start"},
    {polite_main, "CPU App Maskrom", "cpu_app_maskrom", 4096, 0, "maskrom"},
    {polite_main, "Display Test", "display_test", 2048, 0, nullptr},
};
const size_t QUARLO_APPS_COUNT = 9;
const QuarloInternalApplication QUARLO_AUTORUN_APPS[] = {
    {polite_main, "Self Check", "self_check", 2048, 0, nullptr},
};
const size_t QUARLO_AUTORUN_APPS_COUNT = 1;
}

namespace {

struct DesktopTest : GuiFixture {
    Desktop* desktop = nullptr;
    void start_desktop() {
        start();
        MoltThread* thread = molt_thread_alloc_service("DesktopSrv", 16384, desktop_srv, nullptr);
        molt_thread_set_appid(thread, "desktop_srv");
        molt_thread_start(thread);
        desktop = static_cast<Desktop*>(molt_record_open(RECORD_DESKTOP));
        settle();
    }
    bool logged(const std::string& text) {
        return plain(molt::testing::captured_log()).find(text) != std::string::npos;
    }
};

// The test task outruns the desktop thread: what does not fit in the queue is dropped and logged.
TEST_F(DesktopTest, AFullSceneEventQueueDropsAndLogs) {
    const auto run = run_ok([this] {
        start_desktop();
        molt_thread_set_current_priority(MoltThreadPriority(30));
        for (int i = 0; i < 40; i++) {
            desktop_send_scene_event(desktop, DesktopSceneEventTypePowerUpdate, nullptr);
        }
        molt_thread_set_current_priority(MoltThreadPriority(16));
        settle();
        // Still serving: the power popup opens.
        desktop_send_scene_event(desktop, DesktopSceneEventTypeTogglePowerMenu, nullptr);
        settle();
    });
    EXPECT_NE(plain(run.log).find("[E][DesktopSrv] Scene event 8 dropped: queue full"),
              std::string::npos)
        << run.log;
}

TEST_F(DesktopTest, StartStopAndRefusals) {
    const auto run = run_ok([this] {
        start_desktop();
        EXPECT_EQ(desktop_get_running_app_id(), nullptr);
        ASSERT_TRUE(desktop_start_app(&QUARLO_APPS[1]));
        EXPECT_EQ(desktop_get_running_app_id(), QUARLO_APPS[1].appid) << "the table's own string";
        EXPECT_FALSE(desktop_start_app(&QUARLO_APPS[2])) << "one at a time";
        EXPECT_FALSE(desktop_stop_app("font_test"));
        EXPECT_FALSE(desktop_stop_app(nullptr));
        EXPECT_STREQ(desktop_get_running_app_id(), "keypad_test") << "untouched";
        EXPECT_TRUE(desktop_stop_app("keypad_test"));
        settle();
        EXPECT_EQ(desktop_get_running_app_id(), nullptr);
        EXPECT_FALSE(desktop_stop_app("keypad_test")) << "nothing runs";

        ASSERT_TRUE(desktop_start_app(&QUARLO_APPS[4]));  // ignores the signal
        EXPECT_TRUE(desktop_stop_app("haptic_test"));
        settle();
        EXPECT_STREQ(desktop_get_running_app_id(), "haptic_test") << "still running";
        g_release_stubborn = true;
        settle();
        EXPECT_EQ(desktop_get_running_app_id(), nullptr);
    });
    const std::string log = plain(run.log);
    for (const char* line : {
             "[I][DesktopSrv] Starting Keypad Test",
             "[E][DesktopSrv] App start requested for touchpad_test, but Keypad Test is already "
             "running",
             "[W][DesktopSrv] Stop appid mismatch: running keypad_test, requested font_test",
             "[W][DesktopSrv] Stop appid mismatch: running keypad_test, requested none",
             "[I][DesktopSrv] App stop requested, sending exit signal",
             "[I][DesktopSrv] App returned: 7",
             "[I][DesktopSrv] Application stopped. Free heap: ",
             "[W][DesktopSrv] App did not consume the exit signal",
             "[I][DesktopSrv] App returned: 3",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// A registered application's id is the table's string, not the caller's: a caller that reuses
// its buffer does not change what others read.
TEST_F(DesktopTest, RegisterAndUnregister) {
    const auto run = run_ok([this] {
        start_desktop();
        MoltThread* thread = molt_thread_alloc_ex("SelfCheck", 2048, registering_app, nullptr);
        molt_thread_set_appid(thread, "self_check");
        molt_thread_start(thread);
        settle(50);
        EXPECT_STREQ(desktop_get_running_app_id(), "self_check");
        // Running threads with the ids another caller would have.
        MoltThread* twin = molt_thread_alloc_ex("Twin", 1024, waiting_thread, nullptr);
        molt_thread_set_appid(twin, "self_check");
        molt_thread_start(twin);
        MoltThread* other = molt_thread_alloc_ex("Other", 1024, waiting_thread, nullptr);
        molt_thread_set_appid(other, "font_test");
        molt_thread_start(other);
        EXPECT_FALSE(desktop_register_app("self_check", twin))
            << "a second registration while it runs";
        EXPECT_TRUE(g_registered);
        EXPECT_FALSE(desktop_start_app(&QUARLO_APPS[1]));
        g_go = true;
        settle(50);
        EXPECT_TRUE(g_done);
        EXPECT_EQ(desktop_get_running_app_id(), nullptr) << "cleared at once on unregister";
        EXPECT_FALSE(desktop_register_app("nothing_such", other));
        EXPECT_FALSE(desktop_register_app("keypad_test", other))
            << "the thread's own appid differs";
        desktop_unregister_app("keypad_test");
        g_release_waiting = true;
        EXPECT_TRUE(molt_thread_join(twin));
        EXPECT_TRUE(molt_thread_join(other));
        molt_thread_free(twin);
        molt_thread_free(other);
    });
    const std::string log = plain(run.log);
    for (const char* line : {
             "[I][DesktopSrv] App registered as running: self_check",
             "[E][DesktopSrv] App register requested, but another app is already running: "
             "self_check",
             "[I][DesktopSrv] Registered app exiting: self_check",
             "[I][DesktopSrv] App returned: 5",
             "[E][DesktopSrv] App register requested for unknown appid: nothing_such",
             "[E][DesktopSrv] App register requested for keypad_test, but thread appid is font_test",
             "[W][DesktopSrv] Unregister requested for keypad_test, but no app is running",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// Nine rows of 13 pixels 4 apart do not fit in 144: the selected one is scrolled into view.
TEST_F(DesktopTest, TheDebugListKeepsTheSelectionOnScreen) {
    float top = -1, bottom = -1;
    std::string selected_start;
    run_ok([&] {
        start_desktop();
        desktop_send_scene_event(desktop, DesktopSceneEventTypeOpenDebugMenu, nullptr);
        settle();
        key(InputKeyUp, InputTypePress);  // from the first to the ninth
        settle(300);
        Clay_BoundingBox row = Clay_GetElementData(CLAY_IDI("DebugMenu", 8)).boundingBox;
        top = row.y;
        bottom = row.y + row.height;
        key(InputKeyOk, InputTypePress);
        settle();
        selected_start = desktop_get_running_app_id() ? desktop_get_running_app_id() : "none";
    });
    EXPECT_GE(top, 0);
    EXPECT_LE(bottom, float(GUI_HEIGHT));
    EXPECT_EQ(selected_start, "display_test") << "Up on the first selects the ninth";
}

// Both slots hold an image, then the running one's block is lost: the rollback is offered (the
// other slot is valid), its invalidation fails, and the device stays up rather than resetting
// into the slot it could not mark.
TEST_F(DesktopTest, AFailedRollbackDoesNotReset) {
    const sim::Partition a = sim::BootRom::default_table()[0];
    const sim::Partition b = sim::BootRom::default_table()[1];
    const std::vector<uint8_t> block = sim::BootRom::build_image_block(1, 0);
    chip->flash->write_raw(a.base(), block.data(), block.size());
    chip->flash->write_raw(b.base(), block.data(), block.size());
    chip->prepare_boot();
    const auto run = run_ok([&] {
        start_desktop();
        desktop_send_scene_event(desktop, DesktopSceneEventTypeOpenDebugMenu, nullptr);
        settle();
        const std::vector<uint8_t> blank(block.size(), 0xFF);
        chip->flash->write_raw(a.base(), blank.data(), blank.size());
        key(InputKey1, InputTypePress);
        settle();
    });
    // The line also shows the rollback was offered: without it InputKey1 is not the list's.
    EXPECT_NE(plain(run.log).find("[E][DebugApps] Failed to invalidate active partition"),
              std::string::npos)
        << run.log;
}

std::atomic<int> g_charge{-1};
bool read_charge(uint8_t* percent) {
    if (g_charge < 0) {
        return false;
    }
    *percent = uint8_t(g_charge.load());
    return true;
}

// The header's charge bar: the reported percentage of its inner width, at most all of it, none
// when the read fails; refreshed by the periodic power update.
TEST_F(DesktopTest, TheHeaderShowsTheChargeEveryFiveSeconds) {
    std::vector<float> widths;
    float inner = 0;
    run_ok([&] {
        g_charge = 87;
        desktop_set_charge_reader(read_charge);
        start_desktop();
        auto width = [] {
            return Clay_GetElementData(CLAY_ID("HeaderBatteryChargeIndicator")).boundingBox.width;
        };
        Clay_BoundingBox icon = Clay_GetElementData(CLAY_ID("HeaderBatteryIcon")).boundingBox;
        inner = icon.width - 6;
        widths.push_back(width());
        g_charge = 150;
        settle(4000);
        widths.push_back(width());  // not yet: the update comes every 5 s
        settle(1500);
        widths.push_back(width());
        g_charge = -1;
        settle(5000);
        widths.push_back(width());
        desktop_set_charge_reader(nullptr);
    });
    EXPECT_EQ(inner, 10);
    ASSERT_EQ(widths.size(), 4u);
    // 87 % of 10 pixels, in whole pixels.
    EXPECT_NEAR(widths[0], 8.0f, 0.01f);
    EXPECT_NEAR(widths[1], 8.0f, 0.01f);
    EXPECT_NEAR(widths[2], 10.0f, 0.01f);
    EXPECT_NEAR(widths[3], 0.0f, 0.01f);
}

}  // namespace
