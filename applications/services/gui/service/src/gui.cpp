/*
 * Runs the GUI on one thread around an event loop fed by two input queues and a redraw flag. Input
 * subscribers copy events into the queues; the loop offers each event to the views from the top
 * down. Any thread can request a redraw by setting the flag, and the loop then lays out the
 * visible views, renders into the display's own buffer, sends it and calls the frame listeners.
 * The view list is guarded by the GUI lock and the listener list by a second mutex, taken inside
 * the first during a redraw.
 */
#include <gui/gui.h>

#include <algorithm>
#include <string.h>

#include <gui/canvas/render.h>
#include <gui/modules/popup_menu.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>

#include "gui_i.h"

#define TAG "GuiSrv"

namespace {

// The only bit used in the redraw flag, so requests made before a redraw starts merge into one.
constexpr uint32_t kRedrawBit = 1u << 0;
constexpr uint32_t kQueueDepth = 32;
constexpr uint32_t kMaxElements = 80;
constexpr uint32_t kMaxElementIds = 128;
constexpr uint32_t kMaxTextCacheWords = 256;

void gui_handle_clay_errors(Clay_ErrorData error) {
    // Clay strings carry a length and need not end in a zero, hence the explicit precision.
    MOLT_LOG_E(TAG, "clay error: %.*s", int(error.errorText.length), error.errorText.chars);
    if (error.errorType == CLAY_ERROR_TYPE_DUPLICATE_ID) {
        MOLT_LOG_E(TAG, "clay duplicate element id: %lu (base=%lu, offset=%lu)",
                   (unsigned long)error.elementId.id, (unsigned long)error.elementId.baseId,
                   (unsigned long)error.elementId.offset);
        if (error.elementId.stringId.length > 0) {
            MOLT_LOG_E(TAG, "clay duplicate string id: %.*s",
                       int(error.elementId.stringId.length), error.elementId.stringId.chars);
        }
    }
    MOLT_LOG_E(TAG, "clay state: hashmap=%d/%d", int(Clay_GetLayoutElementHashMapLength()),
               int(Clay_GetLayoutElementHashMapCapacity()));
}

void input_events_callback(const void* message, void* context) {
    auto* gui = static_cast<Gui*>(context);
    // A slow GUI holds the publisher up; no event is lost.
    molt_check(molt_message_queue_put(gui->input_queue, message, MoltWaitForever) ==
               MoltStatusOk);
}

// Works like the key callback: it only queues, so views are never called from the publisher's
// context.
void input_touch_events_callback(const void* message, void* context) {
    auto* gui = static_cast<Gui*>(context);
    molt_check(molt_message_queue_put(gui->input_touch_queue, message, MoltWaitForever) ==
               MoltStatusOk);
}

void on_input(void*, void* context) { gui_input_logic(static_cast<Gui*>(context)); }
void on_input_touch(void*, void* context) { gui_input_touch_logic(static_cast<Gui*>(context)); }
void on_redraw(void*, void* context) { gui_redraw_logic(static_cast<Gui*>(context)); }

// The first view to lay out: walking down from the top, a view below the opaque range means
// everything is drawn from the bottom; otherwise the first enabled opaque view hides the rest.
// -1: nothing to lay out.
int32_t layout_start(const Gui* gui) {
    for (int32_t i = int32_t(gui->views.size()) - 1; i >= 0; i--) {
        const ViewHandle& h = gui->views[size_t(i)];
        // With priorities 1, 50000 and 100000, a transparent view on top is passed over and an
        // opaque application gives index 1. With the application disabled the walk reaches
        // priority 1 and returns 0.
        if (h.priority < GUI_VIEW_PRIORITY_OPAQUE_MIN) {
            return 0;
        }
        if (h.view->is_enabled && !h.view->is_transparent) {
            return i;
        }
    }
    return -1;
}

template <typename Event, typename Offer, typename Unhandled>
void dispatch(Gui* gui, const Event& event, Offer offer, Unhandled unhandled) {
    // Held for the whole walk, so the view list cannot change under the loop. A handler that adds
    // or removes views would take the lock again.
    gui_lock(gui);
    bool consumed = false;
    for (int32_t i = int32_t(gui->views.size()) - 1; i >= 0; i--) {
        View* view = gui->views[size_t(i)].view;
        if (!view->is_enabled) {
            continue;
        }
        if (offer(view, &event)) {
            consumed = true;
            break;
        }
        // An opaque view ends the walk even if it declined the event, so views beneath it get
        // nothing. Unlike the layout, this applies at every priority.
        if (!view->is_transparent) {
            break;
        }
    }
    // Also reached when no view is enabled.
    if (!consumed) {
        unhandled(&event);
    }
    gui_unlock(gui);
}

}  // namespace

