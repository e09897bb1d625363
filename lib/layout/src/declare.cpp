// Declaring elements: ids, the open-element stack, element and text declarations, and the
// queries on the last completed layout.
#include "engine.h"

#include <string.h>

#include <molt/core/check.h>

namespace layout_engine {
namespace {

// Elements go into one flat array in the order they are opened, linked by index to parent, first
// and last child and next sibling, while a stack of open indices tells which element is the
// parent. The calls for an element come as open, configure, children, close; text elements are
// leaves and need no close. Configuring files a declared id in the hash table and ties a clipping
// element to its scroll state, which outlives the frame. When elements run out, a counter of
// dropped opens takes the place of the stack so that closes still pair up. The queries by id read
// the same arrays once a layout is complete.
uint32_t mix(uint32_t hash, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        hash ^= (value >> (i * 8)) & 0xFFu;
        hash *= 16777619u;
    }
    return hash;
}

// Zero marks a free slot in the id table and an undeclared id, so a hash that comes out as 0
// becomes 1.
uint32_t nonzero(uint32_t id) { return id ? id : 1u; }

// The id table: open addressing, linear probing.

int32_t id_slot(Clay_Context& c, uint32_t id) {
    // The mask needs a power-of-two size. With at least twice max_ids slots and insertion stopping
    // at max_ids, a free slot remains and the probe ends.
    uint32_t mask = uint32_t(c.id_table_size - 1);
    uint32_t i = (id * 2654435761u) & mask;
    while (c.ids[i].id != 0 && c.ids[i].id != id) i = (i + 1) & mask;
    // This is either the slot holding the id or the free slot where it belongs, so callers compare
    // the stored id.
    return int32_t(i);
}

int32_t find_element(Clay_Context& c, uint32_t id) {
    // Id 0 would match a free slot, whose zeroed element field points at the root. While a frame
    // is being declared the sizes and positions are not final, so nothing is found.
    if (id == 0 || !c.layout_valid) return kNone;
    IdEntry& e = c.ids[id_slot(c, id)];
    return e.id == id ? e.element : kNone;
}

ScrollState* find_scroll(Clay_Context& c, uint32_t id) {
    for (int32_t i = 0; i < c.scroll_count; ++i) {
        if (c.scrolls[i].id == id) return &c.scrolls[i];
    }
    return nullptr;
}

Element* open_element(Clay_Context& c) {
    if (c.element_count >= c.max_elements) {
        if (!c.reported_elements) {
            c.reported_elements = true;
            report(c, CLAY_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED, "Too many elements; raise the element capacity");
        }
        return nullptr;
    }
    int32_t index = c.element_count++;
    Element& e = c.elements[index];
    // The slot still holds an element of an earlier frame.
    e = Element{};
    e.parent = c.open_depth > 0 ? c.open_stack[c.open_depth - 1] : kNone;
    // Zeroed links would point at element 0, the root, so "none" has to be written out.
    e.first_child = e.last_child = e.next_sibling = kNone;
    uint32_t parent_id = 0;
    int32_t sibling_index = 0;
    if (e.parent != kNone) {
        Element& p = c.elements[e.parent];
        parent_id = p.id.id;
        // Read before the count goes up, so the first child gets 0.
        sibling_index = p.child_count;
        if (p.last_child == kNone) {
            p.first_child = index;
        } else {
            c.elements[p.last_child].next_sibling = index;
        }
        p.last_child = index;
        ++p.child_count;
    }
    // The parent's id and the place among its siblings give the same value next frame if the tree
    // keeps its shape. A sibling added in front shifts it.
    e.structural_id = nonzero(mix(mix(2166136261u, parent_id), uint32_t(sibling_index) + 0x9E3779B9u));
    e.id.id = e.structural_id;
    return &e;
}

}  // namespace
}  // namespace layout_engine

using namespace layout_engine;

