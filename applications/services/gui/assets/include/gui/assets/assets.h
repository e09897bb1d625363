// The user interface's pictures: constant grey images built into the firmware, generated from
// the picture files in applications/services/gui/assets/images by tools/imagegen.
#pragma once

#include <stdint.h>

#include <gui/canvas/image.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GUI_ASSET(name)                \
    extern const uint8_t name##_data[]; \
    extern const Image name;

GUI_ASSET(desktop_button_active)     /* 48 x 14: desktop soft key, selected */
GUI_ASSET(desktop_button_inactive)   /* 48 x 14: desktop soft key, not selected */
GUI_ASSET(desktop_button_pressed)    /* 48 x 14: desktop soft key while pressed */
GUI_ASSET(desktop_face_sleep)        /* 63 x 32: desktop picture */
GUI_ASSET(display_starting)          /* 256 x 144: start-up picture */
GUI_ASSET(header_battery)            /* 16 x 9: battery outline in the status header */
GUI_ASSET(logo_head)                 /* 72 x 50: logo picture */
GUI_ASSET(menu_border_left)          /* 4 x 22: left cap of a menu row */
GUI_ASSET(menu_border_right)         /* 5 x 22: right cap of a menu row */
GUI_ASSET(popup_menu_border_left)    /* 4 x 16: left cap of a popup menu row */
GUI_ASSET(popup_menu_border_right)   /* 4 x 16: right cap of a popup menu row */
GUI_ASSET(scrollbar_background)      /* 3 x 144: scroll bar track */

#undef GUI_ASSET

#ifdef __cplusplus
}
#endif
