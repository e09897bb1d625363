// The self check application.
#include <self_check/self_check.h>

#include <desktop/desktop.h>
#include <drv2605l/drv2605l.h>
#include <gui/assets/assets.h>
#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <gui/gui.h>
#include <haptic/haptic.h>
#include <input_touch/input_touch.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt_bsp/expander.h>
#include <pd/pd.h>
#include <power/power.h>
#include <usb_mux/usb_mux.h>

#include <string.h>

namespace {

// Turns the answers of the peripheral services into one pass or fail result and, on request, a
// text that a view shows until OK or BACK is pressed. self_check_app chooses the path: "autorun"
// checks without text first and opens the screen only after a failure, while other arguments open
// it directly. The screen path runs the check itself to fill its text, so a failed autorun asks
// the services twice. The screen's state is one heap block made and freed by self_check_app_main,
// and the view model merely points at the status string in it.
constexpr const char* kTag = "SelfCheck";
constexpr const char* kAppId = "self_check";
constexpr Clay_Color kWhite{255, 255, 255, 255};
constexpr Clay_Color kBlack{0, 0, 0, 255};

// Comes from molt_malloc, so no constructor runs and a new field must be assigned in
// self_check_app_main before a callback can read it.
struct SelfCheck {
    Gui* gui;
    View* view;
    MoltEventLoop* event_loop;
    // The thread that runs the event loop; self_check_input signals it to leave the screen.
    MoltThread* thread;
    // Owned here and also reached by the layout through the view model, so it must outlive the
    // view.
    MoltString* status;
};

// The devices each service reports, in the order they are asked.
struct Devices {
    // The masks start without any device set, so a device that its service does not report is
    // printed as NOT FOUND.
    MoltBspDevice expanders{};
    HapticDevice haptic = HapticDeviceNone;
    PowerDevice power{};
    uint32_t touch = 0;
    PdDevice pd{};
    UsbMuxDevice usb_mux{};
};

// Opens the record, passes the service to fn and closes the record again. The service is held just
// for that call, so fn must not keep the pointer.
template <typename Service, typename Fn>
bool ask(const char* record, Fn&& fn) {
    auto* service = static_cast<Service*>(molt_record_open(record));
    const bool ok = fn(service);
    molt_record_close(record);
    return ok;
}

// Tests one device in a service's mask: bits 0b101 with bit 0b100 gives "ok", with bit 0b010 "NOT
// FOUND".
const char* found(uint32_t bits, uint32_t bit) { return (bits & bit) ? "ok" : "NOT FOUND"; }

bool self_check_layout(void* model) {
    // The model's content is itself a pointer, so the model is cast to a pointer to a pointer and
    // dereferenced once.
    const MoltString* status = *static_cast<MoltString**>(model);
    CLAY({.id = CLAY_ID("SelfCheckOuterContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .padding = CLAY_PADDING_ALL(4),
                     .childGap = 4,
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite}) {
        CLAY({.id = CLAY_ID("SelfCheckMainContent"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .padding = {6, 6, 2, 2},
                         .childGap = 8},
              .clip = {.vertical = true}}) {
            // A floating element takes no room in its parent's layout, so the logo sits in the top
            // right corner and the text keeps the full width.
            CLAY({.id = CLAY_ID("SelfCheckLogoWrapper"),
                  .layout = {.padding = {0, 3, 3, 0}},
                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP,
                                                CLAY_ATTACH_POINT_RIGHT_TOP},
                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {
                clay_fixed_image(CLAY_ID_LOCAL("Logo"), &logo_head);
            }
            CLAY({.id = CLAY_ID("SelfCheckStatusText")}) {
                Clay_TextElementConfig font{};
                font.fontId = FontBody;
                font.textColor = kBlack;
                font.wrapMode = CLAY_TEXT_WRAP_WORDS;
                CLAY_TEXT(clay_helper_string_from(status), font);
            }
        }
    }
    return false;
}

// Acts on the press, not the release, and returns true just for the press it used. It asks the
// thread to exit instead of freeing anything, because the view is still in use while its callback
// runs.
bool self_check_input(const InputEvent* event, void* context) {
    auto* app = static_cast<SelfCheck*>(context);
    if ((event->key == InputKeyOk || event->key == InputKeyBack) &&
        event->type == InputTypePress) {
        molt_thread_signal(app->thread, MoltSignalExit, nullptr);
        return true;
    }
    return false;
}

bool self_check_touch(const InputTouchEvent*, void*) { return false; }

// Runs the screen from check to teardown on the calling thread and returns after the user leaves
// it.
int32_t self_check_app_main() {
    auto* app = static_cast<SelfCheck*>(molt_malloc(sizeof(SelfCheck)));
    app->thread = molt_thread_get_current();
    app->status = molt_string_alloc();
    // The check fills the text before the view exists. The result of the haptic effect is dropped,
    // so a failed effect does not keep the screen from opening.
    if (!self_check_process(app->status)) {
        ask<Haptic>(RECORD_HAPTIC, [](Haptic* haptic) {
            return haptic_play_effect(haptic, Drv2605lEffectDoubleClick_100, 0);
        });
    }
    app->gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    app->event_loop = molt_event_loop_alloc();
    app->view = view_alloc();
    // The model holds one pointer and the text does not change while the view is shown, which is
    // why a lock-free model is enough.
    view_allocate_model(app->view, ViewModelTypeLockFree, sizeof(MoltString*));
    *static_cast<MoltString**>(view_get_model(app->view)) = app->status;
    view_set_layout_callback(app->view, self_check_layout);
    view_set_input_callback(app->view, self_check_input, app);
    view_set_input_touch_callback(app->view, self_check_touch, app);
    // The view is added after its model and callbacks are set, so the GUI cannot call into a
    // half-built view.
    gui_add_view(app->gui, app->view, GuiViewPriorityApplication);

    // Blocks until the loop ends, which self_check_input asks for with the exit signal.
    molt_event_loop_run(app->event_loop);

    // Undoes the setup: the view leaves the GUI before it is freed, and the status string goes
    // after the view whose model points at it.
    gui_remove_view(app->gui, app->view);
    view_free(app->view);
    molt_event_loop_free(app->event_loop);
    molt_record_close(RECORD_GUI);
    molt_string_free(app->status);
    molt_free(app);
    return 0;
}

}  // namespace

extern "C" bool self_check_process(MoltString* status) {
    Devices d;
    // The expanders are asked through a board function, without a record. Each later answer is
    // joined with &=, which still evaluates its right side when ok is false, so one missing chip
    // does not hide the state of the others.
    bool ok = molt_bsp_expander_is_initialized(&d.expanders);
    ok &= ask<Haptic>(RECORD_HAPTIC, [&](Haptic* s) {
        return haptic_is_device_initialized(s, &d.haptic);
    });
    ok &= ask<Power>(RECORD_POWER, [&](Power* s) {
        return power_is_device_initialized(s, &d.power);
    });
    ok &= ask<InputTouch>(RECORD_INPUT_TOUCH,
                          [&](InputTouch* s) { return input_touch_is_device_initialized(s, &d.touch); });
    ok &= ask<Pd>(RECORD_PD, [&](Pd* s) {
        return pd_is_device_initialized(s, &d.pd);
    });
    ok &= ask<UsbMux>(RECORD_USB_MUX, [&](UsbMux* s) {
        return usb_mux_is_device_initialized(s, &d.usb_mux);
    });
    // The first print sets the text and the later ones append to it. The lines follow the display
    // order, not the asking order, and the power mask serves three of them: current meter, charger
    // and gauge.
    if (status) {
        molt_string_printf(status, "CPU: Dual Cortex-M33 @ 150MHz\n");
        molt_string_cat_printf(status, "Memory total: %dK\n",
                               static_cast<int>(memmgr_get_total_heap() / 1024));
        molt_string_cat_printf(status, "Memory free: %dK\n\n",
                               static_cast<int>(memmgr_get_free_heap() / 1024));
        molt_string_cat_printf(status, "Current meter: %s\n", found(d.power, PowerDeviceIna219));
        molt_string_cat_printf(status, "Expander control: %s\n",
                               found(d.expanders, MoltBspDeviceExpanderControl));
        molt_string_cat_printf(status, "Expander main: %s\n",
                               found(d.expanders, MoltBspDeviceExpanderMain));
        molt_string_cat_printf(status, "Haptic: %s\n", found(d.haptic, HapticDeviceDrv2605l));
        molt_string_cat_printf(status, "PD: %s\n", found(d.pd, PdDeviceFusb302));
        molt_string_cat_printf(status, "Charger: %s\n", found(d.power, PowerDeviceBq2579x));
        molt_string_cat_printf(status, "Gauge: %s\n", found(d.power, PowerDeviceBq28z620));
        molt_string_cat_printf(status, "Touchpad: %s\n",
                               found(d.touch, InputTouchDeviceIqs7211e));
        molt_string_cat_printf(status, "USB Mux: %s\n", found(d.usb_mux, UsbMuxDeviceHd3ss3220));
        molt_string_cat_str(status, "\nPress DEL to enter setup, OK or BACK to exit");
    }
    return ok;
}

extern "C" int32_t self_check_app(void* args) {
    const char* arg = static_cast<const char*>(args);
    // The null test comes first because strcmp needs a real string; a missing argument therefore
    // means the screen.
    if (!arg || strcmp(arg, "autorun") != 0) {
        return self_check_app_main();
    }
    MOLT_LOG_I(kTag, "Starting self check autorun");
    // A failed registration is logged and the check still runs.
    if (!desktop_register_app(kAppId, molt_thread_get_current())) {
        MOLT_LOG_E(kTag, "Failed to register with desktop");
    }
    if (!self_check_process(nullptr)) {
        self_check_app_main();
    }
    // Comes after the screen has closed, so the desktop registration covers the whole time the
    // screen is up.
    desktop_unregister_app(kAppId);
    return 0;
}
