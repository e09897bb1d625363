/*
 * Keeps a scrolling list of labelled rows in a view's model and draws it with Clay. Owner calls
 * edit the model under the view lock and may then ask for a redraw. The layout callback turns the
 * model into rows; the post-layout callback then scrolls to the selected row and works out the
 * scrollbar, which the next layout draws. Key input moves the selection or calls the owner back,
 * and a selector's value changes only when the owner sets it.
 */
#include <gui/modules/menu.h>

#include <stdio.h>

#include <gui/assets/assets.h>
#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/memmgr.h>

namespace {

constexpr Clay_Color grey(float level, float alpha = 255) {
    return Clay_Color{level, level, level, alpha};
}
constexpr Clay_Color kWhite = grey(255), kBlack = grey(0), kGray = grey(170);
constexpr int32_t kScrollStep = 15;

Clay_TextElementConfig font(uint16_t id, Clay_Color colour,
                            Clay_TextElementConfigWrapMode wrap = CLAY_TEXT_WRAP_NONE) {
    Clay_TextElementConfig c{};
    c.textColor = colour;
    c.fontId = id;
    c.wrapMode = wrap;
    return c;
}

// Null stays null, so passing null clears a title or sub-label; otherwise the menu owns the copy
// and must free it.
char* copy(const char* text) { return text ? molt_strdup(text) : nullptr; }

}  // namespace

// Each row is allocated on its own and the model stores pointers, so the handle given to the owner
// stays valid when the vector grows. Rows are freed only in menu_free.
struct MenuItem {
    char* label;
    uint32_t id;
    MenuItemSubType type;
    char* sub_label;
    MoltString* value_text;
    size_t value_index;
    // Holds the number of choices, not the last index: with 3, value_index runs from 0 to 2.
    size_t max_index;
    MenuItemSelectorCallback callback;
};

struct Menu {
    View* view;
    MenuItemCallback callback;
    void* context;
};

// Lives in storage held by the view, so menu_alloc builds it with placement new and menu_free
// destroys it by hand. The scrollbar fields are written after one layout and read by the next.
struct MenuViewModel {
    char* title = nullptr;
    molt::Vector<MenuItem*> items;
    size_t position = 0;
    float scrollbar_offset = 0;
    float scrollbar_len = 0;
    bool show_scrollbar = false;
    Menu* menu = nullptr;
};

