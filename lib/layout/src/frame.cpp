// A frame: Clay_BeginLayout opens the root, Clay_EndLayout closes it and runs the passes in
// order (widths, text wrapping, heights, positions, render commands).
#include "engine.h"

#include <string.h>

#include <molt/core/check.h>

using namespace layout_engine;

extern "C" {

void Clay_BeginLayout(void) {
    Clay_Context& c = ctx();
    molt_check(!c.in_layout);
    c.in_layout = true;
    c.layout_valid = false;
    c.element_count = 0;
    c.open_depth = 0;
    c.dropped_depth = 0;
    c.text_used = 0;
    c.line_count = 0;
    c.command_count = 0;
    c.id_count = 0;
    memset(c.ids, 0, sizeof(IdEntry) * size_t(c.id_table_size));
    c.reported_elements = c.reported_ids = c.reported_text = c.reported_words = c.reported_commands = false;
    for (int32_t i = 0; i < c.scroll_count; ++i) {
        c.scrolls[i].seen = false;
        c.scrolls[i].element = kNone;
    }
    // The root: the whole layout, children top to bottom.
    Clay__OpenElement();
    Clay_ElementDeclaration root{};
    root.id = Clay__HashString(CLAY_STRING("Clay__RootContainer"), 0, 0);
    root.layout.sizing = Clay_Sizing{CLAY_SIZING_FIXED(c.dimensions.width), CLAY_SIZING_FIXED(c.dimensions.height)};
    root.layout.layoutDirection = CLAY_TOP_TO_BOTTOM;
    Clay__ConfigureOpenElement(root);
}

Clay_RenderCommandArray Clay_EndLayout(void) {
    Clay_Context& c = ctx();
    molt_check(c.in_layout);
    Clay__CloseElement();  // the root
    molt_check(c.open_depth == 0 && c.dropped_depth == 0);  // every element opened was closed
    c.in_layout = false;
    fit_sizes(c, 0);
    distribute_sizes(c, 0);
    for (int32_t i = 0; i < c.element_count; ++i) {
        if (c.elements[i].is_text) wrap_text_element(c, c.elements[i]);
    }
    fit_sizes(c, 1);
    distribute_sizes(c, 1);
    place(c);
    c.layout_valid = true;
    // Scroll states of containers not declared this frame are forgotten; the others keep
    // their position within the scrollable range.
    int32_t kept = 0;
    for (int32_t i = 0; i < c.scroll_count; ++i) {
        ScrollState s = c.scrolls[i];
        if (!s.seen) continue;
        const Element& e = c.elements[s.element];
        float min_x = e.size[0] - e.content[0] < 0 ? e.size[0] - e.content[0] : 0;
        float min_y = e.size[1] - e.content[1] < 0 ? e.size[1] - e.content[1] : 0;
        s.position.x = s.position.x > 0 ? 0 : (s.position.x < min_x ? min_x : s.position.x);
        s.position.y = s.position.y > 0 ? 0 : (s.position.y < min_y ? min_y : s.position.y);
        c.scrolls[kept++] = s;
    }
    c.scroll_count = kept;
    emit(c);
    return Clay_RenderCommandArray{c.command_capacity, c.command_count, c.commands};
}

}  // extern "C"
