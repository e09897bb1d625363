// Placing: children one after another along the direction, aligned in the free space, moved by
// their clipping parent's child offset; floating elements at their attach points.
#include "engine.h"

namespace layout_engine {

namespace {

// Positions are set in one forward pass over the element array, where a parent comes before its
// children, so its own position is final when it places them. A parent places its non-floating
// children; a floating element places itself when the pass reaches it. Sizes must be final on both
// axes beforehand.
float align_offset(float free, uint8_t alignment) {
    if (free <= 0) return 0;  // overflowing children start at the start edge
    // Centring rounds down to whole pixels: 25 free gives 12.
    if (alignment == 2) return floor_px(free / 2);
    if (alignment == 1) return free;
    return 0;
}

float point_in(float start, float size, Clay_FloatingAttachPointType p, int axis) {
    // The attach point packs a column and a row: 5 gives 5 / 3 = 1 and 5 % 3 = 2, the centre of
    // the bottom edge.
    int which = axis == 0 ? int(p) / 3 : int(p) % 3;  // 0 start, 1 centre, 2 end
    if (which == 0) return start;
    if (which == 1) return start + floor_px(size / 2);
    return start + size;
}

}  // namespace

void place(Clay_Context& c) {
    for (int32_t i = 0; i < c.element_count; ++i) {
        Element& e = c.elements[i];
        if (i == 0) e.pos[0] = e.pos[1] = 0;
        if (floating(e)) {
            // Unless attached to a parent, the target is the whole layout.
            float tx = 0, ty = 0, tw = c.dimensions.width, th = c.dimensions.height;
            if (e.floating.attachTo == CLAY_ATTACH_TO_PARENT && e.parent != kNone) {
                const Element& p = c.elements[e.parent];
                tx = p.pos[0];
                ty = p.pos[1];
                tw = p.size[0];
                th = p.size[1];
            }
            const Clay_FloatingAttachPoints& ap = e.floating.attachPoints;
            // The element's own attach point lands on the target's. Centre on centre, a width of
            // 50 in a parent at 10 with width 200 gives 10 + 100 - 25 = 85, plus the offset.
            e.pos[0] = point_in(tx, tw, ap.parent, 0) - (point_in(0, e.size[0], ap.element, 0)) + e.floating.offset.x;
            e.pos[1] = point_in(ty, th, ap.parent, 1) - (point_in(0, e.size[1], ap.element, 1)) + e.floating.offset.y;
        }
        if (e.is_text) continue;
        int along = main_axis(e);
        int across = 1 - along;
        float inner[2] = {e.size[0] - pad_total(e, 0), e.size[1] - pad_total(e, 1)};
        float total = 0;
        int32_t n = 0;
        for_children(c, e, [&](Element& k) {
            total += k.size[along];
            ++n;
        });
        if (n == 0) continue;
        // Three children with a gap of 8 add 16.
        total += float(e.layout.childGap) * float(n - 1);
        const uint8_t align_x = e.layout.childAlignment.x, align_y = e.layout.childAlignment.y;
        const uint8_t align_along = along == 0 ? align_x : align_y;
        const uint8_t align_across = across == 0 ? align_x : align_y;
        float scroll[2] = {0, 0};
        if (e.clip.horizontal || e.clip.vertical) {
            scroll[0] = e.clip.childOffset.x;
            scroll[1] = e.clip.childOffset.y;
        }
        // Along the direction the children are aligned as one block; across it, each child is
        // aligned by itself below.
        float cursor = e.pos[along] + pad_start(e, along) + align_offset(inner[along] - total, align_along) + scroll[along];
        for_children(c, e, [&](Element& k) {
            k.pos[along] = cursor;
            k.pos[across] = e.pos[across] + pad_start(e, across) +
                            align_offset(inner[across] - k.size[across], align_across) + scroll[across];
            cursor += k.size[along] + float(e.layout.childGap);
        });
    }
}

}  // namespace layout_engine
