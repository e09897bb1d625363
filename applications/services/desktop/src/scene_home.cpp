// The home screen, the status header above it and the power popup.
#include "desktop_i.h"

#include <gui/assets/assets.h>
#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <gui/modules/elements.h>
#include <gui/modules/popup_menu.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/string.h>
#include <molt_hal/flash.h>
#include <version/version.h>

#include <atomic>
#include <new>

namespace {

constexpr Clay_Color kWhite{255, 255, 255, 255};
constexpr Clay_Color kBlack{0, 0, 0, 255};
constexpr Clay_Color COLOR_VERSION{105, 105, 105, 255};

// Wrapping is off so that a text stays on one line, which the header's fixed height of 11 pixels
// relies on.
Clay_TextElementConfig text_config(Clay_Color colour) {
    Clay_TextElementConfig c{};
    c.fontId = FontBody;
    c.textColor = colour;
    c.wrapMode = CLAY_TEXT_WRAP_NONE;
    return c;
}

// ---- main scene ----

struct DesktopViewModel {
    // Both flags are written by desktop_input and read by desktop_layout through a lock-free
    // model, hence the atomics.
    std::atomic<bool> help_pressed;
    std::atomic<bool> settings_pressed;
    Desktop* desktop;
};

// Help and Settings hold a flag from press to release so that their buttons are drawn pressed in
// between. Power and InputKeySw only send an event on the press, so their releases fall through to
// false.
bool desktop_input(const InputEvent* event, void* context) {
    auto* scene = static_cast<Scene*>(context);
    auto* model = static_cast<DesktopViewModel*>(view_get_model(scene_get_view(scene)));
    Desktop* d = model->desktop;
    View* view = scene_get_view(scene);
    if (event->type == InputTypePress) {
        switch (event->key) {
        case InputKey2:
            model->help_pressed = true;
            view_update(view);
            return true;
        case InputKeyPower:
            desktop_send_scene_event(d, DesktopSceneEventTypeTogglePowerMenu, nullptr);
            return true;
        case InputKey4:
            model->settings_pressed = true;
            view_update(view);
            // Sent on the press already, so the scene may be left before the key is released;
            // desktop_on_exit clears the flag for that case.
            desktop_send_scene_event(d, DesktopSceneEventTypeEnterSettingsMenu, scene);
            return true;
        case InputKeySw:
            desktop_send_scene_event(d, DesktopSceneEventTypeOpenDebugMenu, nullptr);
            return true;
        default:
            return false;
        }
    }
    if (event->type == InputTypeRelease) {
        if (event->key == InputKey2) {
            model->help_pressed = false;
            view_update(view);
            return true;
        }
        if (event->key == InputKey4) {
            model->settings_pressed = false;
            view_update(view);
            return true;
        }
    }
    return false;
}

bool desktop_layout(void* m) {
    auto* model = static_cast<DesktopViewModel*>(m);
    CLAY({.id = CLAY_ID("DesktopContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite,
          .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
        CLAY({.id = CLAY_ID("DesktopFaceWrapper"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}}}) {
            clay_fixed_image(CLAY_ID_LOCAL("Face"), &desktop_face_sleep);
        }
        // Button positions count from 0: 1 goes with InputKey2 and 3 with InputKey4. Power has a
        // key of its own and no pressed flag, so its state is a constant false.
        elements_softkey_button_element(1, "Help", false, model->help_pressed);
        elements_softkey_button_element(2, "Power", false, false);
        elements_softkey_button_element(3, "Settings", false, model->settings_pressed);
    }
    return false;
}

// The model is built once with the scene and survives leaving and re-entering it, so
// desktop_on_exit has to reset the flags by hand. The callbacks are set after the desktop pointer
// that desktop_input uses.
void desktop_on_alloc(Scene* scene, void* context) {
    View* view = scene_get_view(scene);
    view_allocate_model(view, ViewModelTypeLockFree, sizeof(DesktopViewModel));
    auto* model = new (view_get_model(view)) DesktopViewModel{};
    model->desktop = static_cast<Desktop*>(context);
    view_set_layout_callback(view, desktop_layout);
    view_set_input_callback(view, desktop_input, scene);
}

// Without this reset, a key released after the scene was left could leave its button drawn as
// pressed on the next entry. scene_exit has disabled the view by now, so no redraw is requested.
void desktop_on_exit(Scene* scene, void*) {
    auto* model = static_cast<DesktopViewModel*>(view_get_model(scene_get_view(scene)));
    model->help_pressed = false;
    model->settings_pressed = false;
}

// ---- header ----

struct HeaderViewModel {
    // Both strings are allocated once in header_on_alloc; from then on version_text stays as it is
    // and charge_text is rewritten in place.
    MoltString* version_text;
    MoltString* charge_text;
    // Fraction from 0.0 to 1.0 of the space inside the battery icon.
    float charge_indicator_width;
};

// Brings the header in line with the current charge, both on entry and on each power event. The
// charge is read before the view is locked, so the lock covers only the change to the model.
void header_refresh_charge(Scene* scene) {
    View* view = scene_get_view(scene);
    uint8_t percent = 0;
    // A failed read is shown as 0%, whatever the call may have left in percent.
    if (!desktop_read_charge(&percent)) {
        percent = 0;
    }
    // Keeps the bar inside the icon: a reading of 120 becomes 100, which gives a width of 1.0 and
    // not 1.2.
    if (percent > 100) {
        percent = 100;
    }
    view_lock(view);
    auto* model = static_cast<HeaderViewModel*>(view_get_model(view));
    // Text and bar change under one lock so that they agree: 85 gives "85%" and a width of 0.85.
    molt_string_printf(model->charge_text, "%u%%", unsigned(percent));
    model->charge_indicator_width = float(percent) / 100.0f;
    view_unlock(view);
    view_update(view);
}

bool header_layout(void* m) {
    auto* model = static_cast<HeaderViewModel*>(m);
    CLAY({.id = CLAY_ID("HeaderContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(11)},
                     .padding = {3, 2, 0, 0},
                     .childAlignment = {CLAY_ALIGN_X_LEFT, CLAY_ALIGN_Y_CENTER},
                     .layoutDirection = CLAY_LEFT_TO_RIGHT},
          .backgroundColor = kWhite}) {
        CLAY({.id = CLAY_ID("HeaderVersionWrapper"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .padding = {0, 0, 2, 0},
                         .childAlignment = {CLAY_ALIGN_X_LEFT, CLAY_ALIGN_Y_CENTER}}}) {
            CLAY_TEXT(clay_helper_string_from(model->version_text), text_config(COLOR_VERSION));
        }
        CLAY({.id = CLAY_ID("HeaderChargeWrapper"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .padding = {0, 0, 2, 0},
                         .childAlignment = {CLAY_ALIGN_X_RIGHT, CLAY_ALIGN_Y_CENTER}}}) {
            CLAY_TEXT(clay_helper_string_from(model->charge_text), text_config(COLOR_VERSION));
        }
        // Padding of 2 on the left and 4 on the right leaves 10 of the 16 pixels for the bar, so a
        // charge of 50% fills 5 of them.
        CLAY({.id = CLAY_ID("HeaderBatteryIcon"),
              .layout = {.sizing = {CLAY_SIZING_FIXED(16), CLAY_SIZING_FIXED(9)},
                         .padding = {2, 4, 2, 2}},
              .image = {const_cast<Image*>(&header_battery)}}) {
            // Has no children: the coloured background alone forms the bar, with its width taken
            // from the model.
            CLAY({.id = CLAY_ID("HeaderBatteryChargeIndicator"),
                  .layout = {.sizing = {CLAY_SIZING_PERCENT(model->charge_indicator_width),
                                        CLAY_SIZING_GROW(0, 0)}},
                  .backgroundColor = kBlack}) {}
        }
    }
    return false;
}

void header_on_alloc(Scene* scene, void*) {
    View* view = scene_get_view(scene);
    view_allocate_model(view, ViewModelTypeLockFree, sizeof(HeaderViewModel));
    auto* model = new (view_get_model(view)) HeaderViewModel{};
    FlashPartitionId active{};
    // The letter is shown only for a slot known to be A or B; a failed read or another id gives
    // "[?] ". The trailing space separates it from the branch and hash appended below, as in "[A]
    // main 1a2b3c4".
    if (molt_hal_flash_get_active_fw_partition(&active) &&
        (active == FlashPartitionIdFwA || active == FlashPartitionIdFwB)) {
        model->version_text = molt_string_alloc_printf("[%c] ", active == FlashPartitionIdFwA ? 'A' : 'B');
    } else {
        model->version_text = molt_string_alloc_set_str("[?] ");
    }
    const Version* v = version_get();
    molt_string_cat_printf(model->version_text, "%s %s", version_get_gitbranch(v),
                           version_get_githash(v));
    // Placeholder that gives header_refresh_charge a string to rewrite. Since scene_enter calls
    // on_enter before it enables the view, the first refresh comes before the header is enabled.
    model->charge_text = molt_string_alloc_set_str("0%");
    view_set_layout_callback(view, header_layout);
}

void header_on_show(Scene* scene, void*) { header_refresh_charge(scene); }

bool header_on_event(Scene* scene, uint32_t event, void*) {
    // Only the power update is claimed; other events return false, which scene_event passes on to
    // its caller.
    if (event == DesktopSceneEventTypePowerUpdate) {
        header_refresh_charge(scene);
        return true;
    }
    return false;
}

// ---- power popup ----

struct PowerMenuData {
    // Context for the popup callback, which receives neither the scene nor the desktop by itself.
    Desktop* desktop;
    PopupMenu* menu;
    Scene* scene;
};

// The ids are those given to popup_menu_add_item in power_menu_on_alloc, plus POPUP_MENU_DISMISSED
// for closing without a choice; other values are ignored.
void power_menu_item_selected(size_t id, void* context) {
    auto* data = static_cast<PowerMenuData*>(context);
    if (id == 0) {
        // The menu is hidden at once, then the start is requested before the toggle that closes
        // the popup scene. power_menu_on_enter makes the menu visible again next time.
        popup_menu_set_visible(data->menu, false);
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeStartCpuApp, nullptr);
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeTogglePowerMenu, data->scene);
    } else if (id == 1) {
        desktop_power_off();
    } else if (id == POPUP_MENU_DISMISSED) {
        MOLT_LOG_I("DesktopPowerMenu", "Exit");
        desktop_send_scene_event(data->desktop, DesktopSceneEventTypeTogglePowerMenu, data->scene);
    }
}

