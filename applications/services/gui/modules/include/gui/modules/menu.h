// The menu: a full-screen scrolling list of items with optional right-hand values (a sub-label)
// or left/right selectors, drawn by the caller's view.
//
// The model is changed by its owner's calls; each setter takes the view lock, so it may be
// called from any thread (the GUI lays the view out under the same lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <gui/view.h>
#include <molt/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MenuItemSubTypeNone = 0,
    MenuItemSubTypeLabel = 1,
    MenuItemSubTypeSelector = 2,
} MenuItemSubType;

typedef struct Menu Menu;
typedef struct MenuItem MenuItem;

/* OK chose `item` (id as given); item none and id 0: Back. */
typedef void (*MenuItemCallback)(MenuItem* item, uint32_t id, void* context);
/* Left or Right asks for `index`; the callback decides and calls menu_item_selector_set_value. */
typedef void (*MenuItemSelectorCallback)(MenuItem* item, size_t index, void* context);

Menu* menu_alloc(View* view);
void menu_free(Menu* menu);
void menu_set_title(Menu* menu, const char* title);
void menu_set_callback(Menu* menu, MenuItemCallback callback, void* context);
MenuItem* menu_add_item(Menu* menu, const char* label, uint32_t id, MenuItemSubType type);
void menu_item_sublabel_set(Menu* menu, MenuItem* item, const char* text);
void menu_item_selector_configure(Menu* menu, MenuItem* item, size_t count,
                                  MenuItemSelectorCallback callback);
void menu_item_selector_set_value(Menu* menu, MenuItem* item, size_t index, const char* text);

/* For tests and owners: the selected index and an item's shown value text (none if it has
 * none). */
size_t menu_get_position(Menu* menu);
const char* menu_item_get_value_text(Menu* menu, const MenuItem* item);

#ifdef __cplusplus
}
#endif