extern "C" {

Clay_ElementId Clay__HashString(Clay_String label, uint32_t offset, uint32_t seed) {
    uint32_t base = mix(2166136261u, seed);
    for (int32_t i = 0; i < label.length; ++i) {
        base ^= uint8_t(label.chars[i]);
        base *= 16777619u;
    }
    base = nonzero(base);
    // The offset goes in after the label, so the base is the same for a whole indexed series.
    // Index 0 gives the same id as Clay_GetElementId.
    uint32_t id = nonzero(mix(base, offset + 1u));
    return Clay_ElementId{id, offset, base, label};
}

Clay_ElementId Clay_GetElementId(Clay_String label) { return Clay__HashString(label, 0, 0); }
Clay_ElementId Clay_GetElementIdWithIndex(Clay_String label, uint32_t index) {
    return Clay__HashString(label, index, 0);
}

uint32_t Clay__GetParentElementId(void) {
    Clay_Context& c = ctx();
    // The top of the stack is the element being declared, its parent is one below: with root, A
    // and B open, the answer is A's id.
    if (c.open_depth < 2) return 0;
    return c.elements[c.open_stack[c.open_depth - 2]].id.id;
}

void Clay__OpenElement(void) {
    Clay_Context& c = ctx();
    molt_check(c.in_layout);
    // Below a dropped element nothing is opened either, or its children would attach to the wrong
    // parent. A dropped element with one dropped child counts to 2, and their two closes bring it
    // back to 0.
    Element* e = c.dropped_depth ? nullptr : open_element(c);
    if (!e) {
        ++c.dropped_depth;
        return;
    }
    c.open_stack[c.open_depth++] = int32_t(e - c.elements);
}

void Clay__ConfigureOpenElement(const Clay_ElementDeclaration d) {
    Clay_Context& c = ctx();
    molt_check(c.in_layout);
    if (c.dropped_depth) return;
    molt_check(c.open_depth > 0);
    int32_t index = c.open_stack[c.open_depth - 1];
    Element& e = c.elements[index];
    e.layout = d.layout;
    e.background = d.backgroundColor;
    e.radius = d.cornerRadius;
    e.image = d.image.imageData;
    e.floating = d.floating;
    // Element 0 must not float: place pins it to the origin and emit draws it as the root.
    if (index == 0) e.floating.attachTo = CLAY_ATTACH_TO_NONE;
    e.clip = d.clip;
    e.border = d.border;
    e.user_data = d.userData;
    if (d.id.id != 0) {
        e.id = d.id;
        int32_t slot = id_slot(c, d.id.id);
        // The first declaration keeps the table slot, so lookups by this id go on finding that
        // element.
        if (c.ids[slot].id == d.id.id) {
            report(c, CLAY_ERROR_TYPE_DUPLICATE_ID, "An element id was declared twice in one layout", d.id);
        } else if (c.id_count >= c.max_ids) {
            if (!c.reported_ids) {
                c.reported_ids = true;
                report(c, CLAY_ERROR_TYPE_ELEMENT_IDS_CAPACITY_EXCEEDED, "Too many element ids; raise the id capacity",
                       d.id);
            }
        } else {
            c.ids[slot] = IdEntry{d.id.id, index};
            ++c.id_count;
        }
    }
    if (e.clip.horizontal || e.clip.vertical) {
        ScrollState* s = find_scroll(c, e.id.id);
        // Without room for another state the container still clips, but its kept position counts
        // as zero.
        if (!s && c.scroll_count < c.scroll_capacity) {
            s = &c.scrolls[c.scroll_count++];
            *s = ScrollState{e.id.id, e.structural_id, kNone, false, {0, 0}};
        }
        if (s) {
            // Refreshed each frame: Clay_BeginLayout clears these marks and Clay_EndLayout forgets
            // states left unseen.
            s->structural_id = e.structural_id;
            s->element = index;
            s->seen = true;
        }
        // Clay_GetScrollOffset inside the declaration could only go by the element's place in
        // the tree (its id was not known yet): what it answered is replaced by the position kept
        // under the element's id, keeping whatever the caller added to it.
        if (e.scroll_offset_asked) {
            const Clay_Vector2 kept = s ? s->position : Clay_Vector2{0, 0};
            // With a guess of -40, a caller passing -35 has added 5; a kept position of -100 then
            // gives -95.
            e.clip.childOffset.x = d.clip.childOffset.x - e.scroll_offset_guess.x + kept.x;
            e.clip.childOffset.y = d.clip.childOffset.y - e.scroll_offset_guess.y + kept.y;
        }
    }
    e.configured = true;
}

void Clay__CloseElement(void) {
    Clay_Context& c = ctx();
    // Dropped elements are the innermost ones, so their closes come first and leave the stack
    // alone.
    if (c.dropped_depth) {
        --c.dropped_depth;
        return;
    }
    molt_check(c.open_depth > 0);
    --c.open_depth;
}

void Clay__OpenTextElement(Clay_String text, Clay_TextElementConfig config) {
    Clay_Context& c = ctx();
    molt_check(c.in_layout);
    molt_check(text.length >= 0 && (text.length == 0 || text.chars != nullptr));
    if (c.dropped_depth) return;
    Element* e = open_element(c);
    // No close follows a text element, so a failed one must not raise dropped_depth.
    if (!e) return;
    e->is_text = true;
    e->text_config = config;
    e->layout.sizing.width.type = CLAY__SIZING_TYPE_FIT;
    e->layout.sizing.height.type = CLAY__SIZING_TYPE_FIT;
    int32_t length = text.length;
    // Text is dropped whole, not cut: with 90 of 100 bytes used, 20 more do not fit, but a later
    // text of 8 still does.
    if (c.text_used + length > c.text_capacity) {
        if (!c.reported_text) {
            c.reported_text = true;
            report(c, CLAY_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED, "The frame's text space is full; text was dropped");
        }
        length = 0;
    }
    char* copy = c.text + c.text_used;
    // The copy lets the caller reuse its string right after this call.
    if (length) memcpy(copy, text.chars, size_t(length));
    c.text_used += length;
    e->text = Clay_StringSlice{length, copy, copy};
    measure_text_element(c, *e);
}

Clay_ElementData Clay_GetElementData(Clay_ElementId id) {
    Clay_Context& c = ctx();
    int32_t index = find_element(c, id.id);
    if (index == kNone) return Clay_ElementData{{0, 0, 0, 0}, false};
    return Clay_ElementData{box_of(c.elements[index]), true};
}

Clay_ScrollContainerData Clay_GetScrollContainerData(Clay_ElementId id) {
    Clay_Context& c = ctx();
    ScrollState* s = find_scroll(c, id.id);
    // A state kept from the last frame has no element until its container is declared again.
    if (!s || s->element == kNone || !c.layout_valid) return Clay_ScrollContainerData{};
    const Element& e = c.elements[s->element];
    // The position is handed out by pointer, so writing through it scrolls the container.
    // Clay_EndLayout may move states within the array, so the pointer has to be fetched again
    // after each layout.
    return Clay_ScrollContainerData{&s->position, Clay_Dimensions{e.size[0], e.size[1]},
                                    Clay_Dimensions{e.content[0], e.content[1]}, e.clip, true};
}

Clay_Vector2 Clay_GetScrollOffset(void) {
    Clay_Context& c = ctx();
    if (!c.in_layout || c.dropped_depth || c.open_depth == 0) return Clay_Vector2{0, 0};
    Element& e = c.elements[c.open_stack[c.open_depth - 1]];
    if (e.configured) {
        // Among its children: the element's id is known.
        const ScrollState* s = find_scroll(c, e.id.id);
        return s ? s->position : Clay_Vector2{0, 0};
    }
    // Inside its declaration the id is not known yet: answer by its place in the tree for now;
    // Clay__ConfigureOpenElement puts the position kept under its id in place of this answer.
    Clay_Vector2 guess{0, 0};
    for (int32_t i = 0; i < c.scroll_count; ++i) {
        if (c.scrolls[i].structural_id == e.structural_id) {
            guess = c.scrolls[i].position;
            break;
        }
    }
    e.scroll_offset_asked = true;
    // Recorded so that configuring can subtract exactly this answer.
    e.scroll_offset_guess = guess;
    return guess;
}

}  // extern "C"
