// Inside the layout engine: the element records, the context at the start of the arena and the
// steps of a frame, each in its own source: declaring elements (declare.cpp), measuring and
// wrapping text (text.cpp), sizing (sizing.cpp), placing (place.cpp) and the render commands
// (render.cpp); the arena and its capacities in arena.cpp, the frame itself in frame.cpp.
#pragma once

#include <layout/clay.h>

#include <stddef.h>
#include <stdint.h>

namespace layout_engine {

constexpr int32_t kNone = -1;

struct Element {
    Clay_ElementId id;
    uint32_t structural_id;
    Clay_LayoutConfig layout;
    Clay_Color background;
    Clay_CornerRadius radius;
    void* image;
    Clay_FloatingElementConfig floating;
    Clay_ClipElementConfig clip;
    Clay_BorderElementConfig border;
    void* user_data;
    Clay_TextElementConfig text_config;
    Clay_StringSlice text;
    bool is_text;
    int32_t parent;
    int32_t first_child;
    int32_t last_child;
    int32_t next_sibling;
    int32_t child_count;
    int32_t first_line;
    int32_t line_count;
    float text_line_height;
    float text_min_width;  // widest word (wrapped) or the whole text
    float size[2];         // width, height
    float min_size[2];     // smallest size compression may give it
    float content[2];      // size of the children with padding and gaps, unclamped
    float pos[2];
    bool configured;              // its declaration has been applied
    bool scroll_offset_asked;     // Clay_GetScrollOffset was called inside its declaration
    Clay_Vector2 scroll_offset_guess;  // what that call answered
};

struct IdEntry {
    uint32_t id;
    int32_t element;
};

struct ScrollState {
    uint32_t id;
    uint32_t structural_id;
    int32_t element;  // in the last completed layout, or kNone
    bool seen;
    Clay_Vector2 position;
};

struct Line {
    Clay_StringSlice text;
    float width;
};

struct WordEntry {
    uint64_t key;
    float width;
    bool used;
};

struct ClipRect {
    float x0, y0, x1, y1;
};

}  // namespace layout_engine

struct Clay_Context {
    int32_t max_elements;
    int32_t max_ids;
    int32_t max_words;
    int32_t id_table_size;  // power of two, at least twice max_ids
    int32_t scroll_capacity;
    int32_t text_capacity;
    int32_t command_capacity;

    Clay_Dimensions dimensions;
    Clay_ErrorHandler error_handler;
    Clay_MeasureTextFunction measure;
    void* measure_user_data;

    layout_engine::Element* elements;
    int32_t element_count;
    int32_t* open_stack;
    int32_t open_depth;
    int32_t dropped_depth;
    layout_engine::IdEntry* ids;
    int32_t id_count;
    layout_engine::ScrollState* scrolls;
    int32_t scroll_count;
    char* text;
    int32_t text_used;
    layout_engine::Line* lines;
    int32_t line_count;
    layout_engine::WordEntry* words;
    int32_t word_count;
    Clay_RenderCommand* commands;
    int32_t command_count;
    int32_t* order;  // roots in drawing order
    layout_engine::ClipRect* clip_stack;

    bool in_layout;
    bool layout_valid;
    bool reported_elements;
    bool reported_ids;
    bool reported_text;
    bool reported_words;
    bool reported_commands;
};

namespace layout_engine {

// The current context; a check failure when there is none.
Clay_Context& ctx();

// Hands an error to the caller's handler, if it installed one.
void report(Clay_Context& c, Clay_ErrorType type, const char* text, Clay_ElementId id = {});

inline bool floating(const Element& e) { return e.floating.attachTo != CLAY_ATTACH_TO_NONE; }

inline float pad_start(const Element& e, int axis) { return axis == 0 ? e.layout.padding.left : e.layout.padding.top; }

inline float pad_total(const Element& e, int axis) {
    return axis == 0 ? float(e.layout.padding.left + e.layout.padding.right)
                     : float(e.layout.padding.top + e.layout.padding.bottom);
}

inline int main_axis(const Element& e) { return e.layout.layoutDirection == CLAY_LEFT_TO_RIGHT ? 0 : 1; }

template <typename F>
void for_children(Clay_Context& c, const Element& e, F&& f) {
    for (int32_t k = e.first_child; k != kNone; k = c.elements[k].next_sibling) {
        if (!floating(c.elements[k])) f(c.elements[k]);
    }
}

inline float floor_px(float v) { return float(int32_t(v)); }

inline Clay_BoundingBox box_of(const Element& e) { return Clay_BoundingBox{e.pos[0], e.pos[1], e.size[0], e.size[1]}; }

// Text: a text element's preferred and smallest widths when it is declared, its lines once its
// width is final.
void measure_text_element(Clay_Context& c, Element& e);
void wrap_text_element(Clay_Context& c, Element& e);

// Sizing along one axis (0: widths, 1: heights): bottom-up what each element would like, then
// top-down what it gets.
void fit_sizes(Clay_Context& c, int axis);
void distribute_sizes(Clay_Context& c, int axis);

// Positions of every element, sizes final.
void place(Clay_Context& c);

// The render commands of the placed layout, in drawing order.
void emit(Clay_Context& c);

}  // namespace layout_engine