namespace {

MenuViewModel* model_of(Menu* menu) {
    return static_cast<MenuViewModel*>(view_get_model(menu->view));
}

const char* value_of(const MenuItem* item) {
    if (item->type == MenuItemSubTypeLabel) {
        return item->sub_label;
    }
    if (item->type == MenuItemSubTypeSelector) {
        return molt_string_get_cstr(item->value_text);
    }
    return nullptr;
}

bool menu_layout_callback(void* model_bytes) {
    auto* model = static_cast<MenuViewModel*>(model_bytes);
    CLAY({.id = CLAY_ID("GuiMenuRoot"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .padding = {4, 1, 2, 2},
                     .childGap = 2,
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite}) {
        if (model->title) {
            CLAY_TEXT(clay_helper_string_from_chars(model->title),
                      font(FontBody, kGray, CLAY_TEXT_WRAP_WORDS));
        }
        // The selection's corner pictures hang outside the row, the left one into this 4-pixel
        // padding and the right one into the 9-pixel gap before the scrollbar.
        CLAY({.id = CLAY_ID("GuiMenuContent"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .padding = {4, 0, 0, 0},
                         .childGap = 9},
              .backgroundColor = kWhite}) {
            CLAY({.id = CLAY_ID("MenuItems"),
                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()},
                  .border = {kGray, {0, 0, 0, 0, 1}}}) {
                for (size_t i = 0; i < model->items.size(); i++) {
                    const MenuItem* item = model->items[i];
                    const bool selected = i == model->position;
                    // The id carries the row index so that the post-layout callback can find the
                    // selected row. Font and padding change with the selection, but the fixed
                    // height of 21 keeps the other rows from shifting.
                    CLAY({.id = CLAY_IDI("Menu", uint32_t(i)),
                          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(21)},
                                     .padding = {uint16_t(selected ? 1 : 2), 0,
                                                 uint16_t(selected ? 2 : 4), 0},
                                     .childGap = 4,
                                     .childAlignment = {CLAY_ALIGN_X_LEFT, CLAY_ALIGN_Y_CENTER}}}) {
                        CLAY_TEXT(clay_helper_string_from_chars(item->label),
                                  font(selected ? FontBig : FontBusy9, kBlack));
                        CLAY({.id = CLAY_ID_LOCAL("Spacer"),
                              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0),
                                                    CLAY_SIZING_GROW(0, 0)}}}) {}
                        const char* value = value_of(item);
                        if (value && value[0]) {
                            CLAY_TEXT(clay_helper_string_from_chars(value),
                                      font(FontBusy9, selected ? kBlack : kGray));
                        }
                        if (selected) {
                            // Floating elements take no room in the row, so the frame does not
                            // push the label or value aside. At 22 high it reaches one pixel below
                            // the 21-pixel row. The fixed id stays unique because only one row
                            // matches position.
                            CLAY({.id = CLAY_ID("MenuSelectionBorder"),
                                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0),
                                                        CLAY_SIZING_FIXED(22)}},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP,
                                                                CLAY_ATTACH_POINT_CENTER_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT},
                                  .border = {kBlack, {0, 0, 1, 2, 0}}}) {}
                            CLAY({.id = CLAY_ID("MenuSelectionLeftCorner"),
                                  .layout = {.sizing = {CLAY_SIZING_FIXED(float(menu_border_left.width)),
                                                        CLAY_SIZING_FIXED(float(menu_border_left.height))}},
                                  .image = {const_cast<Image*>(&menu_border_left)},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP,
                                                                CLAY_ATTACH_POINT_LEFT_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                            CLAY({.id = CLAY_ID("MenuSelectionRightCorner"),
                                  .layout = {.sizing = {CLAY_SIZING_FIXED(float(menu_border_right.width)),
                                                        CLAY_SIZING_FIXED(float(menu_border_right.height))}},
                                  .image = {const_cast<Image*>(&menu_border_right)},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_LEFT_TOP,
                                                                CLAY_ATTACH_POINT_RIGHT_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                        }
                    }
                }
            }
            // Declared even when hidden, with width 0, because the post-layout callback reads this
            // element's height before the bar is first shown.
            CLAY({.id = CLAY_ID("Scrollbar"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(model->show_scrollbar ? 3.0f : 0.0f),
                                        CLAY_SIZING_GROW(0, 0)},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .backgroundColor = kWhite,
                  .image = {const_cast<Image*>(&scrollbar_background)}}) {
                if (model->show_scrollbar) {
                    CLAY({.id = CLAY_ID("ScrollbarThumb"),
                          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0),
                                                CLAY_SIZING_PERCENT(model->scrollbar_len)}},
                          .backgroundColor = kBlack,
                          .floating = {.offset = {0, model->scrollbar_offset + 1},
                                       .attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP,
                                                        CLAY_ATTACH_POINT_CENTER_TOP},
                                       .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                }
            }
        }
    }
    return false;
}

// Runs once the sizes are known. It returns true if the scroll helper did, or if the scrollbar has
// just appeared or gone: the bar's width changes the room left for the rows, so the layout just
// made no longer fits the model.
bool menu_post_layout_callback(void* model_bytes) {
    auto* model = static_cast<MenuViewModel*>(model_bytes);
    bool again = false;
    if (!model->items.empty()) {
        again = clay_helper_scroll_to_child(CLAY_ID("MenuItems"),
                                            CLAY_IDI("Menu", uint32_t(model->position)), 0, 0,
                                            kScrollStep);
    }
    Clay_ScrollContainerData scroll = Clay_GetScrollContainerData(CLAY_ID("MenuItems"));
    const bool was_shown = model->show_scrollbar;
    if (scroll.found && scroll.scrollContainerDimensions.height < scroll.contentDimensions.height) {
        Clay_ElementData track = Clay_GetElementData(CLAY_ID("Scrollbar"));
        model->show_scrollbar = true;
        model->scrollbar_len =
            scroll.scrollContainerDimensions.height / scroll.contentDimensions.height;
        // The scroll position is negative when scrolled down, hence the minus. For example, 10
        // rows of 21 give 210 pixels of content; with a container and track of 84 the length is
        // 0.4, and a position of -42 gives 84 * 0.2 = 16.8, cut to 16 whole pixels.
        model->scrollbar_offset = float(int32_t(track.boundingBox.height *
                                                (-scroll.scrollPosition->y /
                                                 scroll.contentDimensions.height)));
    } else {
        model->show_scrollbar = false;
    }
    return again || was_shown != model->show_scrollbar;
}

