/*
 * Holds a view's callbacks, flags and optional model, and runs its layout and input callbacks
 * under the view's own mutex. A locking model has a second mutex, held from view_get_model to
 * view_commit_model and taken by the layout step around its callback. Enabling, committing or
 * updating a view ends in gui_update, provided the view is attached to a GUI. That link is set
 * through view_gui_set and must be null again before view_free.
 */
#include <gui/view.h>

#include <gui/gui.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>

#include "gui_i.h"

#define TAG "View"

namespace {
constexpr uint32_t kLayoutLockTicks = 16;
constexpr uint32_t kUpdateLockTicks = 2;

// A locking model: its recursive mutex, then the bytes the owner sees.
struct ViewModelLocking {
    MoltMutex* mutex;
    // The alignment puts the owner's bytes at offset 8 whether the mutex pointer takes 4 or 8
    // bytes, so a model may hold 8-byte fields.
    alignas(8) uint8_t data[];
};

// Steps back from the model pointer to the header in front of it. Valid only for
// ViewModelTypeLocking, since a lock-free model has no header there.
ViewModelLocking* locking(View* view) {
    return reinterpret_cast<ViewModelLocking*>(static_cast<uint8_t*>(view->model) -
                                               offsetof(ViewModelLocking, data));
}

void lockup(int line) { MOLT_LOG_W(TAG, "View lockup: see %s:%d", __FILE_NAME__, line); }
}  // namespace

extern "C" View* view_alloc(void) {
    auto* view = static_cast<View*>(molt_malloc(sizeof(View)));
    view->mutex = molt_mutex_alloc(MoltMutexTypeRecursive);
    view->is_enabled = true;
    view->is_transparent = false;
    return view;
}

extern "C" void view_free(View* view) {
    molt_check(view);
    // A view must leave its GUI first, or the GUI's list would keep a pointer to freed memory.
    molt_check(view->gui == nullptr);
    view_free_model(view);
    molt_mutex_free(view->mutex);
    molt_free(view);
}

extern "C" void view_set_layout_callback(View* view, ViewLayoutCallback callback) {
    molt_check(view);
    // Replacing a callback takes two calls, first null and then the new one; setting one over
    // another is fatal. The other callback setters keep the same rule.
    molt_check(callback == nullptr || view->layout == nullptr);
    view->layout = callback;
}

extern "C" void view_set_post_layout_callback(View* view, ViewLayoutCallback callback) {
    molt_check(view);
    molt_check(callback == nullptr || view->post_layout == nullptr);
    view->post_layout = callback;
}

extern "C" void view_set_input_callback(View* view, ViewInputCallback callback, void* context) {
    molt_check(view);
    molt_check(callback == nullptr || view->input == nullptr);
    view->input = callback;
    view->input_context = context;
}

extern "C" void view_set_input_touch_callback(View* view, ViewInputTouchCallback callback,
                                              void* context) {
    molt_check(view);
    molt_check(callback == nullptr || view->input_touch == nullptr);
    view->input_touch = callback;
    view->input_touch_context = context;
}

extern "C" void view_set_context(View* view, void* context) {
    molt_check(view);
    view->context = context;
}

extern "C" void* view_get_context(const View* view) {
    molt_check(view);
    return view->context;
}

extern "C" void view_allocate_model(View* view, ViewModelType type, size_t size) {
    molt_check(view);
    molt_check(view->model_type == ViewModelTypeNone);
    if (type == ViewModelTypeLockFree) {
        view->model = molt_malloc(size);
    } else if (type == ViewModelTypeLocking) {
        // One block holds the header and the model, so view->model points inside the allocation
        // and must never be passed to molt_free itself.
        auto* m = static_cast<ViewModelLocking*>(molt_malloc(sizeof(ViewModelLocking) + size));
        m->mutex = molt_mutex_alloc(MoltMutexTypeRecursive);
        view->model = m->data;
    } else {
        molt_crash("Unknown model type");
    }
    view->model_type = type;
}

extern "C" void view_free_model(View* view) {
    molt_check(view);
    if (view->model_type == ViewModelTypeLockFree) {
        molt_free(view->model);
    } else if (view->model_type == ViewModelTypeLocking) {
        ViewModelLocking* m = locking(view);
        molt_mutex_free(m->mutex);
        molt_free(m);
    }
    // The reset makes a second call harmless and lets view_allocate_model run again.
    view->model = nullptr;
    view->model_type = ViewModelTypeNone;
}

// For a locking model this returns with the mutex held, even for a mere read, so the same thread
// must call view_commit_model once for each call.
extern "C" void* view_get_model(View* view) {
    molt_check(view);
    if (view->model_type == ViewModelTypeLocking) {
        molt_check(molt_mutex_acquire(locking(view)->mutex, MoltWaitForever) == MoltStatusOk);
    }
    return view->model;
}

