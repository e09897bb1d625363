// The render commands: roots in z order, each element's rectangle, image, children, lines
// between children and border, clipped by scissor commands that never nest.
#include "engine.h"

#include <molt/core/check.h>

namespace layout_engine {

namespace {

// Commands are produced by walking each root depth first, the roots being element 0 and the
// floating elements, sorted by z-index. The Emitter keeps a stack of clip rectangles in the
// context, and its top decides both what is skipped as out of sight and which scissor is in force.
// Commands go into a fixed array; once it is full, null comes back and callers leave out the
// type-specific data. Sizes, positions and text lines must be final before the walk starts.
Clay_RenderCommand* push_command(Clay_Context& c, Clay_RenderCommandType type, Clay_BoundingBox box,
                                 const Element& e, int16_t z) {
    if (c.command_count >= c.command_capacity) {
        if (!c.reported_commands) {
            c.reported_commands = true;
            report(c, CLAY_ERROR_TYPE_RENDER_COMMANDS_CAPACITY_EXCEEDED,
                   "Too many render commands; raise the element capacity");
        }
        return nullptr;
    }
    Clay_RenderCommand* cmd = &c.commands[c.command_count++];
    *cmd = Clay_RenderCommand{};
    cmd->boundingBox = box;
    cmd->commandType = type;
    cmd->userData = e.user_data;
    cmd->id = e.id.id;
    cmd->zIndex = z;
    return cmd;
}

void push_scissor(Clay_Context& c, const ClipRect& r, const Element& e, int16_t z) {
    Clay_RenderCommand* cmd =
        push_command(c, CLAY_RENDER_COMMAND_TYPE_SCISSOR_START, Clay_BoundingBox{r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0}, e, z);
    // Both axes are marked as clipped because the rectangle already carries the outer bounds on an
    // axis the element leaves free.
    if (cmd) cmd->renderData.clip = Clay_ClipRenderData{true, true};
}

bool visible(const Clay_BoundingBox& b, const ClipRect& r) {
    // Boxes that merely touch an edge of the clip do not count as visible.
    return b.x < r.x1 && b.y < r.y1 && b.x + b.width > r.x0 && b.y + b.height > r.y0;
}

struct Emitter {
    Clay_Context& c;
    int32_t depth = 0;  // clip stack depth; entry 0 is the whole layout

    ClipRect& top() { return c.clip_stack[depth]; }

    void open_clip(const ClipRect& r, const Element& e, int16_t z) {
        // An inner clip inside an outer one yields start outer, start inner, end, start outer,
        // end.
        c.clip_stack[++depth] = r;
        push_scissor(c, r, e, z);
    }

    void close_clip(const Element& e, int16_t z) {
        --depth;
        push_command(c, CLAY_RENDER_COMMAND_TYPE_SCISSOR_END, Clay_BoundingBox{}, e, z);
        if (depth > 0) push_scissor(c, top(), e, z);  // scissors never nest: restore the outer one
    }