// OK and Back act on the press alone, so holding them does not repeat the choice, while the arrow
// keys also act on repeats. False means the event was not used here, as with releases.
bool menu_input_callback(const InputEvent* event, void* context) {
    auto* menu = static_cast<Menu*>(context);
    MenuViewModel* model = model_of(menu);
    if (event->key == InputKeyOk && event->type == InputTypePress) {
        if (model->items.empty()) {
            return true;  // nothing to choose yet
        }
        MenuItem* item = model->items[model->position];
        if (menu->callback) {
            menu->callback(item, item->id, menu->context);
        }
        return true;
    }
    if (event->key == InputKeyBack && event->type == InputTypePress) {
        if (menu->callback) {
            menu->callback(nullptr, 0, menu->context);
        }
        return true;
    }
    if (event->type != InputTypePress && event->type != InputTypeRepeat) {
        return false;
    }
    const size_t count = model->items.size();
    switch (event->key) {
    case InputKeyUp:
    case InputKeyDown:
        if (count > 0) {
            // Wraps at both ends. Adding count first keeps the unsigned value from dropping below
            // zero: with 5 rows, Up from 0 gives (0 + 5 - 1) % 5 = 4, and Down from 4 gives 0.
            model->position = event->key == InputKeyUp ? (model->position + count - 1) % count
                                                       : (model->position + 1) % count;
            view_update(menu->view);
        }
        return true;
    case InputKeyLeft:
    case InputKeyRight: {
        if (count == 0) {
            return true;
        }
        MenuItem* item = model->items[model->position];
        // Other rows swallow the key without effect. The max_index test also protects the
        // max_index - 1 below, which would wrap to a huge index at 0.
        if (item->type == MenuItemSubTypeSelector && item->callback && item->max_index > 0) {
            size_t index = item->value_index;
            if (event->key == InputKeyLeft) {
                index = index > 0 ? index - 1 : 0;
            } else {
                // Stops at the end instead of wrapping: with 3 choices, Right from 1 asks for 2,
                // and Right from 2 asks for 2 again, so the callback may receive the current
                // index.
                index = index + 1 < item->max_index ? index + 1 : item->max_index - 1;
            }
            // value_index is not touched here. An owner that ignores the request therefore leaves
            // the old value in place and on screen.
            item->callback(item, index, menu->context);
        }
        return true;
    }
    default: return false;
    }
}

void free_item(MenuItem* item) {
    molt_free(item->label);
    molt_free(item->sub_label);
    if (item->value_text) {
        molt_string_free(item->value_text);
    }
    molt_free(item);
}

// Runs `fn` on the model under the view lock, then asks for a redraw when `redraw`.
template <typename Fn>
void change(Menu* menu, bool redraw, Fn fn) {
    molt_check(menu);
    view_lock(menu->view);
    fn(model_of(menu));
    view_unlock(menu->view);
    if (redraw) {
        view_update(menu->view);
    }
}

}  // namespace

// Sets up the model and callbacks under one lock, so a layout taking the same lock cannot meet
// them half built. The view must outlive the menu, because menu_free uses it again.
extern "C" Menu* menu_alloc(View* view) {
    molt_check(view);
    auto* menu = static_cast<Menu*>(molt_malloc(sizeof(Menu)));
    menu->view = view;
    view_lock(view);
    view_allocate_model(view, ViewModelTypeLockFree, sizeof(MenuViewModel));
    // The view supplies plain bytes, so the model has to be constructed in them before its vector
    // and default values can be used.
    auto* model = new (view_get_model(view)) MenuViewModel{};
    model->menu = menu;
    view_set_layout_callback(view, menu_layout_callback);
    view_set_post_layout_callback(view, menu_post_layout_callback);
    view_set_input_callback(view, menu_input_callback, menu);
    view_unlock(view);
    return menu;
}