void power_menu_on_alloc(Scene* scene, void* context) {
    // The memory comes without construction, so each of the three fields is assigned here before
    // the menu can call back.
    auto* data = static_cast<PowerMenuData*>(molt_malloc(sizeof(PowerMenuData)));
    data->desktop = static_cast<Desktop*>(context);
    data->scene = scene;
    data->menu = popup_menu_alloc(scene_get_view(scene));
    popup_menu_set_callback(data->menu, power_menu_item_selected, data);
    popup_menu_add_item(data->menu, "Start Quarlo OS", 0);
    popup_menu_add_item(data->menu, "Power Off", 1);
    // Lets power_menu_on_enter find the menu again, as it is handed only the scene.
    scene_set_data(scene, data);
}

void power_menu_on_enter(Scene* scene, void*) {
    auto* data = static_cast<PowerMenuData*>(scene_get_data(scene));
    // The menu outlives a single showing, so each entry starts at position 0 and not where the
    // last one ended.
    popup_menu_set_position(data->menu, 0);
    popup_menu_set_visible(data->menu, true);
}

}  // namespace

// on_enter doubles as the refresh here, so the header shows a current charge without waiting for a
// power event.
const SceneCallbacks scene_header_callbacks = {header_on_alloc, header_on_show, nullptr,
                                               header_on_event};
const SceneCallbacks scene_desktop_callbacks = {desktop_on_alloc, nullptr, desktop_on_exit,
                                                nullptr};
// No exit hook is needed to hide the popup, because scene_exit disables its view; the menu and its
// data are kept for the next entry.
const SceneCallbacks scene_power_menu_callbacks = {power_menu_on_alloc, power_menu_on_enter,
                                                   nullptr, nullptr};