Gui* gui_alloc(DisplayJd9853QSPI* display) {
    // Placement new runs the constructors of members such as the view list, which raw memory would
    // lack.
    auto* gui = new (molt_malloc(sizeof(Gui))) Gui{};
    gui->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    gui->event_loop = molt_event_loop_alloc();
    gui->redraw_flag = molt_event_flag_alloc();
    gui->input_queue = molt_message_queue_alloc(kQueueDepth, sizeof(InputEvent));
    gui->input_touch_queue = molt_message_queue_alloc(kQueueDepth, sizeof(InputTouchEvent));
    MOLT_LOG_I(TAG, "Gui struct: %zu bytes", sizeof(Gui));
    MOLT_LOG_I(TAG, "InputEvent: %zu bytes x %u -> queue ~%zu bytes", sizeof(InputEvent),
               unsigned(kQueueDepth), sizeof(InputEvent) * size_t(kQueueDepth));
    MOLT_LOG_I(TAG, "InputTouchEvent: %zu bytes x %u -> queue ~%zu bytes",
               sizeof(InputTouchEvent), unsigned(kQueueDepth),
               sizeof(InputTouchEvent) * size_t(kQueueDepth));

    // A caller may bring its own display; null starts the driver's.
    gui->display = display ? display : display_jd9853_qspi_init();
    // The GUI draws each frame straight into the display's transfer buffer (taken from the
    // driver once the previous frame has left), so the frame is not held twice.
    static_assert(size_t(GUI_WIDTH) * GUI_HEIGHT == DISPLAY_JD9853_FRAME_SIZE);
    gui->render_canvas =
        canvas_alloc_over(GUI_WIDTH, GUI_HEIGHT, display_jd9853_qspi_get_buffer(gui->display));
    MOLT_LOG_I(TAG, "Canvas %ux%u: %zu bytes (framebuffer %zu bytes)", GUI_WIDTH, GUI_HEIGHT,
               canvas_get_required_buffer_size(GUI_WIDTH, GUI_HEIGHT),
               size_t(DISPLAY_JD9853_FRAME_SIZE));

    // The limits have to be set first, because the arena size computed below depends on them and
    // the memory is laid out accordingly.
    Clay_SetMaxElementCount(kMaxElements);
    Clay_SetMaxElementIdCount(kMaxElementIds);
    Clay_SetMaxMeasureTextCacheWordCount(kMaxTextCacheWords);
    const uint64_t arena_size = Clay_MinMemorySize();
    MOLT_LOG_I(TAG, "Clay arena: %llu bytes (~%llu KiB), elements=%u, ids=%u, text_cache=%u words",
               (unsigned long long)arena_size, (unsigned long long)(arena_size / 1024),
               unsigned(kMaxElements), unsigned(kMaxElementIds), unsigned(kMaxTextCacheWords));
    // Clay works inside this block from now on, so it has to live as long as the GUI does.
    gui->clay_arena = molt_malloc(size_t(arena_size));
    Clay_Initialize(Clay_CreateArenaWithCapacityAndMemory(size_t(arena_size), gui->clay_arena),
                    {float(GUI_WIDTH), float(GUI_HEIGHT)},
                    {[](Clay_ErrorData e) { gui_handle_clay_errors(e); }, gui});
    // Set after Clay_Initialize, as the function is stored with the context created there.
    Clay_SetMeasureTextFunction(clay_render_measure_text, nullptr);

    gui->callback_mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    return gui;
}

extern "C" int32_t gui_srv(void*) {
    // Done before gui_alloc, which creates the render canvas.
    canvas_init();
    Gui* gui = gui_alloc(nullptr);

    // Events published from here on wait in the queues, up to 32 of each kind, until the loop
    // starts.
    auto* input = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
    molt_pubsub_subscribe(input, input_events_callback, gui);
    auto* touch = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_TOUCH_EVENTS));
    molt_pubsub_subscribe(touch, input_touch_events_callback, gui);

    molt_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue,
                                            MoltEventLoopEventIn, on_input, gui);
    molt_event_loop_subscribe_message_queue(gui->event_loop, gui->input_touch_queue,
                                            MoltEventLoopEventIn, on_input_touch, gui);
    molt_event_loop_subscribe_event_flag(gui->event_loop, gui->redraw_flag, MoltEventLoopEventIn,
                                         on_redraw, gui);
    // Published only when the Gui is complete, so whoever opens the record can use it at once. A
    // redraw requested before the loop runs stays set in the flag.
    molt_record_create(RECORD_GUI, gui);
    molt_event_loop_run(gui->event_loop);
    molt_crash("GuiSrv event loop ended");
}

