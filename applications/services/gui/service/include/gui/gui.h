// The GUI service "GuiSrv": owns the display, the canvas and the layout context. Views declare
// their part of the screen in layout callbacks; the service lays the visible ones out in
// priority order, renders the frame, hands it to the display and to the frame listeners, and
// routes key and touch events to the topmost view that takes them (what none takes goes to the
// unhandled listener).
//
// Locks, always taken in this order: the GUI lock, a view's lock, its model lock. Input, layout
// and unhandled callbacks run with the GUI lock held and must not take it again.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <gui/view.h>
#include <input/input.h>
#include <input_touch/input_touch.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "Gui"
#define GUI_WIDTH 258u
#define GUI_HEIGHT 144u

typedef enum : uint32_t {
    GuiViewPriorityStatusBar = 0,
    GuiViewPriorityDesktop = 1,
    GuiViewPriorityApplication = 50000,
    GuiViewPriorityPowerMenu = 100000,
} GuiViewPriority;

/* Views at or above this priority that are enabled and opaque hide everything below them. */
#define GUI_VIEW_PRIORITY_OPAQUE_MIN 100u

typedef struct Gui Gui;
typedef struct PopupMenu PopupMenu;

typedef void (*GuiFramebufferCallback)(const uint8_t* frame, uint32_t width, uint32_t height,
                                       void* context);
typedef void (*GuiInputCallback)(const InputEvent* event, void* context);
typedef void (*GuiInputTouchCallback)(const InputTouchEvent* event, void* context);

/* The service thread. Never returns. */
int32_t gui_srv(void* context);

void gui_add_view(Gui* gui, View* view, uint32_t priority);
void gui_remove_view(Gui* gui, View* view);
/* Asks for a redraw; any thread, never blocks. */
void gui_update(Gui* gui);
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);
void gui_add_unhandled_input_callback(Gui* gui, GuiInputCallback callback, void* context);
void gui_add_unhandled_touch_input_callback(Gui* gui, GuiInputTouchCallback callback,
                                            void* context);
uint32_t gui_get_width(const Gui* gui);
uint32_t gui_get_height(const Gui* gui);
/* The next redraw shows `frame` (GUI_WIDTH x GUI_HEIGHT bytes, kept unchanged by the caller until
 * then) instead of the views, unless the popup menu set with gui_set_menu is visible. */
void gui_push_frame(Gui* gui, const uint8_t* frame);
void gui_clear_frame(Gui* gui);
void gui_set_menu(Gui* gui, PopupMenu* menu);
void gui_add_framebuffer_callback(Gui* gui, GuiFramebufferCallback callback, void* context);
void gui_remove_framebuffer_callback(Gui* gui, GuiFramebufferCallback callback, void* context);

#ifdef __cplusplus
}
#endif
