// Small helpers for views' layout code.
#pragma once

#include <stdbool.h>

#include <gui/canvas/image.h>
#include <layout/clay.h>
#include <molt/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A layout string over the characters (not copied here; the engine copies text elements). */
Clay_String clay_helper_string_from(const MoltString* text);
Clay_String clay_helper_string_from_chars(const char* text);

/* One element with `id` sized to the image and showing it. */
void clay_fixed_image(Clay_ElementId id, const Image* image);

/* From post-layout code: scrolls the container `container` so that `child` (grown by the
 * padding) is in view, by at most `speed` pixels per axis when `speed` > 0. True if it moved. */
bool clay_helper_scroll_to_child(Clay_ElementId container, Clay_ElementId child, int32_t padding_x,
                                 int32_t padding_y, int32_t speed);

#ifdef __cplusplus
}
#endif
