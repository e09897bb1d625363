// The settings menu and its sub-menus: display, power management, testing and LEDs.
//
// LED state callbacks run in the LED service's thread: they only post a scene event, and the
// desktop thread reads the state again and changes the menu under the GUI lock.
#include "desktop_i.h"

#include <led/led.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt/core/state.h>

#include <math.h>
#include <stdio.h>

#include <new>

namespace {

// Percent steps shared by the display and LED selectors; a selector's index is a position in this
// table. Keep the values ascending, because nearest_brightness relies on the order to send ties to
// the higher step.
constexpr uint8_t brightness_values[] = {0, 2, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
// sizeof gives the number of entries only because each one is a single byte; a wider element type
// would need a division.
constexpr size_t kBrightnessCount = sizeof(brightness_values);

// One selector choice: the text shown and its length in seconds, where 0 goes with "Never".
struct TimeValue {
    const char* text;
    uint32_t seconds;
};
// snap_backlight_time has this layout built in: the three real times come first, ascending, and
// "Never" sits at index 3. A new entry means changing its loop bound and its return value, and the
// count of 4 given to the selector.
constexpr TimeValue backlight_time_values[] = {{"3 sec", 3}, {"10 sec", 10}, {"1 min", 60},
                                               {"Never", 0}};
// The selector in power_settings_on_enter is configured with a literal 8, which has to match the
// number of entries here.
constexpr TimeValue auto_off_time_values[] = {{"1 min", 60},   {"3 min", 180},   {"5 min", 300},
                                              {"10 min", 600}, {"15 min", 900},  {"30 min", 1800},
                                              {"1 hour", 3600}, {"Never", 0}};

struct LedBatchEntry {
    const char* text;
    const LedBatch* batch;
};
// The selector index picks both the text and the batch. The count of 4 is repeated in
// leds_menu_on_enter, and entry 0 is the one displayed when the menu opens.
const LedBatchEntry led_batches[] = {{"Off", &led_batch_all_off},
                                     {"Pw Red", &led_batch_power_red},
                                     {"On", &led_batch_all_on},
                                     {"White", &led_batch_all_white}};

// The level of brightness_values nearest to `percent`, ties to the higher one.
size_t nearest_brightness(unsigned percent) {
    size_t best = 0;
    for (size_t i = 1; i < kBrightnessCount; i++) {
        const int d_best = abs(int(percent) - int(brightness_values[best]));
        const int d = abs(int(percent) - int(brightness_values[i]));
        // The <= lets a later, higher step win a tie: 15 is 5 away from both 10 and 20, so 20 is
        // chosen. Input above 100 ends at the last step.
        if (d <= d_best) {
            best = i;
        }
    }
    return best;
}

// The entry of backlight_time_values for `seconds`: the nearest of 3, 10 and 60 (ties to the
// higher), or "Never" when that is not strictly nearer than 0.
size_t snap_backlight_time(uint32_t seconds) {
    size_t best = 0;
    for (size_t i = 1; i < 3; i++) {
        // Both operands are widened to signed 64 bits before subtracting; in uint32_t, 0 - 3 would
        // wrap to a huge distance.
        const int64_t d_best = llabs(int64_t(seconds) - int64_t(backlight_time_values[best].seconds));
        const int64_t d = llabs(int64_t(seconds) - int64_t(backlight_time_values[i].seconds));
        // A tie moves to the longer time: 35 is 25 away from both 10 and 60 and becomes 60.
        if (d <= d_best) {
            best = i;
        }
    }
    const int64_t d = llabs(int64_t(seconds) - int64_t(backlight_time_values[best].seconds));
    // The distance to zero is the value itself. For 1 second the nearest time is 3, at distance 2,
    // which is not below 1, so the result is "Never"; for 2 seconds the distance is 1 and "3 sec"
    // is kept. Zero always gives "Never".
    return d < int64_t(seconds) ? best : 3;
}

// The longest text for a percentage up to 100 is "100%", five bytes with the terminator, so the
// 8-byte buffers of the callers are enough.
void percent_text(char* out, size_t size, unsigned percent, bool off_at_zero) {
    if (percent == 0 && off_at_zero) {
        snprintf(out, size, "OFF");
    } else {
        snprintf(out, size, "%u%%", percent);
    }
}

// The destination is one byte, so use this only for states that hold a uint8_t, such as a
// brightness level; read_u32 is for 32-bit ones.
uint8_t read_u8(MoltState* state) {
    uint8_t value = 0;
    molt_state_get(state, &value);
    return value;
}

uint32_t read_u32(MoltState* state) {
    uint32_t value = 0;
    molt_state_get(state, &value);
    return value;
}

// Posts "read your state again" for `scene`; runs in the LED service's thread.
void state_changed(const void*, void* context) {
    // The context is the StateWatch stored inside the scene's data, so that data must not be freed
    // while a subscription using it exists. The exit functions unsubscribe first for this reason.
    auto* w = static_cast<StateWatch*>(context);
    desktop_send_scene_event(w->desktop, DesktopSceneEventTypeSceneStateChanged, w->scene);
}

// ---- settings menu ----

void settings_show_brightness(SettingsMenuData* data) {
    // The level runs from 0 to 255 and is rounded to a whole percent: 128 gives 50.2, shown as
    // 50%. Only level 0 reads "OFF"; level 1 rounds down to 0%.
    const uint8_t level = read_u8(led_get_brightness_state(data->led, LedGroupDisplayBacklight));
    char text[24];
    if (level == 0) {
        snprintf(text, sizeof(text), "Backlight OFF");
    } else {
        snprintf(text, sizeof(text), "Backlight %u%%", unsigned(lroundf(level * 100.0f / 255.0f)));
    }
    menu_item_sublabel_set(data->menu, data->brightness_item, text);
}

// The ids are those given to menu_add_item in settings_menu_on_enter and must be changed together.
// A null item means the user left the menu. Events that open another menu carry this scene, while
// those that start an application carry null.
void settings_menu_selected(MenuItem* item, uint32_t id, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* data = static_cast<SettingsMenuData*>(scene_get_data(scene));
    if (!item) {
        MOLT_LOG_I("SettingsMenu", "Exit");
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeReturnToDesktop, scene);
        return;
    }
    switch (id) {
    case 0:
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterDisplaySettings, scene);
        break;
    case 1:
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterPowerSettings, scene);
        break;
    case 2:
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeStartSelfCheckApp, nullptr);
        break;
    case 3:
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeStartMaskromApp, nullptr);
        break;
    case 4:
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterTestingMenu, scene);
        break;
    default:
        break;  // Info
    }
}

