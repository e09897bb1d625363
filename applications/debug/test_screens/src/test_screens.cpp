/*
 * Shows a full-screen title with a hint to press Back, and keeps it up until the application is
 * told to exit. The entry points differ only in the title they hand to run_test_screen, which
 * builds a view, adds it to the GUI and blocks in an event loop. The layout callback draws from
 * the view's model, while the input callback turns a Back press into an exit signal for the
 * application's thread. That signal ends the loop, and the screen is then taken down in order.
 */
#include <test_screens/test_screens.h>

#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <gui/gui.h>
#include <molt/core/event_loop.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>

namespace {

constexpr Clay_Color kWhite{255, 255, 255, 255};
constexpr Clay_Color kBlack{0, 0, 0, 255};

// Holds only the pointer, so the title must outlive the view; the entry points pass string
// literals.
struct TestScreenModel {
    const char* title;
};

bool test_screen_layout(void* m) {
    auto* model = static_cast<TestScreenModel*>(m);
    CLAY({.id = CLAY_ID("TestScreenContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .childGap = 8,
                     .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite}) {
        Clay_TextElementConfig font{};
        font.fontId = FontBody;
        font.textColor = kBlack;
        font.wrapMode = CLAY_TEXT_WRAP_NONE;
        CLAY_TEXT(clay_helper_string_from_chars(model->title), font);
        CLAY_TEXT(CLAY_STRING("Press BACK to exit"), font);
    }
    return false;
}

bool test_screen_input(const InputEvent* event, void* context) {
    if (event->key == InputKeyBack && event->type == InputTypePress) {
        // The context is the application's own thread, given when the callback was set. Signalling
        // it leaves the clean-up to that thread instead of freeing the view from inside its own
        // callback.
        molt_thread_signal(static_cast<MoltThread*>(context), MoltSignalExit, nullptr);
    }
    return true;  // the screen is modal
}

int32_t run_test_screen(const char* title) {
    Gui* gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    MoltEventLoop* loop = molt_event_loop_alloc();
    View* view = view_alloc();
    view_allocate_model(view, ViewModelTypeLockFree, sizeof(TestScreenModel));
    // Set before the view is added to the GUI and not changed afterwards, so a model without a
    // lock is enough.
    static_cast<TestScreenModel*>(view_get_model(view))->title = title;
    view_set_layout_callback(view, test_screen_layout);
    view_set_input_callback(view, test_screen_input, molt_thread_get_current());
    gui_add_view(gui, view, GuiViewPriorityApplication);
    molt_event_loop_run(loop);
    // The view leaves the GUI before it is freed, so that the GUI no longer holds it when its
    // memory goes.
    gui_remove_view(gui, view);
    view_free(view);
    molt_event_loop_free(loop);
    molt_record_close(RECORD_GUI);
    return 0;
}

}  // namespace

extern "C" int32_t keypad_test_app(void*) { return run_test_screen("Keypad Test"); }
extern "C" int32_t touchpad_test_app(void*) { return run_test_screen("Touchpad Test"); }
extern "C" int32_t touchpad_test_v2_app(void*) { return run_test_screen("Touchpad Test V2"); }
extern "C" int32_t haptic_test_app(void*) { return run_test_screen("Haptic Test"); }
extern "C" int32_t font_test_app(void*) { return run_test_screen("Font Test"); }
extern "C" int32_t display_test_app(void*) { return run_test_screen("Display Test"); }
