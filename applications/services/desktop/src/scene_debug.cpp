// The debug list: every application of the table, firmware rollback and the USB boot mode.
#include "desktop_i.h"

#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <gui/modules/elements.h>
#include <molt/core/log.h>
#include <molt_hal/flash.h>
#include <molt_hal/power.h>

#include <atomic>
#include <new>

namespace {

constexpr Clay_Color kWhite{255, 255, 255, 255};
constexpr Clay_Color kBlack{0, 0, 0, 255};

// State shared by the input and layout callbacks. The model is allocated lock-free, so the index
// that input changes and layout reads is atomic; the other two fields are written only in
// debug_menu_on_enter, under the view lock.
struct DebugMenuViewModel {
    std::atomic<size_t> selected_index;
    bool rollback_available;
    Desktop* desktop;
};

// Valid only between debug_menu_on_enter and debug_menu_on_exit, which create and free the model.
DebugMenuViewModel* model_of(Scene* scene) {
    return static_cast<DebugMenuViewModel*>(view_get_model(scene_get_view(scene)));
}

bool debug_menu_input(const InputEvent* event, void* context) {
    auto* scene = static_cast<Scene*>(context);
    DebugMenuViewModel* model = model_of(scene);
    Desktop* d = model->desktop;
    const bool press = event->type == InputTypePress;
    const size_t count = QUARLO_APPS_COUNT;
    // Up and Down also act on repeats, so holding a key keeps moving the selection; the other keys
    // need a fresh press.
    if ((event->key == InputKeyDown || event->key == InputKeyUp) &&
        (press || event->type == InputTypeRepeat)) {
        // An empty table would make the modulo below divide by zero. The key still counts as
        // handled.
        if (count > 0) {
            const size_t i = model->selected_index;
            // Wraps at both ends. With 9 entries, Down from 8 gives 9 % 9 = 0 and Up from 0 gives
            // (0 + 9 - 1) % 9 = 8; adding count before subtracting keeps the unsigned index from
            // passing below zero.
            model->selected_index = event->key == InputKeyDown ? (i + 1) % count
                                                               : (i + count - 1) % count;
            view_update(scene_get_view(scene));
        }
        return true;
    }
    if (!press) {
        return false;
    }
    switch (event->key) {
    case InputKeyOk:
        if (count > 0) {
            desktop_send_scene_event(d, DesktopSceneEventTypeStartAppById,
                                     const_cast<char*>(QUARLO_APPS[model->selected_index].appid));
        }
        return true;
    case InputKeyBack:
        // The main scene below is entered already and stays as it is.
        desktop_send_scene_event(d, DesktopSceneEventTypeReturnToDesktop, scene);
        return true;
    case InputKey5:
        molt_hal_power_enter_bootsel();
        break;
    case InputKey1: {
        if (!model->rollback_available) {
            return false;
        }
        FlashPartitionId active{};
        // Rollback invalidates the running slot and resets, leaving the other one, which was found
        // valid on enter. The && keeps a merely value-initialised id from being invalidated when
        // the active slot cannot be read.
        if (molt_hal_flash_get_active_fw_partition(&active) &&
            molt_hal_flash_fw_partition_invalidate(active)) {
            molt_hal_power_reset();
        }
        // The active slot stays bootable: staying up is safer than a reset into it.
        MOLT_LOG_E("DebugApps", "Failed to invalidate active partition");
        return true;
    }
    default:
        return false;
    }
}

bool debug_menu_layout(void* m) {
    auto* model = static_cast<DebugMenuViewModel*>(m);
    // Read once, so a single pass highlights one row even if input moves the selection meanwhile.
    const size_t selected = model->selected_index;
    CLAY({.id = CLAY_ID("DebugAppsContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .childGap = 4,
                     .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_TOP},
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite,
          .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
        for (size_t i = 0; i < QUARLO_APPS_COUNT; i++) {
            const bool on = i == selected;
            // debug_menu_post_layout looks up this indexed id to scroll, so the name and row
            // number must match there.
            CLAY({.id = CLAY_IDI("DebugMenu", i),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(120), CLAY_SIZING_FIXED(13)},
                             .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}},
                  .backgroundColor = on ? kBlack : kWhite,
                  .cornerRadius = CLAY_CORNER_RADIUS(2)}) {
                Clay_TextElementConfig font{};
                font.fontId = FontBody;
                font.textColor = on ? kWhite : kBlack;
                font.wrapMode = CLAY_TEXT_WRAP_NONE;
                CLAY_TEXT(clay_helper_string_from_chars(QUARLO_APPS[i].name), font);
            }
        }
    }
    // Button 0 belongs to InputKey1 and button 4 to InputKey5 in debug_menu_input. The same flag
    // decides whether the label is drawn and whether the key acts.
    if (model->rollback_available) {
        elements_softkey_button_element(0, "Rollback", false, false);
    }
    elements_softkey_button_element(4, "DFU", false, false);
    return false;
}

// Nine rows of 13 pixels with gaps of 4 are taller than the screen: keep the selection in view.
bool debug_menu_post_layout(void* m) {
    auto* model = static_cast<DebugMenuViewModel*>(m);
    // Without rows there is no element with the id that the scroll needs.
    if (QUARLO_APPS_COUNT == 0) {
        return false;
    }
    return clay_helper_scroll_to_child(CLAY_ID("DebugAppsContainer"),
                                       CLAY_IDI("DebugMenu", model->selected_index.load()), 0, 2,
                                       0);
}

void debug_menu_on_enter(Scene* scene, void* context) {
    View* view = scene_get_view(scene);
    // The lock spans the whole set-up, and the callbacks go in last because they read the model
    // without checking it.
    view_lock(view);
    view_allocate_model(view, ViewModelTypeLockFree, sizeof(DebugMenuViewModel));
    // A new model on each entry puts the selection back to row 0 and leaves rollback off until the
    // check below turns it on.
    auto* model = new (view_get_model(view)) DebugMenuViewModel{};
    model->desktop = static_cast<Desktop*>(context);
    FlashPartitionId active{};
    if (molt_hal_flash_get_active_fw_partition(&active)) {
        // The candidate is the slot not running: B when A is active, otherwise A. If the active
        // slot cannot be read, rollback stays unavailable.
        const FlashPartitionId other =
            active == FlashPartitionIdFwA ? FlashPartitionIdFwB : FlashPartitionIdFwA;
        model->rollback_available = molt_hal_flash_fw_partition_is_valid(other);
    }
    view_set_layout_callback(view, debug_menu_layout);
    view_set_post_layout_callback(view, debug_menu_post_layout);
    view_set_input_callback(view, debug_menu_input, scene);
    view_unlock(view);
}

void debug_menu_on_exit(Scene* scene, void*) {
    View* view = scene_get_view(scene);
    view_lock(view);
    // The callbacks are removed before the model is freed, since they dereference it.
    view_set_layout_callback(view, nullptr);
    view_set_post_layout_callback(view, nullptr);
    view_set_input_callback(view, nullptr, nullptr);
    view_free_model(view);
    view_unlock(view);
}

}  // namespace

// There is no alloc hook because the model exists only while the list is entered. With no event
// hook, scene_event returns false for this scene.
const SceneCallbacks scene_debug_menu_callbacks = {nullptr, debug_menu_on_enter,
                                                   debug_menu_on_exit, nullptr};