void settings_menu_on_enter(Scene* scene, void* context) {
    // Placement new with empty braces clears the fields in memory from molt_malloc;
    // settings_menu_on_exit pairs it with an explicit destructor call and molt_free.
    auto* data = new (molt_malloc(sizeof(SettingsMenuData))) SettingsMenuData{};
    data->desktop = static_cast<Desktop*>(context);
    data->watch = {data->desktop, scene};
    // Stored before the menu callback is set, because settings_menu_selected reaches the data only
    // through the scene.
    scene_set_data(scene, data);
    data->led = static_cast<Led*>(molt_record_open(RECORD_LED));
    data->menu = menu_alloc(scene_get_view(scene));
    menu_set_title(data->menu, "> Settings");
    menu_set_callback(data->menu, settings_menu_selected, scene);
    data->brightness_item = menu_add_item(data->menu, "Display", 0, MenuItemSubTypeLabel);
    menu_add_item(data->menu, "Power Management", 1, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Self Check", 2, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Maskrom", 3, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Testing", 4, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Info", 5, MenuItemSubTypeNone);
    settings_show_brightness(data);
    // Subscribing comes last: state_changed uses the watch, and the event it posts leads to a
    // redraw that needs both the menu and the brightness item.
    data->brightness_state_sub = molt_state_subscribe(
        led_get_brightness_state(data->led, LedGroupDisplayBacklight), state_changed, &data->watch);
}

