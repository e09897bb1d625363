/*
 * Builds Clay strings and image elements for layout code, and scrolls a container until a child is
 * in view. Scrolling reads the boxes of the latest layout, turns the child's place into content
 * coordinates and treats each axis separately. The new offset is written into Clay's own scroll
 * state and shows in the next layout, so a caller gliding with a speed limit needs further redraws
 * while the result is true.
 */
#include <gui/clay_helpers.h>

#include <cmath>
#include <string.h>

#include <molt/core/check.h>
#include <molt/core/log.h>

#define TAG "ClayHelpers"

extern "C" Clay_String clay_helper_string_from(const MoltString* text) {
    molt_check(text);
    const char* chars = molt_string_get_cstr(text);
    // `false` tells Clay the characters are not static. They still belong to the MoltString, which
    // must stay unchanged while the result is in use.
    return Clay_String{int32_t(strlen(chars)), false, chars};
}

extern "C" Clay_String clay_helper_string_from_chars(const char* text) {
    molt_check(text);
    return Clay_String{int32_t(strlen(text)), false, text};
}

extern "C" void clay_fixed_image(Clay_ElementId id, const Image* image) {
    molt_check(image);
    CLAY({.id = id,
          .layout = {.sizing = {CLAY_SIZING_FIXED(float(image->width)),
                                CLAY_SIZING_FIXED(float(image->height))}},
          .image = {const_cast<Image*>(image)}}) {}
}

namespace {
// One axis: moves `offset` (zero or negative) so that [start, start + size) is in the window
// [-offset, -offset + window). Returns the new offset.
int32_t scroll_axis(int32_t offset, int32_t start, int32_t size, int32_t window, int32_t speed) {
    const int32_t end = start + size;
    int32_t move = 0;
    if (end > -offset + window) {
        // With offset 0, window 100 and a child from 120 to 141 the move is -41; a speed of 15
        // cuts it to -15, and three calls (15, 15, 11) get there.
        move = -(end - (-offset + window));  // towards the child: more negative
    } else if (start < -offset) {
        move = -offset - start;
    }
    if (speed > 0) {
        move = move > speed ? speed : (move < -speed ? -speed : move);
    }
    return offset + move;
}
}  // namespace

extern "C" bool clay_helper_scroll_to_child(Clay_ElementId container, Clay_ElementId child,
                                            int32_t padding_x, int32_t padding_y, int32_t speed) {
    Clay_ScrollContainerData scroll = Clay_GetScrollContainerData(container);
    if (!scroll.found) {
        MOLT_LOG_E(TAG, "Couldn't find scroll state. Does it have a scroll config?");
        return false;
    }
    Clay_ElementData box = Clay_GetElementData(container);
    if (!box.found) {
        MOLT_LOG_E(TAG, "Couldn't find layout element for scroll container");
        return false;
    }
    Clay_ElementData item = Clay_GetElementData(child);
    if (!item.found) {
        MOLT_LOG_E(TAG, "Couldn't find layout element for child");
        return false;
    }
    const int32_t off_x = int32_t(std::lround(scroll.scrollPosition->x));
    const int32_t off_y = int32_t(std::lround(scroll.scrollPosition->y));
    // Boxes are already shifted by the scroll offset; subtracting it gives the place in the
    // unscrolled content, and the padding widens the child on both sides.
    const int32_t x = int32_t(item.boundingBox.x) - int32_t(box.boundingBox.x) - off_x - padding_x;
    const int32_t y = int32_t(item.boundingBox.y) - int32_t(box.boundingBox.y) - off_y - padding_y;
    const int32_t w = int32_t(item.boundingBox.width) + 2 * padding_x;
    const int32_t h = int32_t(item.boundingBox.height) + 2 * padding_y;
    const int32_t new_x = scroll_axis(off_x, x, w, int32_t(box.boundingBox.width), speed);
    const int32_t new_y = scroll_axis(off_y, y, h, int32_t(box.boundingBox.height), speed);
    const bool moved = new_x != off_x || new_y != off_y;
    scroll.scrollPosition->x = float(new_x);
    scroll.scrollPosition->y = float(new_y);
    return moved;
}
