// Views: a model and callbacks, attached to the GUI with a priority.
//
// The layout callback declares the view's elements (it runs on the GUI thread, under the GUI
// lock, the view lock and, for a locking model, the model lock); the post-layout callback runs
// after the frame's layout and may read element positions. Both return true to ask for one more
// redraw. Input callbacks return true when they consumed the event.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <input/input.h>
#include <input_touch/input_touch.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct View View;
typedef struct Gui Gui;

typedef enum : uint8_t {
    ViewModelTypeNone = 0,
    ViewModelTypeLockFree = 1,
    ViewModelTypeLocking = 2,
} ViewModelType;

typedef bool (*ViewLayoutCallback)(void* model);
typedef bool (*ViewInputCallback)(const InputEvent* event, void* context);
typedef bool (*ViewInputTouchCallback)(const InputTouchEvent* event, void* context);

View* view_alloc(void);
/* The view must be detached; frees the model too. */
void view_free(View* view);

/* Each may be set once (setting over a set one crashes); none always clears. */
void view_set_layout_callback(View* view, ViewLayoutCallback callback);
void view_set_post_layout_callback(View* view, ViewLayoutCallback callback);
void view_set_input_callback(View* view, ViewInputCallback callback, void* context);
void view_set_input_touch_callback(View* view, ViewInputTouchCallback callback, void* context);
void view_set_context(View* view, void* context);
void* view_get_context(const View* view);

void view_allocate_model(View* view, ViewModelType type, size_t size);
void view_free_model(View* view);
/* The model bytes; a locking model's mutex is taken first (without limit). */
void* view_get_model(View* view);
/* Releases a locking model's mutex; with `update`, asks for a redraw if enabled and attached. */
void view_commit_model(View* view, bool update);

void view_set_enabled(View* view, bool enabled);
bool view_is_enabled(const View* view);
void view_set_transparent(View* view, bool transparent);
bool view_is_transparent(const View* view);

/* The view lock (recursive): other threads hold it while they change what the layout callback
 * reads; the GUI holds it while laying the view out and while offering it input. */
void view_lock(View* view);
void view_unlock(View* view);

/* Asks the attached GUI, if any, for a redraw. */
void view_update(View* view);

/* ---- used by the GUI only ---- */
void view_gui_set(View* view, Gui* gui);
Gui* view_gui_get(const View* view);
void view_layout(View* view);
void view_post_layout(View* view);
bool view_input(View* view, const InputEvent* event);
bool view_input_touch(View* view, const InputTouchEvent* event);

#ifdef __cplusplus
}
#endif