// The event carries no level, so the handler fetches the current one. Several queued events
// therefore just redraw the latest value. The scene must still have its data, since the pointer is
// used unchecked.
bool settings_menu_on_event(Scene* scene, uint32_t event, void*) {
    if (event != DesktopSceneEventTypeSceneStateChanged) {
        return false;
    }
    settings_show_brightness(static_cast<SettingsMenuData*>(scene_get_data(scene)));
    return true;
}

void settings_menu_on_exit(Scene* scene, void*) {
    auto* data = static_cast<SettingsMenuData*>(scene_get_data(scene));
    // Unsubscribe before anything is released, as the callback holds a pointer into data. The
    // record is closed only after the subscription to its state is gone.
    molt_state_unsubscribe(data->brightness_state_sub);
    menu_free(data->menu);
    molt_record_close(RECORD_LED);
    data->~SettingsMenuData();
    molt_free(data);
    // Clearing the pointer keeps scene_get_data from returning freed memory and marks the scene as
    // not entered.
    scene_set_data(scene, nullptr);
}

// ---- display settings ----

struct DisplaySettingsData {
    Desktop* desktop;
    Menu* menu;
    MenuItem* brightness_item;
    MenuItem* bl_time_item;
    MoltStateSub* brightness_state_sub;
    MoltStateSub* bl_time_state_sub;
    Led* led;
    // One watch serves both subscriptions, so it has to outlive the two of them.
    StateWatch watch;
};

// The index is not checked and must be below kBrightnessCount. Zero is shown as "OFF" here, unlike
// in the LEDs menu.
void display_show_brightness_index(DisplaySettingsData* data, size_t index) {
    char text[8];
    percent_text(text, sizeof(text), brightness_values[index], true);
    menu_item_selector_set_value(data->menu, data->brightness_item, index, text);
}

void display_show_state(DisplaySettingsData* data) {
    const uint8_t level = read_u8(led_get_brightness_state(data->led, LedGroupDisplayBacklight));
    // The level is turned into a percentage and then snapped to a step, since it need not match
    // one exactly: 128 becomes 50, which is index 7.
    display_show_brightness_index(data,
                                  nearest_brightness(unsigned(lroundf(level * 100.0f / 255.0f))));
    // The state is in milliseconds and the table in seconds. 60000 becomes 60 and selects "1 min";
    // anything under 1000 divides to 0 and selects "Never".
    const size_t t = snap_backlight_time(read_u32(led_get_backlight_time_state(data->led)) / 1000);
    menu_item_selector_set_value(data->menu, data->bl_time_item, t, backlight_time_values[t].text);
}

// Both selectors of this menu share the callback, and the item pointer tells which one moved.
void display_selector(MenuItem* item, size_t index, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* data = static_cast<DisplaySettingsData*>(scene_get_data(scene));
    if (item == data->brightness_item) {
        const unsigned p = brightness_values[index];
        display_show_brightness_index(data, index);
        // The percentage is scaled to 0-255 with rounding, so the choice survives being read back:
        // 50% gives 127.5, sent as 128, which display_show_state turns into 50 again.
        led_set_brightness(data->led, LedGroupDisplayBacklight,
                           uint8_t(lroundf(float(p) / 100.0f * 255.0f)));
    } else if (item == data->bl_time_item) {
        // Each table time snaps to its own index (10 has distance 0 to entry 1), so chosen equals
        // index here. The time is then sent in milliseconds: 10000 for "10 sec" and 0 for "Never".
        const size_t chosen = snap_backlight_time(backlight_time_values[index].seconds);
        menu_item_selector_set_value(data->menu, item, chosen, backlight_time_values[chosen].text);
        (void)led_backlight_set_time(data->led, backlight_time_values[chosen].seconds * 1000u);
    }
}

