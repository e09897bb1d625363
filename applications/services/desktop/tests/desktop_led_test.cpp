// The settings menus with the LED service on the simulated board: the values they show follow
// what the service reports, and they change on the desktop thread under the GUI lock, never in
// the LED service's thread.
#include <desktop/desktop.h>

#include <gtest/gtest.h>

#include <gui/gui.h>
#include <led/led.h>
#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>

#include "../src/desktop_i.h"
#include "feedback_fixture.h"

#include <string>

extern "C" {
const QuarloInternalApplication QUARLO_APPS[] = {
    {nullptr, "Display Test", "display_test", 2048, 0, nullptr},
};
const size_t QUARLO_APPS_COUNT = 1;
const QuarloInternalApplication QUARLO_AUTORUN_APPS[] = {
    {nullptr, "Dmesg", "dmesg", 2048, 0, nullptr},
};
const size_t QUARLO_AUTORUN_APPS_COUNT = 1;
}

namespace {

using molt::testing::run_ok;

Desktop* start_all() {
    molt_record_create(RECORD_INPUT_EVENTS, molt_pubsub_alloc());
    molt_record_create(RECORD_INPUT_TOUCH_EVENTS, molt_pubsub_alloc());
    feedback_test::start_service("GuiSrv", 16384, gui_srv, RECORD_GUI);
    feedback_test::start_service("LedSrv", 1280, led_srv, RECORD_LED);
    feedback_test::start_service("DesktopSrv", 16384, desktop_srv, RECORD_DESKTOP);
    molt_delay_ms(200);
    return static_cast<Desktop*>(molt_record_open(RECORD_DESKTOP));
}

std::string shown(Desktop* d) {
    auto* data = static_cast<SettingsMenuData*>(scene_get_data(d->settings_menu_scene));
    const char* text = data ? menu_item_get_value_text(data->menu, data->brightness_item) : nullptr;
    return text ? text : "<none>";
}

TEST(DesktopLed, TheDisplaySubLabelFollowsTheBacklightOnTheDesktopThread) {
    std::string at_start, while_locked, after;
    run_ok([&] {
        feedback_test::Board b;
        Desktop* d = start_all();
        Led* led = static_cast<Led*>(molt_record_open(RECORD_LED));
        led_set_brightness(led, LedGroupDisplayBacklight, 128);
        molt_delay_ms(50);
        desktop_send_scene_event(d, DesktopSceneEventTypeEnterSettingsMenu, d->main_scene);
        molt_delay_ms(100);
        at_start = shown(d);
        // The LED service reports a new level while the GUI is busy: the menu changes only once
        // the desktop thread gets the GUI lock.
        gui_lock(d->gui);
        led_set_brightness(led, LedGroupDisplayBacklight, 0);
        molt_delay_ms(100);
        while_locked = shown(d);
        gui_unlock(d->gui);
        molt_delay_ms(100);
        after = shown(d);
        // Leaving the menu while a report is on its way: the late event finds the scene left.
        led_set_brightness(led, LedGroupDisplayBacklight, 255);
        desktop_send_scene_event(d, DesktopSceneEventTypeReturnToDesktop, d->settings_menu_scene);
        molt_delay_ms(100);
        EXPECT_EQ(shown(d), "<none>");
        molt_record_close(RECORD_LED);
    });
    EXPECT_EQ(at_start, "Backlight 50%");
    EXPECT_EQ(while_locked, "Backlight 50%");
    EXPECT_EQ(after, "Backlight OFF");
}

}  // namespace