    void element(int32_t index, int16_t z) {
        Element& e = c.elements[index];
        Clay_BoundingBox box = box_of(e);
        // Tested against the clip around the element, before its own is opened.
        bool shown = visible(box, top());
        if (e.is_text) {
            if (!shown) return;
            for (int32_t l = 0; l < e.line_count; ++l) {
                const Line& line = c.lines[e.first_line + l];
                Clay_BoundingBox lb{box.x, box.y + float(l) * e.text_line_height, line.width, e.text_line_height};
                Clay_RenderCommand* cmd = push_command(c, CLAY_RENDER_COMMAND_TYPE_TEXT, lb, e, z);
                // The array is full, so the remaining lines would fail as well.
                if (!cmd) return;
                cmd->renderData.text = Clay_TextRenderData{line.text, e.text_config.textColor, e.text_config.fontId,
                                                           e.text_config.fontSize, e.text_config.letterSpacing,
                                                           e.text_config.lineHeight};
            }
            return;
        }
        // The root's background is never drawn.
        if (shown && e.background.a > 0 && index != 0) {
            Clay_RenderCommand* cmd = push_command(c, CLAY_RENDER_COMMAND_TYPE_RECTANGLE, box, e, z);
            if (cmd) cmd->renderData.rectangle = Clay_RectangleRenderData{e.background, e.radius};
        }
        if (shown && e.image) {
            Clay_RenderCommand* cmd = push_command(c, CLAY_RENDER_COMMAND_TYPE_IMAGE, box, e, z);
            if (cmd) cmd->renderData.image = Clay_ImageRenderData{e.background, e.radius, e.image};
        }
        bool clips = e.clip.horizontal || e.clip.vertical;
        if (clips) {
            // Starting from the clip in force, each clipped axis can only shrink: 0 to 100 met by
            // a box from 80 to 150 leaves 80 to 100.
            ClipRect r = top();
            if (e.clip.horizontal) {
                r.x0 = box.x > r.x0 ? box.x : r.x0;
                r.x1 = box.x + box.width < r.x1 ? box.x + box.width : r.x1;
            }
            if (e.clip.vertical) {
                r.y0 = box.y > r.y0 ? box.y : r.y0;
                r.y1 = box.y + box.height < r.y1 ? box.y + box.height : r.y1;
            }
            // A box wholly outside gives crossed edges, such as 120 to 100; they collapse to 120
            // to 120 so the width cannot go negative.
            if (r.x1 < r.x0) r.x1 = r.x0;
            if (r.y1 < r.y0) r.y1 = r.y0;
            open_clip(r, e, z);
        }
        // Children are visited even when their parent is out of sight, since they may lie outside
        // its box. Floating ones are left to their own turn as roots.
        for (int32_t k = e.first_child; k != kNone; k = c.elements[k].next_sibling) {
            if (!floating(c.elements[k])) element(k, z);
        }
        // Drawn before the clip closes, so the lines are cut along with the children.
        between_borders(e, z);
        // The clip ends before the border is pushed, which puts the border over the children and
        // outside the element's own clip.
        if (clips) close_clip(e, z);
        const Clay_BorderWidth& w = e.border.width;
        if (shown && (w.left || w.right || w.top || w.bottom)) {
            Clay_RenderCommand* cmd = push_command(c, CLAY_RENDER_COMMAND_TYPE_BORDER, box, e, z);
            if (cmd) cmd->renderData.border = Clay_BorderRenderData{e.border.color, e.radius, w};
        }
    }

    // Lines between consecutive children, centred in the gap (in the first pixels of the next
    // child when the gap is narrower than the line), across the parent's content box.
    void between_borders(const Element& e, int16_t z) {
        float width = e.border.width.betweenChildren;
        if (width <= 0) return;
        int along = main_axis(e);
        int across = 1 - along;
        const Element* previous = nullptr;
        for (int32_t k = e.first_child; k != kNone; k = c.elements[k].next_sibling) {
            const Element& child = c.elements[k];
            // Floating children take no place in the row, so they neither get a line nor count as
            // the previous child.
            if (floating(child)) continue;
            if (previous) {
                float gap = e.layout.childGap;
                // A gap of 10 and a line of 2 start it 4 pixels after the previous child; a gap no
                // wider than the line starts it right at that child's end.
                float start = previous->pos[along] + previous->size[along] +
                              (gap > width ? floor_px((gap - width) / 2) : 0);
                float pos[2], size[2];
                pos[along] = start;
                size[along] = width;
                pos[across] = e.pos[across] + pad_start(e, across);
                size[across] = e.size[across] - pad_total(e, across);
                Clay_BoundingBox b{pos[0], pos[1], size[0], size[1]};
                if (visible(b, top())) {
                    Clay_RenderCommand* cmd = push_command(c, CLAY_RENDER_COMMAND_TYPE_RECTANGLE, b, e, z);
                    if (cmd) cmd->renderData.rectangle = Clay_RectangleRenderData{e.border.color, {}};
                }
            }
            previous = &child;
        }
    }