// Only leaving the menu matters here, because changes to the two rows arrive through
// display_selector.
void display_settings_selected(MenuItem* item, uint32_t, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* data = static_cast<DisplaySettingsData*>(scene_get_data(scene));
    if (!item) {
        MOLT_LOG_I("DisplaySettings", "Exit");
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterSettingsMenu, scene);
    }
}

void display_settings_on_enter(Scene* scene, void* context) {
    auto* data = new (molt_malloc(sizeof(DisplaySettingsData))) DisplaySettingsData{};
    data->desktop = static_cast<Desktop*>(context);
    data->watch = {data->desktop, scene};
    scene_set_data(scene, data);
    data->led = static_cast<Led*>(molt_record_open(RECORD_LED));
    data->menu = menu_alloc(scene_get_view(scene));
    menu_set_title(data->menu, "> Settings > Display");
    menu_set_callback(data->menu, display_settings_selected, scene);
    data->brightness_item = menu_add_item(data->menu, "Backlight", 0, MenuItemSubTypeSelector);
    menu_item_selector_configure(data->menu, data->brightness_item, kBrightnessCount,
                                 display_selector);
    data->bl_time_item =
        menu_add_item(data->menu, "Backlight OFF when inactive", 1, MenuItemSubTypeSelector);
    // The 4 is the length of backlight_time_values; display_selector indexes that table with no
    // check of its own.
    menu_item_selector_configure(data->menu, data->bl_time_item, 4, display_selector);
    // Needs both items and their selectors to exist already, as it sets the two values together.
    display_show_state(data);
    data->brightness_state_sub = molt_state_subscribe(
        led_get_brightness_state(data->led, LedGroupDisplayBacklight), state_changed, &data->watch);
    data->bl_time_state_sub =
        molt_state_subscribe(led_get_backlight_time_state(data->led), state_changed, &data->watch);
}

// The event does not say which of the two states changed, so both rows are refreshed.
bool display_settings_on_event(Scene* scene, uint32_t event, void*) {
    if (event != DesktopSceneEventTypeSceneStateChanged) {
        return false;
    }
    display_show_state(static_cast<DisplaySettingsData*>(scene_get_data(scene)));
    return true;
}

void display_settings_on_exit(Scene* scene, void*) {
    auto* data = static_cast<DisplaySettingsData*>(scene_get_data(scene));
    // Both subscriptions point at data->watch, so both must end before data is freed.
    molt_state_unsubscribe(data->brightness_state_sub);
    molt_state_unsubscribe(data->bl_time_state_sub);
    menu_free(data->menu);
    molt_record_close(RECORD_LED);
    data->~DisplaySettingsData();
    molt_free(data);
    scene_set_data(scene, nullptr);
}

// ---- power settings ----

struct PowerSettingsData {
    Desktop* desktop;
    Menu* menu;
    MenuItem* auto_off_item;
};

// The index is used unchecked and relies on the count of 8 set in power_settings_on_enter.
void power_selector(MenuItem* item, size_t index, void* context) {
    auto* data = static_cast<PowerSettingsData*>(scene_get_data(static_cast<Scene*>(context)));
    menu_item_selector_set_value(data->menu, item, index, auto_off_time_values[index].text);
}

void power_settings_selected(MenuItem* item, uint32_t, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* data = static_cast<PowerSettingsData*>(scene_get_data(scene));
    if (!item) {
        MOLT_LOG_I("PowerSettings", "Exit");
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterSettingsMenu, scene);
    }
}

void power_settings_on_enter(Scene* scene, void* context) {
    auto* data = new (molt_malloc(sizeof(PowerSettingsData))) PowerSettingsData{};
    data->desktop = static_cast<Desktop*>(context);
    scene_set_data(scene, data);
    data->menu = menu_alloc(scene_get_view(scene));
    menu_set_title(data->menu, "> Settings > Power Management");
    menu_set_callback(data->menu, power_settings_selected, scene);
    menu_add_item(data->menu, "Battery", 0, MenuItemSubTypeNone);
    data->auto_off_item =
        menu_add_item(data->menu, "Power OFF when inactive", 1, MenuItemSubTypeSelector);
    menu_item_selector_configure(data->menu, data->auto_off_item, 8, power_selector);
    menu_item_selector_set_value(data->menu, data->auto_off_item, 0, auto_off_time_values[0].text);
}