void gui_input_logic(Gui* gui) {
    InputEvent event;
    // Empties the queue without waiting. The GUI lock is taken anew for each event, so other
    // threads can get it in between.
    while (molt_message_queue_get(gui->input_queue, &event, 0) == MoltStatusOk) {
        dispatch(
            gui, event, [](View* v, const InputEvent* e) { return view_input(v, e); },
            [gui](const InputEvent* e) {
                if (gui->input_callback) {
                    gui->input_callback(e, gui->input_context);
                }
            });
    }
}

void gui_input_touch_logic(Gui* gui) {
    InputTouchEvent event;
    while (molt_message_queue_get(gui->input_touch_queue, &event, 0) == MoltStatusOk) {
        dispatch(
            gui, event, [](View* v, const InputTouchEvent* e) { return view_input_touch(v, e); },
            [gui](const InputTouchEvent* e) {
                if (gui->input_touch_callback) {
                    gui->input_touch_callback(e, gui->input_touch_context);
                }
            });
    }
}

void gui_redraw_logic(Gui* gui) {
    // Cleared before drawing, so a request made during this frame sets it again and leads to
    // another one. Clearing it at the end would lose such a request.
    molt_event_flag_clear(gui->redraw_flag, kRedrawBit);
    gui_lock(gui);
    // Waits while the previous frame is still being sent from the buffer drawn into.
    molt_check(display_jd9853_qspi_acquire_buffer(gui->display) ==
               canvas_get_data(gui->render_canvas));
    // Taking the pointer and storing null in one step makes a pushed frame last for one redraw. It
    // is used up even when a visible popup keeps it from being shown.
    const uint8_t* pushed = gui->pending_frame.exchange(nullptr);
    if (pushed && (!gui->menu || !popup_menu_is_visible(gui->menu))) {
        memcpy(canvas_get_data(gui->render_canvas), pushed, DISPLAY_JD9853_FRAME_SIZE);
    } else {
        // Emptied for each frame, the cache needs to hold the words of a single layout only.
        Clay_ResetMeasureTextCache();
        Clay_BeginLayout();
        const int32_t start = layout_start(gui);
        CLAY({.id = CLAY_ID("GUI"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .layoutDirection = CLAY_TOP_TO_BOTTOM}}) {
            // With a start of -1 the loop is skipped and the root element stays empty. Otherwise
            // views are declared from the lowest visible one up.
            for (int32_t i = start; start >= 0 && i < int32_t(gui->views.size()); i++) {
                View* view = gui->views[size_t(i)].view;
                if (view->is_enabled) {
                    view_layout(view);
                }
            }
        }
        Clay_RenderCommandArray commands = Clay_EndLayout();
        canvas_reset_scissors(gui->render_canvas);
        clay_render_do_render(gui->render_canvas, &commands);
        // The pixels are already rendered here, so a scroll position changed by a post-layout
        // callback shows in the next frame. Nothing of this runs for a pushed frame.
        for (int32_t i = start; start >= 0 && i < int32_t(gui->views.size()); i++) {
            View* view = gui->views[size_t(i)].view;
            if (view->is_enabled) {
                view_post_layout(view);
            }
        }
    }
    const uint8_t* pixels = canvas_get_data(gui->render_canvas);
    display_jd9853_qspi_write_buffer(gui->display, pixels, DISPLAY_JD9853_FRAME_SIZE);
    {
        // Listeners get the display's buffer itself, which a later redraw overwrites, so one that
        // needs the pixels longer must copy them. The mutex is held during the calls, so a
        // listener must not add or remove listeners itself.
        molt::MutexLock listeners(gui->callback_mutex);
        for (const GuiCallbackPair& pair : gui->gui_callbacks_pair) {
            pair.callback(pixels, GUI_WIDTH, GUI_HEIGHT, pair.context);
        }
    }
    gui_unlock(gui);
}

// ---- the interface ----