    // The clip in effect for the children of element `index`.
    bool inherited_clip(int32_t index, ClipRect& out) {
        bool any = false;
        // A floating element is drawn apart from its ancestors, so the clip stack does not hold
        // their clips. They are intersected again here by walking up the parents.
        ClipRect r = c.clip_stack[0];
        for (int32_t i = index; i != kNone; i = c.elements[i].parent) {
            const Element& p = c.elements[i];
            if (p.clip.horizontal || p.clip.vertical) {
                any = true;
                if (p.clip.horizontal) {
                    r.x0 = p.pos[0] > r.x0 ? p.pos[0] : r.x0;
                    r.x1 = p.pos[0] + p.size[0] < r.x1 ? p.pos[0] + p.size[0] : r.x1;
                }
                if (p.clip.vertical) {
                    r.y0 = p.pos[1] > r.y0 ? p.pos[1] : r.y0;
                    r.y1 = p.pos[1] + p.size[1] < r.y1 ? p.pos[1] + p.size[1] : r.y1;
                }
            }
            // An element attached to the root escapes the clips above it, and so does what hangs
            // below it. Its own clip has been applied by now.
            if (floating(p) && p.floating.attachTo == CLAY_ATTACH_TO_ROOT) break;
        }
        if (r.x1 < r.x0) r.x1 = r.x0;
        if (r.y1 < r.y0) r.y1 = r.y0;
        out = r;
        // False means that no ancestor clips, and the caller then opens no scissor.
        return any;
    }

    void root(int32_t index) {
        Element& e = c.elements[index];
        int16_t z = floating(e) ? e.floating.zIndex : 0;
        ClipRect r;
        // The rectangle is filled in only when the last test runs, and it is read only when that
        // test succeeds.
        bool clipped = floating(e) && e.floating.attachTo == CLAY_ATTACH_TO_PARENT && e.parent != kNone &&
                       inherited_clip(e.parent, r);
        if (clipped) open_clip(r, e, z);
        element(index, z);
        // Brings the stack back to entry 0, where the next root expects it.
        if (clipped) close_clip(e, z);
    }
};

}  // namespace

void emit(Clay_Context& c) {
    int32_t n = 0;
    for (int32_t i = 0; i < c.element_count; ++i) {
        // Element 0 comes first and the floating elements follow in declaration order.
        if (i == 0 || floating(c.elements[i])) c.order[n++] = i;
    }
    // Stable insertion sort by z-index; the root (z 0) comes before floating elements of z 0.
    for (int32_t i = 1; i < n; ++i) {
        // Never element 0, which starts in the first place and can only be shifted by others, so
        // its z-index can be read directly.
        int32_t v = c.order[i];
        int16_t z = c.elements[v].floating.zIndex;
        int32_t j = i - 1;
        while (j >= 0) {
            const Element& o = c.elements[c.order[j]];
            int16_t oz = c.order[j] == 0 ? 0 : o.floating.zIndex;
            // Stopping at equal values keeps declaration order. Root 0, then 5, -1 and 5 become
            // -1, root, 5, 5, so a negative z-index is drawn beneath the root's content.
            if (oz <= z) break;
            c.order[j + 1] = c.order[j];
            --j;
        }
        c.order[j + 1] = v;
    }
    // Entry 0 must be set before the walk: visibility tests and inherited clips start from it, and
    // it gets no scissor of its own.
    c.clip_stack[0] = ClipRect{0, 0, c.dimensions.width, c.dimensions.height};
    Emitter em{c};
    for (int32_t i = 0; i < n; ++i) em.root(c.order[i]);
}

}  // namespace layout_engine

using namespace layout_engine;

extern "C" {

Clay_RenderCommand* Clay_RenderCommandArray_Get(Clay_RenderCommandArray* array, int32_t index) {
    molt_check(array != nullptr);
    // An index out of range gives null, while a null array is a check failure. The pointer leads
    // into the array's own storage, which the next layout writes over.
    if (index < 0 || index >= array->length) return nullptr;
    return &array->internalArray[index];
}

}  // extern "C"
