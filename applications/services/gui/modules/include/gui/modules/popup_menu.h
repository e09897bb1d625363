// The popup menu: a modal dialog over the current screen, opened by the Power key, with the
// Power soft key under it. While visible it takes every key.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <gui/view.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PopupMenu PopupMenu;

#define POPUP_MENU_DISMISSED SIZE_MAX

/* An item was chosen (its id), or POPUP_MENU_DISMISSED. */
typedef void (*PopupMenuCallback)(size_t id, void* context);

PopupMenu* popup_menu_alloc(View* view);
void popup_menu_free(PopupMenu* menu);
void popup_menu_set_title(PopupMenu* menu, const char* title);
void popup_menu_set_callback(PopupMenu* menu, PopupMenuCallback callback, void* context);
void popup_menu_add_item(PopupMenu* menu, const char* label, size_t id);
void popup_menu_set_position(PopupMenu* menu, size_t id);
void popup_menu_set_visible(PopupMenu* menu, bool visible);
bool popup_menu_is_visible(PopupMenu* menu);

#ifdef __cplusplus
}
#endif
