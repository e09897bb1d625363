// Internals shared by the GUI's sources.
#pragma once

#include <atomic>

#include <gui/canvas/canvas.h>
#include <gui/gui.h>
#include <gui/view.h>
#include <display/display_jd9853_qspi.h>
#include <molt/core/allocator.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/message_queue.h>
#include <molt/core/mutex.h>

struct View {
    Gui* gui;
    MoltMutex* mutex;
    bool is_enabled;
    bool is_transparent;
    ViewLayoutCallback layout;
    ViewLayoutCallback post_layout;
    ViewInputCallback input;
    void* input_context;
    ViewInputTouchCallback input_touch;
    void* input_touch_context;
    ViewModelType model_type;
    void* model;
    void* context;
};

struct ViewHandle {
    View* view;
    uint32_t priority;
};

struct GuiCallbackPair {
    GuiFramebufferCallback callback;
    void* context;
};

struct Gui {
    MoltMutex* mutex;
    molt::Vector<ViewHandle> views;
    Canvas* render_canvas;
    DisplayJd9853QSPI* display;
    MoltEventLoop* event_loop;
    MoltEventFlag* redraw_flag;
    MoltMessageQueue* input_queue;
    MoltMessageQueue* input_touch_queue;
    GuiInputCallback input_callback;
    void* input_context;
    GuiInputTouchCallback input_touch_callback;
    void* input_touch_context;
    MoltMutex* callback_mutex;
    molt::Vector<GuiCallbackPair> gui_callbacks_pair;
    // Written by the pusher's thread, taken (read and cleared in one step) by the GUI thread.
    std::atomic<const uint8_t*> pending_frame;
    PopupMenu* menu;
    void* clay_arena;
};

// The GUI's frame steps, for the service loop and the tests.
void gui_redraw_logic(Gui* gui);
void gui_input_logic(Gui* gui);
void gui_input_touch_logic(Gui* gui);
// Builds the GUI around a started display (the service's start-up without the thread).
Gui* gui_alloc(DisplayJd9853QSPI* display);
