/*
 * Shows a modal list of choices over the current screen, through a view that draws nothing while
 * the popup is hidden. A Power press or the owner's call makes it visible; from then on key input
 * moves the selection, reports a choice by its id, or hides the dialog and reports a dismissal.
 * The layout callback draws from the model, and the post-layout callback scrolls to the selected
 * row. Owner calls that change the popup edit its state under the view lock.
 */
#include <gui/modules/popup_menu.h>

#include <gui/assets/assets.h>
#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <gui/modules/elements.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/memmgr.h>

namespace {

constexpr Clay_Color grey(float level, float alpha = 255) {
    return Clay_Color{level, level, level, alpha};
}
constexpr Clay_Color kWhite = grey(255), kBlack = grey(0), kHalfWhite = grey(255, 127);
constexpr int32_t kScrollStep = 15;

Clay_TextElementConfig font(uint16_t id, Clay_Color colour) {
    Clay_TextElementConfig c{};
    c.textColor = colour;
    c.fontId = id;
    c.wrapMode = CLAY_TEXT_WRAP_NONE;
    return c;
}

// Stored by value in the vector. It has no destructor, so popup_menu_free has to release each
// label itself.
struct PopupMenuItem {
    char* label;
    size_t id;
};

}  // namespace

struct PopupMenu {
    View* view;
    PopupMenuCallback callback;
    void* context;
};