extern "C" void gui_add_view(Gui* gui, View* view, uint32_t priority) {
    molt_check(gui);
    molt_check(view);
    gui_lock(gui);
    gui->views.push_back({view, priority});
    view_gui_set(view, gui);
    // Ascending order is what the layout and input walks rely on. std::sort does not keep the
    // order of equal priorities, so views whose order matters need different ones.
    std::sort(gui->views.begin(), gui->views.end(),
              [](const ViewHandle& a, const ViewHandle& b) { return a.priority < b.priority; });
    gui_unlock(gui);
    gui_update(gui);
}

extern "C" void gui_remove_view(Gui* gui, View* view) {
    molt_check(gui);
    molt_check(view);
    gui_lock(gui);
    // With the GUI lock held no layout or input walk is in progress, so once this function returns
    // the GUI no longer uses the view.
    view_gui_set(view, nullptr);
    std::erase_if(gui->views, [view](const ViewHandle& h) { return h.view == view; });
    gui_unlock(gui);
    gui_update(gui);
}

extern "C" void gui_update(Gui* gui) {
    molt_check(gui);
    // Only sets a bit and takes no lock, which is why layout and input callbacks may call it too.
    molt_event_flag_set(gui->redraw_flag, kRedrawBit);
}

extern "C" void gui_lock(Gui* gui) {
    molt_check(gui);
    molt_check(molt_mutex_acquire(gui->mutex, MoltWaitForever) == MoltStatusOk);
}

extern "C" void gui_unlock(Gui* gui) {
    molt_check(gui);
    molt_check(molt_mutex_release(gui->mutex) == MoltStatusOk);
}

extern "C" void gui_add_unhandled_input_callback(Gui* gui, GuiInputCallback callback,
                                                 void* context) {
    molt_check(gui);
    gui_lock(gui);
    // There is one slot: a later call replaces the earlier listener, and null turns it off.
    // Callback and context change together under the lock, so a dispatch never sees a mixed pair.
    gui->input_callback = callback;
    gui->input_context = context;
    gui_unlock(gui);
}

extern "C" void gui_add_unhandled_touch_input_callback(Gui* gui, GuiInputTouchCallback callback,
                                                       void* context) {
    molt_check(gui);
    gui_lock(gui);
    // A single slot as well, separate from the one for keys.
    gui->input_touch_callback = callback;
    gui->input_touch_context = context;
    gui_unlock(gui);
}

extern "C" uint32_t gui_get_width(const Gui* gui) {
    molt_check(gui);
    return GUI_WIDTH;
}

extern "C" uint32_t gui_get_height(const Gui* gui) {
    molt_check(gui);
    return GUI_HEIGHT;
}

extern "C" void gui_push_frame(Gui* gui, const uint8_t* frame) {
    molt_check(gui);
    molt_check(frame);
    // Only the pointer is stored, and a second push before the redraw replaces the first.
    gui->pending_frame.store(frame);
    gui_update(gui);
}

extern "C" void gui_clear_frame(Gui* gui) {
    molt_check(gui);
    // Withdraws a frame not yet taken by a redraw; the requested redraw then shows the views.
    gui->pending_frame.store(nullptr);
    gui_update(gui);
}

extern "C" void gui_set_menu(Gui* gui, PopupMenu* menu) {
    molt_check(gui);
    gui_lock(gui);
    // Used only to decide whether a pushed frame may cover the screen. The popup's view has to be
    // added separately, and null removes the precedence.
    gui->menu = menu;
    gui_unlock(gui);
}

extern "C" void gui_add_framebuffer_callback(Gui* gui, GuiFramebufferCallback callback,
                                             void* context) {
    molt_check(gui);
    molt_check(callback);
    molt::MutexLock lock(gui->callback_mutex);
    for (const GuiCallbackPair& pair : gui->gui_callbacks_pair) {
        // The same function may be registered again with another context; an identical pair
        // crashes, which keeps removal unambiguous.
        molt_check(pair.callback != callback || pair.context != context);
    }
    gui->gui_callbacks_pair.push_back({callback, context});
}

extern "C" void gui_remove_framebuffer_callback(Gui* gui, GuiFramebufferCallback callback,
                                                void* context) {
    molt_check(gui);
    molt::MutexLock lock(gui->callback_mutex);
    const size_t removed = std::erase_if(gui->gui_callbacks_pair, [&](const GuiCallbackPair& p) {
        return p.callback == callback && p.context == context;
    });
    // Removing a pair that was never added, or removing it twice, crashes here.
    molt_check(removed == 1);
}