extern "C" void view_commit_model(View* view, bool update) {
    molt_check(view);
    if (view->model_type == ViewModelTypeLocking) {
        molt_check(molt_mutex_release(locking(view)->mutex) == MoltStatusOk);
    }
    // The redraw is requested after the release, so this call's hold on the model doesn't delay
    // the GUI. A disabled view asks for none.
    if (update && view->is_enabled && view->gui) {
        gui_update(view->gui);
    }
}

extern "C" void view_set_enabled(View* view, bool enabled) {
    molt_check(view);
    view_lock(view);
    // The old value and the GUI pointer are read under the lock, but gui_update is called outside
    // it. Setting the same value again causes no redraw.
    const bool changed = view->is_enabled != enabled;
    view->is_enabled = enabled;
    Gui* gui = view->gui;
    view_unlock(view);
    if (changed && gui) {
        gui_update(gui);
    }
}

extern "C" bool view_is_enabled(const View* view) {
    molt_check(view);
    return view->is_enabled;
}

extern "C" void view_set_transparent(View* view, bool transparent) {
    molt_check(view);
    // Only the flag changes here; the caller has to ask for a redraw to see the effect.
    view->is_transparent = transparent;
}

extern "C" bool view_is_transparent(const View* view) {
    molt_check(view);
    return view->is_transparent;
}

extern "C" void view_lock(View* view) {
    molt_check(view);
    molt_check(molt_mutex_acquire(view->mutex, MoltWaitForever) == MoltStatusOk);
}

extern "C" void view_unlock(View* view) {
    molt_check(view);
    molt_check(molt_mutex_release(view->mutex) == MoltStatusOk);
}

extern "C" void view_update(View* view) {
    molt_check(view);
    if (view->gui) {
        gui_update(view->gui);
    }
}

extern "C" void view_gui_set(View* view, Gui* gui) {
    molt_check(view);
    view->gui = gui;
}

extern "C" Gui* view_gui_get(const View* view) {
    molt_check(view);
    return view->gui;
}

namespace {

void run_layout(View* view, ViewLayoutCallback callback) {
    molt_check(view);
    molt_check(view->gui);
    // A view whose lock stays taken is skipped for this frame: its owner may be in the middle of
    // changing what the callback reads. It is drawn again on the next redraw (the owner's
    // setters ask for one when they are done).
    if (molt_mutex_acquire(view->mutex, kLayoutLockTicks) != MoltStatusOk) {
        lockup(__LINE__);
        return;
    }
    if (callback) {
        const bool locking_model = view->model_type == ViewModelTypeLocking;
        if (locking_model) {
            // The order is view lock, then model lock, and this wait has no limit. A thread
            // holding the model must therefore not wait for the view's lock, or both would block
            // for good.
            molt_check(molt_mutex_acquire(locking(view)->mutex, MoltWaitForever) == MoltStatusOk);
        }
        if (callback(view->model)) {
            // This thread already holds the recursive mutex, so this is a nested acquire that
            // needs its own release. The flag keeps the release from running without a matching
            // acquire.
            const bool locked = molt_mutex_acquire(view->mutex, kUpdateLockTicks) == MoltStatusOk;
            if (!locked) {
                lockup(__LINE__);
            }
            if (view->is_enabled && view->gui) {
                gui_update(view->gui);
            }
            if (locked) {
                molt_check(molt_mutex_release(view->mutex) == MoltStatusOk);
            }
        }
        if (locking_model) {
            molt_check(molt_mutex_release(locking(view)->mutex) == MoltStatusOk);
        }
    }
    molt_check(molt_mutex_release(view->mutex) == MoltStatusOk);
}

}  // namespace

// The null test only avoids reading through the pointer here; run_layout then stops on a null
// view.
extern "C" void view_layout(View* view) { run_layout(view, view ? view->layout : nullptr); }

extern "C" void view_post_layout(View* view) {
    run_layout(view, view ? view->post_layout : nullptr);
}

extern "C" bool view_input(View* view, const InputEvent* event) {
    molt_check(view);
    molt_check(event);
    view_lock(view);
    molt_check(view->gui);
    // The callback runs with the view locked but not its model, so it must use view_get_model and
    // view_commit_model for that. Without a callback the event counts as not handled.
    const bool handled = view->input && view->input(event, view->input_context);
    view_unlock(view);
    return handled;
}

extern "C" bool view_input_touch(View* view, const InputTouchEvent* event) {
    molt_check(view);
    molt_check(event);
    view_lock(view);
    molt_check(view->gui);
    const bool handled = view->input_touch && view->input_touch(event, view->input_touch_context);
    view_unlock(view);
    return handled;
}