namespace {

struct PopupMenuViewModel {
    char* title = nullptr;
    molt::Vector<PopupMenuItem> items;
    size_t position = 0;
    bool visible = false;
    // Starts true because the Power key is still held down when its press opens the dialog; the
    // release clears it.
    bool power_pressed = true;
};

PopupMenuViewModel* model_of(PopupMenu* menu) {
    return static_cast<PopupMenuViewModel*>(view_get_model(menu->view));
}

// Runs fn on the model under the view lock and asks for the redraw only after unlocking.
template <typename Fn>
void change(PopupMenu* menu, bool redraw, Fn fn) {
    molt_check(menu);
    view_lock(menu->view);
    fn(model_of(menu));
    view_unlock(menu->view);
    if (redraw) {
        view_update(menu->view);
    }
}

// Must be called while the row is open, as all three elements attach to their parent; being
// floating, they take no room in it. CLAY_ID needs a string literal, so ids passed in as arguments
// go through Clay_GetElementId. The caller does this for one row per layout, which keeps the ids
// unique.
void selection(const char* border, const char* left, const char* right) {
    CLAY({.id = Clay_GetElementId(clay_helper_string_from_chars(border)),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(16)}},
          .floating = {.attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP, CLAY_ATTACH_POINT_CENTER_TOP},
                       .attachTo = CLAY_ATTACH_TO_PARENT},
          .border = {kBlack, {0, 0, 1, 2, 0}}}) {}
    CLAY({.id = Clay_GetElementId(clay_helper_string_from_chars(left)),
          .layout = {.sizing = {CLAY_SIZING_FIXED(float(popup_menu_border_left.width)),
                                CLAY_SIZING_FIXED(float(popup_menu_border_left.height))}},
          .image = {const_cast<Image*>(&popup_menu_border_left)},
          .floating = {.attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP, CLAY_ATTACH_POINT_LEFT_TOP},
                       .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
    CLAY({.id = Clay_GetElementId(clay_helper_string_from_chars(right)),
          .layout = {.sizing = {CLAY_SIZING_FIXED(float(popup_menu_border_right.width)),
                                CLAY_SIZING_FIXED(float(popup_menu_border_right.height))}},
          .image = {const_cast<Image*>(&popup_menu_border_right)},
          .floating = {.attachPoints = {CLAY_ATTACH_POINT_LEFT_TOP, CLAY_ATTACH_POINT_RIGHT_TOP},
                       .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
}

bool popup_menu_layout_callback(void* model_bytes) {
    auto* model = static_cast<PopupMenuViewModel*>(model_bytes);
    if (!model->visible) {
        return false;
    }
    CLAY({.id = CLAY_ID("GuiPopupMenuOverlay"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kHalfWhite,
          .floating = {.attachTo = CLAY_ATTACH_TO_ROOT}}) {
        CLAY({.id = CLAY_ID("GuiPopupMenuDialog"),
              .layout = {.padding = {7, 7, 3, 3},
                         .childGap = 4,
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                         .layoutDirection = CLAY_TOP_TO_BOTTOM},
              .backgroundColor = kWhite,
              .cornerRadius = CLAY_CORNER_RADIUS(5),
              .floating = {.attachPoints = {CLAY_ATTACH_POINT_CENTER_CENTER,
                                            CLAY_ATTACH_POINT_CENTER_CENTER},
                           .attachTo = CLAY_ATTACH_TO_ROOT},
              .border = {kBlack, {1, 1, 1, 1, 0}}}) {
            if (model->title) {
                CLAY({.id = CLAY_ID("GuiPopupMenuTitle"),
                      .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                                 .padding = {8, 7, 1, 0},
                                 .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}},
                      .backgroundColor = kHalfWhite}) {
                    CLAY_TEXT(clay_helper_string_from_chars(model->title), font(FontBig, kBlack));
                }
            }
            CLAY({.id = CLAY_ID("PopupMenuItems"),
                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                             .childGap = 1,
                             .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
                for (size_t i = 0; i < model->items.size(); i++) {
                    // The name and index in this id must match those in the post-layout callback,
                    // which uses them to find the selected row. Rows are at least 60 wide.
                    CLAY({.id = CLAY_IDI("PopupMenu", uint32_t(i)),
                          .layout = {.sizing = {CLAY_SIZING_GROW(60, 0), CLAY_SIZING_FIXED(15)},
                                     .padding = {4, 4, 0, 0},
                                     .childGap = 2,
                                     .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}}}) {
                        CLAY_TEXT(clay_helper_string_from_chars(model->items[i].label),
                                  font(FontBody, kBlack));
                        if (i == model->position) {
                            selection("PopupMenuSelectionBorder", "PopupMenuSelectionLeftCorner",
                                      "PopupMenuSelectionRightCorner");
                        }
                    }
                }
            }
        }
    }
    // The Power soft key has a parent of its own, so its local id never meets the soft keys a
    // screen declares directly under the root.
    CLAY({.id = CLAY_ID("GuiPopupMenuSoftkeys"),
          .floating = {.attachTo = CLAY_ATTACH_TO_ROOT}}) {
        elements_softkey_button_element(2, "Power", true, model->power_pressed);
    }
    return false;
}

bool popup_menu_post_layout_callback(void* model_bytes) {
    auto* model = static_cast<PopupMenuViewModel*>(model_bytes);
    if (!model->visible || model->items.empty()) {
        return false;
    }
    return clay_helper_scroll_to_child(CLAY_ID("PopupMenuItems"),
                                       CLAY_IDI("PopupMenu", uint32_t(model->position)), 0, 0,
                                       kScrollStep);
}

// While hidden it takes only a Power press and lets other events pass. While visible it returns
// true even for keys it does nothing with, which is what makes the dialog modal.
bool popup_menu_input_callback(const InputEvent* event, void* context) {
    auto* menu = static_cast<PopupMenu*>(context);
    PopupMenuViewModel* model = model_of(menu);
    if (!model->visible) {
        if (event->key == InputKeyPower && event->type == InputTypePress) {
            // Opening by key keeps the last selected position and does not call the owner back.
            model->visible = true;
            model->power_pressed = true;
            view_update(menu->view);
            return true;
        }
        return false;
    }
    const size_t count = model->items.size();
    if (event->key == InputKeyOk && event->type == InputTypePress) {
        if (count > 0 && menu->callback) {
            // Reports the choice but leaves the popup visible; the owner hides it with
            // popup_menu_set_visible.
            menu->callback(model->items[model->position].id, menu->context);
        }
    } else if (event->key == InputKeyPower && event->type == InputTypeRelease) {
        // Letting go of Power after opening only changes the look of the soft key; closing takes
        // another press.
        model->power_pressed = false;
        view_update(menu->view);
    } else if ((event->key == InputKeyPower || event->key == InputKeyBack) &&
               event->type == InputTypePress) {
        // Hidden before the callback runs, so an owner that calls popup_menu_is_visible from there
        // gets false. The key's release then finds a hidden popup and is passed on.
        model->visible = false;
        view_update(menu->view);
        if (menu->callback) {
            menu->callback(POPUP_MENU_DISMISSED, menu->context);
        }
    } else if ((event->key == InputKeyUp || event->key == InputKeyDown) &&
               (event->type == InputTypePress || event->type == InputTypeRepeat) && count > 0) {
        // Wraps at both ends: with 3 rows, Up from 0 gives (0 + 3 - 1) % 3 = 2 and Down from 2
        // gives 0. The count > 0 test above keeps the remainder from dividing by zero.
        model->position = event->key == InputKeyUp ? (model->position + count - 1) % count
                                                   : (model->position + 1) % count;
        view_update(menu->view);
    }
    return true;
}

}  // namespace

// Model and callbacks are set up under one lock, so a layout holding it cannot see them half done.
// The view must outlive the popup, as popup_menu_free uses it again.
extern "C" PopupMenu* popup_menu_alloc(View* view) {
    molt_check(view);
    auto* menu = static_cast<PopupMenu*>(molt_malloc(sizeof(PopupMenu)));
    menu->view = view;
    view_lock(view);
    view_allocate_model(view, ViewModelTypeLockFree, sizeof(PopupMenuViewModel));
    new (view_get_model(view)) PopupMenuViewModel{};
    view_set_layout_callback(view, popup_menu_layout_callback);
    view_set_post_layout_callback(view, popup_menu_post_layout_callback);
    view_set_input_callback(view, popup_menu_input_callback, menu);
    // The view draws nothing while hidden and a half-clear overlay when shown, so the screen
    // beneath it has to stay drawn.
    view_set_transparent(view, true);
    view_unlock(view);
    return menu;
}

extern "C" void popup_menu_free(PopupMenu* menu) {
    molt_check(menu);
    View* view = menu->view;
    view_lock(view);
    PopupMenuViewModel* model = model_of(menu);
    for (PopupMenuItem& item : model->items) {
        molt_free(item.label);
    }
    molt_free(model->title);
    // Matches the placement new in popup_menu_alloc and must come before the view frees the bytes.
    // The lock is held throughout, so a layout under it cannot run on the destroyed model.
    model->~PopupMenuViewModel();
    view_set_layout_callback(view, nullptr);
    view_set_post_layout_callback(view, nullptr);
    view_set_input_callback(view, nullptr, nullptr);
    view_free_model(view);
    view_unlock(view);
    molt_free(menu);
}

extern "C" void popup_menu_set_title(PopupMenu* menu, const char* title) {
    change(menu, true, [title](PopupMenuViewModel* m) {
        molt_free(m->title);
        // Null removes the title, and the layout then leaves out the title element as well.
        m->title = title ? molt_strdup(title) : nullptr;
    });
}

extern "C" void popup_menu_set_callback(PopupMenu* menu, PopupMenuCallback callback,
                                        void* context) {
    change(menu, false, [menu, callback, context](PopupMenuViewModel*) {
        menu->callback = callback;
        menu->context = context;
    });
}

// Copies the label before taking the lock. An item must not use POPUP_MENU_DISMISSED as its id,
// since the callback could not tell that choice from a dismissal.
extern "C" void popup_menu_add_item(PopupMenu* menu, const char* label, size_t id) {
    molt_check(label);
    char* copy = molt_strdup(label);
    change(menu, true, [copy, id](PopupMenuViewModel* m) { m->items.push_back({copy, id}); });
}

// Takes an item id, not an index: with ids 10, 20 and 30, asking for 20 selects index 1. The first
// match wins among duplicates, and an unknown id leaves the selection as it was, so the items have
// to be added first.
extern "C" void popup_menu_set_position(PopupMenu* menu, size_t id) {
    change(menu, true, [id](PopupMenuViewModel* m) {
        for (size_t i = 0; i < m->items.size(); i++) {
            if (m->items[i].id == id) {
                m->position = i;
                return;
            }
        }
    });
}

// Shows or hides the popup without calling the owner back, unlike a dismissal by key.
extern "C" void popup_menu_set_visible(PopupMenu* menu, bool visible) {
    change(menu, true, [visible](PopupMenuViewModel* m) {
        m->visible = visible;
        m->power_pressed = true;
    });
}

extern "C" bool popup_menu_is_visible(PopupMenu* menu) {
    molt_check(menu);
    return model_of(menu)->visible;
}
