// Composite screens declared the way the GUI's views declare them, for the golden-image tests
// and the benchmark: a status header over a settings menu, the home screen under the power
// popup, and a screen showing the layout rules the engine settles.
#pragma once

#include <cstdint>

#include <gui/canvas/canvas.h>
#include <layout/clay.h>

namespace screens {

inline constexpr uint32_t kWidth = 258;
inline constexpr uint32_t kHeight = 144;

// One layout context over an arena from the firmware heap (80 elements, 128 ids, 256 words),
// measuring through the renderer, and the 258 x 144 canvas.
struct Frame {
    Canvas* canvas = nullptr;
    void* arena = nullptr;
    int errors = 0;
    Frame();
    ~Frame();
    // Lays out and renders one frame of `screen`; returns the number of render commands.
    int32_t draw(void (*screen)(int), int variant = 0);
};

// variant: the selected menu row.
void settings_menu(int variant);
// variant 0: the home screen; 1: with the power popup open.
void desktop(int variant);
void layout_rules(int variant);

// The menu's post-layout step: scrolls "MenuItems" so that row `position` is fully visible and
// sizes the scroll bar for the next frame from this frame's boxes.
void menu_post_layout(int position);

}  // namespace screens