// This scene opens no record and holds no subscription, so releasing the menu and then the data is
// enough.
void power_settings_on_exit(Scene* scene, void*) {
    auto* data = static_cast<PowerSettingsData*>(scene_get_data(scene));
    menu_free(data->menu);
    molt_free(data);
    scene_set_data(scene, nullptr);
}

// ---- testing menu ----

struct TestingMenuData {
    Desktop* desktop;
    Menu* menu;
};

void testing_selected(MenuItem* item, uint32_t id, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* data = static_cast<TestingMenuData*>(scene_get_data(scene));
    if (!item) {
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterSettingsMenu, scene);
        return;
    }
    // Indexed by item id, so the order must follow the ids in testing_menu_on_enter: id 1,
    // "Keypad", sends the event that starts the keypad application.
    static constexpr uint32_t kEvents[] = {
        DesktopSceneEventTypeEnterLedsMenu, DesktopSceneEventTypeStartKeypadApp,
        DesktopSceneEventTypeStartTouchpadApp, DesktopSceneEventTypeStartHapticApp,
        DesktopSceneEventTypeStartDisplayTestApp};
    // The bound protects the array lookup. Id 0 opens another menu and passes this scene along;
    // the rest start applications and pass null.
    if (id < 5) {
        desktop_send_scene_event(data->desktop, kEvents[id], id == 0 ? scene : nullptr);
    }
}

void testing_menu_on_enter(Scene* scene, void* context) {
    // No constructor runs on this memory, so the fields are filled by hand: desktop at once and
    // menu a few lines below.
    auto* data = static_cast<TestingMenuData*>(molt_malloc(sizeof(TestingMenuData)));
    data->desktop = static_cast<Desktop*>(context);
    scene_set_data(scene, data);
    data->menu = menu_alloc(scene_get_view(scene));
    menu_set_title(data->menu, "> Settings > Testing");
    menu_set_callback(data->menu, testing_selected, scene);
    menu_add_item(data->menu, "LEDs", 0, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Keypad", 1, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Touchpad", 2, MenuItemSubTypeNone);
    menu_add_item(data->menu, "Haptic", 3, MenuItemSubTypeNone);
}

void testing_menu_on_exit(Scene* scene, void*) {
    auto* data = static_cast<TestingMenuData*>(scene_get_data(scene));
    menu_free(data->menu);
    molt_free(data);
    scene_set_data(scene, nullptr);
}

// ---- LEDs menu ----

struct LedsMenuData {
    Desktop* desktop;
    Menu* menu;
    MenuItem* batch_item;
    // In the same order as kLedGroups: position g is the row that controls kLedGroups[g].
    MenuItem* group_items[3];
    Led* led;
};

// The position ties together the LED group, its name in kNames and its row in group_items, so
// reorder all of them together.
constexpr LedGroup kLedGroups[3] = {LedGroupLink, LedGroupPower, LedGroupWattmeter};

// Passing false for off_at_zero makes the lowest step read "0%".
void leds_show_group(LedsMenuData* data, size_t group, size_t index) {
    char text[8];
    percent_text(text, sizeof(text), brightness_values[index], false);
    menu_item_selector_set_value(data->menu, data->group_items[group], index, text);
}

// The batch row is handled first and returns; any other item is looked up among the group rows,
// and one that matches none is ignored.
void leds_selector(MenuItem* item, size_t index, void* context) {
    auto* data = static_cast<LedsMenuData*>(scene_get_data(static_cast<Scene*>(context)));
    if (item == data->batch_item) {
        led_set_color_batch_simple(led_batches[index].batch);
        menu_item_selector_set_value(data->menu, item, index, led_batches[index].text);
        return;
    }
    for (size_t g = 0; g < 3; g++) {
        if (item == data->group_items[g]) {
            leds_show_group(data, g, index);
            // Integer arithmetic drops the fraction: 50% is sent as 127 and 2% as 5. The snapping
            // in leds_menu_on_enter makes up for the loss when the level is read back.
            led_set_brightness(data->led, kLedGroups[g],
                               uint8_t(unsigned(brightness_values[index]) * 255u / 100u));
        }
    }
}