extern "C" void menu_free(Menu* menu) {
    molt_check(menu);
    View* view = menu->view;
    view_lock(view);
    MenuViewModel* model = model_of(menu);
    for (MenuItem* item : model->items) {
        free_item(item);
    }
    molt_free(model->title);
    // Pairs with the placement new in menu_alloc and releases the vector's storage. The rows have
    // to be freed before this, since the vector holds plain pointers and would not free what they
    // point to.
    model->~MenuViewModel();
    view_set_layout_callback(view, nullptr);
    view_set_post_layout_callback(view, nullptr);
    view_set_input_callback(view, nullptr, nullptr);
    view_free_model(view);
    view_unlock(view);
    molt_free(menu);
}

extern "C" void menu_set_title(Menu* menu, const char* title) {
    change(menu, true, [title](MenuViewModel* m) {
        molt_free(m->title);
        m->title = copy(title);
    });
}

extern "C" void menu_set_callback(Menu* menu, MenuItemCallback callback, void* context) {
    change(menu, false, [menu, callback, context](MenuViewModel*) {
        menu->callback = callback;
        menu->context = context;
    });
}

// Builds the row before taking the lock, so only the append runs under it. Ids may repeat, as rows
// are not looked up by id here.
extern "C" MenuItem* menu_add_item(Menu* menu, const char* label, uint32_t id,
                                   MenuItemSubType type) {
    molt_check(label);
    molt_check(type <= MenuItemSubTypeSelector);
    auto* item = static_cast<MenuItem*>(molt_malloc(sizeof(MenuItem)));
    item->label = copy(label);
    item->id = id;
    item->type = type;
    if (type == MenuItemSubTypeSelector) {
        item->value_text = molt_string_alloc();
    }
    change(menu, true, [item](MenuViewModel* m) { m->items.push_back(item); });
    return item;
}

// The old text is freed before the new one is copied, so text must not be the pointer that
// menu_item_get_value_text returned for this row.
extern "C" void menu_item_sublabel_set(Menu* menu, MenuItem* item, const char* text) {
    molt_check(item);
    molt_check(item->type == MenuItemSubTypeLabel);
    change(menu, true, [item, text](MenuViewModel*) {
        molt_free(item->sub_label);
        item->sub_label = copy(text);
    });
}

// Must come before menu_item_selector_set_value, which checks its index against this count.
// Neither field is drawn, so no redraw is asked for.
extern "C" void menu_item_selector_configure(Menu* menu, MenuItem* item, size_t count,
                                             MenuItemSelectorCallback callback) {
    molt_check(item);
    molt_check(item->type == MenuItemSubTypeSelector);
    molt_check(callback);
    change(menu, false, [item, count, callback](MenuViewModel*) {
        item->max_index = count;
        item->callback = callback;
    });
}

extern "C" void menu_item_selector_set_value(Menu* menu, MenuItem* item, size_t index,
                                             const char* text) {
    molt_check(item);
    molt_check(item->type == MenuItemSubTypeSelector);
    molt_check(item->max_index > 0);
    molt_check(index < item->max_index);
    molt_check(text);
    change(menu, true, [item, index, text](MenuViewModel*) {
        item->value_index = index;
        // An arrow appears only on a side that has another choice. With 3 choices and the text X,
        // index 0 gives " X >", index 1 gives "< X >" and index 2 gives "< X ".
        molt_string_printf(item->value_text, "%s%s%s", index > 0 ? "< " : " ", text,
                           index + 1 < item->max_index ? " >" : " ");
    });
}

// Reads through change() to hold the lock; the result is 0 both for the first row and for an empty
// menu.
extern "C" size_t menu_get_position(Menu* menu) {
    size_t position = 0;
    change(menu, false, [&position](MenuViewModel* m) { position = m->position; });
    return position;
}

extern "C" const char* menu_item_get_value_text(Menu* menu, const MenuItem* item) {
    molt_check(menu);
    molt_check(item);
    return value_of(item);
}
