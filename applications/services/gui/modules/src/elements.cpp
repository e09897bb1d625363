/*
 * Draws one soft key as a picture with centred text, floating at the bottom centre of the Clay
 * root and shifted sideways by its index; it keeps no state, so the caller passes the look at each
 * layout.
 */
#include <gui/modules/elements.h>

#include <gui/assets/assets.h>
#include <gui/canvas/render.h>
#include <gui/clay_helpers.h>
#include <molt/core/check.h>

extern "C" void elements_softkey_button_element(uint32_t index, const char* text, bool active,
                                                bool pressed) {
    molt_check(index < 5);
    molt_check(text);
    // Pressed wins over active: a key that is both shows the pressed picture, with the white text
    // chosen below.
    const Image& picture = pressed  ? desktop_button_pressed
                           : active ? desktop_button_active
                                    : desktop_button_inactive;
    const float w = float(picture.width), h = float(picture.height);
    // The signed casts let the offsets left of the middle go negative. With a 48-pixel picture the
    // step is 52, so index 0 lands at -104, index 2 at 0 and index 4 at 104.
    CLAY({.id = CLAY_IDI_LOCAL("SoftkeyButton", index),
          .layout = {.sizing = {CLAY_SIZING_FIXED(w), CLAY_SIZING_FIXED(h)}},
          .floating = {.offset = {float((int32_t(picture.width) + 4) * (int32_t(index) - 2)), 0},
                       .zIndex = int16_t(active ? 100 : 0),
                       .attachPoints = {CLAY_ATTACH_POINT_CENTER_BOTTOM,
                                        CLAY_ATTACH_POINT_CENTER_BOTTOM},
                       .attachTo = CLAY_ATTACH_TO_ROOT}}) {
        CLAY({.id = CLAY_IDI_LOCAL("SoftkeyButtonImage", index),
              .layout = {.sizing = {CLAY_SIZING_FIXED(w), CLAY_SIZING_FIXED(h)},
                         .padding = {0, 0, 3, 0},
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}},
              .image = {const_cast<Image*>(&picture)}}) {
            Clay_TextElementConfig font{};
            font.fontId = FontBody;
            font.textColor = pressed ? Clay_Color{255, 255, 255, 255} : Clay_Color{0, 0, 0, 255};
            font.wrapMode = CLAY_TEXT_WRAP_NONE;
            CLAY_TEXT(clay_helper_string_from_chars(text), font);
        }
    }
}