void leds_selected(MenuItem* item, uint32_t, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* data = static_cast<LedsMenuData*>(scene_get_data(scene));
    if (!item) {
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeEnterTestingMenu, scene);
    }
}

void leds_menu_on_enter(Scene* scene, void* context) {
    auto* data = new (molt_malloc(sizeof(LedsMenuData))) LedsMenuData{};
    data->desktop = static_cast<Desktop*>(context);
    scene_set_data(scene, data);
    data->led = static_cast<Led*>(molt_record_open(RECORD_LED));
    data->menu = menu_alloc(scene_get_view(scene));
    menu_set_title(data->menu, "> Settings > Testing > LEDs");
    menu_set_callback(data->menu, leds_selected, scene);
    data->batch_item = menu_add_item(data->menu, "LEDs", 0, MenuItemSubTypeSelector);
    // The 4 must equal the length of led_batches, which leds_selector indexes unchecked.
    menu_item_selector_configure(data->menu, data->batch_item, 4, leds_selector);
    menu_item_selector_set_value(data->menu, data->batch_item, 0, led_batches[0].text);
    static constexpr const char* kNames[3] = {"Lnk Led", "Pwr Led", "Wtm Led"};
    // Ids start at g + 1 because the batch row has 0. The levels are read once, on entry; this
    // scene subscribes to nothing, so changes made elsewhere do not move the rows while it is
    // open.
    for (size_t g = 0; g < 3; g++) {
        data->group_items[g] =
            menu_add_item(data->menu, kNames[g], uint32_t(g + 1), MenuItemSubTypeSelector);
        menu_item_selector_configure(data->menu, data->group_items[g], kBrightnessCount,
                                     leds_selector);
        const uint8_t level = read_u8(led_get_brightness_state(data->led, kLedGroups[g]));
        // Snapping recovers the chosen step from a truncated level: 127 gives 49 and snaps to 50.
        // Level 5, sent for 2%, gives 1, which is equally far from 0 and 2, and the tie rule picks
        // 2.
        leds_show_group(data, g, nearest_brightness(unsigned(level) * 100u / 255u));
    }
}

void leds_menu_on_exit(Scene* scene, void*) {
    auto* data = static_cast<LedsMenuData*>(scene_get_data(scene));
    menu_free(data->menu);
    // Balances the molt_record_open in leds_menu_on_enter, once the menu that used the service is
    // gone.
    molt_record_close(RECORD_LED);
    data->~LedsMenuData();
    molt_free(data);
    scene_set_data(scene, nullptr);
}

}  // namespace

// The entries are positional: enter comes second, exit third and the event handler last.
const SceneCallbacks scene_settings_menu_callbacks = {nullptr, settings_menu_on_enter,
                                                      settings_menu_on_exit,
                                                      settings_menu_on_event};
const SceneCallbacks scene_display_settings_callbacks = {nullptr, display_settings_on_enter,
                                                         display_settings_on_exit,
                                                         display_settings_on_event};
// No event handler is given, since this scene watches no state; the same holds for the testing and
// LEDs menus below.
const SceneCallbacks scene_power_settings_callbacks = {nullptr, power_settings_on_enter,
                                                       power_settings_on_exit, nullptr};
const SceneCallbacks scene_testing_menu_callbacks = {nullptr, testing_menu_on_enter,
                                                     testing_menu_on_exit, nullptr};
const SceneCallbacks scene_leds_menu_callbacks = {nullptr, leds_menu_on_enter, leds_menu_on_exit,
                                                  nullptr};
