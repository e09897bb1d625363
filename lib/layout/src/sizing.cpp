// Sizing: widths for the whole tree, then (text wrapped) heights; whole pixels throughout.
#include "engine.h"

namespace layout_engine {

namespace {

// Works out element sizes for one axis per call, in two passes over the context's element array.
// fit_sizes walks it backwards and leaves a wished size, a smallest size and the unclamped content
// size; distribute_sizes then walks forwards and turns the wishes into final sizes, growing or
// shrinking children against their parent's room. The second pass reads what the first left for
// the same axis, so the order is fixed. Heights of text come from its line count, so wrapping has
// to happen between the two axes.
const Clay_SizingAxis& sizing(const Element& e, int axis) {
    return axis == 0 ? e.layout.sizing.width : e.layout.sizing.height;
}

// A maximum of 0 means no upper limit. The minimum is applied last, so it wins over a smaller
// maximum: a minimum of 50 turns 10 into 50, and a maximum of 20 turns 30 into 20.
float clamp_size(const Clay_SizingAxis& s, float v) {
    if (s.type == CLAY__SIZING_TYPE_PERCENT) return v;
    if (s.minMax.max > 0 && v > s.minMax.max) v = s.minMax.max;
    if (v < s.minMax.min) v = s.minMax.min;
    return v;
}

int32_t flow_child_count(Clay_Context& c, const Element& e) {
    int32_t n = 0;
    for_children(c, e, [&n](Element&) { ++n; });
    return n;
}

bool resizable(const Element& e, int axis) {
    Clay__SizingType t = sizing(e, axis).type;
    return t == CLAY__SIZING_TYPE_FIT || t == CLAY__SIZING_TYPE_GROW;
}

float max_of(const Clay_SizingAxis& s) { return s.minMax.max > 0 ? s.minMax.max : 1e30f; }

// A child that has reached its maximum drops out here, so the next round levels only the others.
bool growable(const Element& k, int axis) {
    return sizing(k, axis).type == CLAY__SIZING_TYPE_GROW && k.size[axis] < max_of(sizing(k, axis));
}

// Grows the growing children along the main axis in whole pixels: the smallest first, until
// they are level with the next smallest, then together; pixels that do not divide evenly go to
// the earliest children.
void grow_children(Clay_Context& c, Element& parent, int axis, float space) {
    // Widths 40, 10 and 0 with 50 to share: the 0 rises to 10, then both tens take 20, which gives
    // 40, 30, 30.
    while (space >= 1) {
        float smallest = 1e30f, second = 1e30f;
        int32_t count = 0;
        for_children(c, parent, [&](Element& k) {
            if (!growable(k, axis)) return;
            float v = k.size[axis];
            if (v < smallest) {
                second = smallest;
                smallest = v;
                count = 1;
            } else if (v == smallest) {
                ++count;
            } else if (v < second) {
                second = v;
            }
        });
        if (count == 0) return;
        // Cutting to whole pixels can leave a rest: 100 over three children gives 33 each, and the
        // last pixel goes through the branch below, making 34, 33, 33.
        float per = float(int32_t(space / float(count)));
        if (second - smallest < per) per = second - smallest;
        float before = space;
        if (per >= 1) {
            for_children(c, parent, [&](Element& k) {
                if (!growable(k, axis) || k.size[axis] != smallest) return;
                float add = per;
                // What a child cannot take because of its maximum stays in space for the next
                // round.
                float room = max_of(sizing(k, axis)) - k.size[axis];
                if (add > room) add = room;
                k.size[axis] += add;
                space -= add;
            });
        } else {
            for_children(c, parent, [&](Element& k) {
                if (space < 1 || !growable(k, axis) || k.size[axis] != smallest) return;
                float add = max_of(sizing(k, axis)) - k.size[axis];
                if (add > 1) add = 1;
                k.size[axis] += add;
                space -= add;
            });
        }
        // A round that handed out nothing would repeat for ever, so it ends the loop.
        if (space >= before) return;
    }
}

bool shrinkable(const Element& k, int axis) { return resizable(k, axis) && k.size[axis] > k.min_size[axis]; }

// Shrinks the fit and growing children along the main axis in whole pixels: the largest first,
// down to the next largest, never below their smallest size.
void shrink_children(Clay_Context& c, Element& parent, int axis, float excess) {
    while (excess >= 1) {
        float largest = -1e30f, second = -1e30f;
        int32_t count = 0;
        for_children(c, parent, [&](Element& k) {
            if (!shrinkable(k, axis)) return;
            float v = k.size[axis];
            if (v > largest) {
                second = largest;
                largest = v;
                count = 1;
            } else if (v == largest) {
                ++count;
            } else if (v > second) {
                second = v;
            }
        });
        if (count == 0) return;
        // Rounded up, so one pass can cover the excess: 69 over two children gives 35, and the
        // second is then held to the remaining 34.
        float per = float(int32_t((excess + float(count) - 1) / float(count)));
        if (largest - second < per) per = largest - second;
        // Levels less than a pixel apart would otherwise give a step too small to make headway.
        if (per < 1) per = 1;
        float before = excess;
        for_children(c, parent, [&](Element& k) {
            if (excess < 1 || !shrinkable(k, axis) || k.size[axis] != largest) return;
            float take = per;
            if (take > k.size[axis] - k.min_size[axis]) take = k.size[axis] - k.min_size[axis];
            if (take > excess) take = excess;
            k.size[axis] -= take;
            excess -= take;
        });
        if (excess >= before) return;
    }
}

// Measures against the parent's full size, padding included, or against the whole layout. Fixed
// and fit elements keep the size from fit_sizes.
void size_floating(Clay_Context& c, Element& e, int axis) {
    float target = axis == 0 ? c.dimensions.width : c.dimensions.height;
    if (e.floating.attachTo == CLAY_ATTACH_TO_PARENT && e.parent != kNone) target = c.elements[e.parent].size[axis];
    const Clay_SizingAxis& s = sizing(e, axis);
    if (s.type == CLAY__SIZING_TYPE_GROW) e.size[axis] = clamp_size(s, target);
    if (s.type == CLAY__SIZING_TYPE_PERCENT) e.size[axis] = floor_px(target * s.percent);
}

}  // namespace

// Bottom-up: the size every element would like (its content, clamped) and its smallest size.
void fit_sizes(Clay_Context& c, int axis) {
    for (int32_t i = c.element_count - 1; i >= 0; --i) {
        Element& e = c.elements[i];
        const Clay_SizingAxis& s = sizing(e, axis);
        float content = 0, content_min = 0;
        if (e.is_text) {
            if (axis == 0) {
                // The text's measured width is the input here, so measuring must come before this
                // pass overwrites size.
                content = e.size[0];
                content_min = e.text_min_width;
            } else {
                content = content_min = float(e.line_count) * e.text_line_height;
            }
        } else {
            bool along = main_axis(e) == axis;
            int32_t n = 0;
            for_children(c, e, [&](Element& k) {
                float size = k.size[axis];
                float min = k.min_size[axis];
                if (along) {
                    content += size;
                    content_min += min;
                } else {
                    content = size > content ? size : content;
                    content_min = min > content_min ? min : content_min;
                }
                ++n;
            });
            float gaps = along && n > 1 ? float(e.layout.childGap) * float(n - 1) : 0;
            content += pad_total(e, axis) + gaps;
            content_min += pad_total(e, axis) + gaps;
            // A container clipping this axis scrolls its content: the content sets its
            // preferred size but not its smallest one.
            if (axis == 0 ? e.clip.horizontal : e.clip.vertical) content_min = pad_total(e, axis);
        }
        // Stored before clamping: five rows of 20 in a fixed height of 30 still record 100.
        e.content[axis] = content;
        switch (s.type) {
        case CLAY__SIZING_TYPE_FIXED:
            e.size[axis] = e.min_size[axis] = s.minMax.min;
            break;
        case CLAY__SIZING_TYPE_PERCENT:
            // The parent's size is not known yet, so a percentage adds nothing to what its parent
            // asks for.
            e.size[axis] = 0;
            e.min_size[axis] = 0;
            break;
        default:
            e.size[axis] = clamp_size(s, content);
            e.min_size[axis] = clamp_size(s, content_min);
            break;
        }
    }
}

// Top-down: each element, with its own size final, sizes its children.
void distribute_sizes(Clay_Context& c, int axis) {
    for (int32_t i = 0; i < c.element_count; ++i) {
        Element& e = c.elements[i];
        if (i == 0) e.size[axis] = axis == 0 ? c.dimensions.width : c.dimensions.height;
        if (floating(e)) size_floating(c, e, axis);
        if (e.is_text) continue;
        float inner = e.size[axis] - pad_total(e, axis);
        if (inner < 0) inner = 0;
        int32_t n = flow_child_count(c, e);
        if (n == 0) continue;
        if (main_axis(e) == axis) {
            float gaps = float(e.layout.childGap) * float(n - 1);
            // May be negative when the gaps alone exceed the room; the shortfall then counts
            // towards the shrinking below.
            float available = inner - gaps;
            float used = 0;
            for_children(c, e, [&](Element& k) {
                const Clay_SizingAxis& s = sizing(k, axis);
                // Taken from the room left after padding and gaps, and set before the sum, so
                // growing children share only the remainder.
                if (s.type == CLAY__SIZING_TYPE_PERCENT) k.size[axis] = floor_px((available > 0 ? available : 0) * s.percent);
                used += k.size[axis];
            });
            // Spare room is rounded down and excess up, so rounding does not itself cause an
            // overflow.
            if (available - used >= 1) grow_children(c, e, axis, floor_px(available - used));
            if (used - available >= 1) shrink_children(c, e, axis, floor_px(used - available + 0.999f));
        } else {
            for_children(c, e, [&](Element& k) {
                const Clay_SizingAxis& s = sizing(k, axis);
                switch (s.type) {
                case CLAY__SIZING_TYPE_GROW: {
                    // The content's smallest size still counts: with 38 pixels inside, a child
                    // with a minimum of 60 becomes 60.
                    float v = clamp_size(s, inner);
                    k.size[axis] = v > k.min_size[axis] ? v : k.min_size[axis];
                    break;
                }
                case CLAY__SIZING_TYPE_PERCENT:
                    k.size[axis] = floor_px(inner * s.percent);
                    break;
                case CLAY__SIZING_TYPE_FIT:
                    // Across the axis a fit child only shrinks: 80 wide with a smallest size of
                    // 30, it becomes 50 in a room of 50 but 30 in a room of 20.
                    if (k.size[axis] > inner) k.size[axis] = inner > k.min_size[axis] ? inner : k.min_size[axis];
                    break;
                default:
                    break;
                }
            });
        }
    }
}

}  // namespace layout_engine
