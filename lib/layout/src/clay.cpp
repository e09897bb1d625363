// The layout engine. One context lives at the start of its arena, followed by fixed arrays:
// elements, the open-element stack, the id table, scroll states, text bytes, wrapped lines,
// the word-width cache and the render commands. Nothing is allocated after Clay_Initialize.
#include <layout/clay.h>

#include <string.h>

#include <new>

#include <molt/core/check.h>

namespace {

// Turns the elements declared between Clay_BeginLayout and Clay_EndLayout into render commands.
// During declaration open_element links them into a tree of array indices,
// Clay__ConfigureOpenElement fills them in, and text is copied and measured at once.
// Clay_EndLayout then settles widths, wraps text to them, settles heights, places the elements and
// emits commands; each pass needs the results of the one before. A child has a higher index than
// its parent, so a backward loop meets children first and a forward loop parents first. Scroll
// positions and cached word widths outlive the frame; elements, ids, lines and copied text are
// rebuilt.
constexpr int32_t kNone = -1;

// Capacities for contexts still to be initialized. Clay_Initialize copies them, so an existing
// context keeps the sizes its arrays were made with.
struct Settings {
    int32_t max_elements = 8192;
    int32_t max_ids = 8192;
    int32_t max_words = 16384;
};
Settings g_settings;

// One node of the frame's tree. Links are indices into Clay_Context::elements, with kNone for no
// link. Arrays of two are indexed by axis, 0 for x and 1 for y, so the same sizing code serves
// both. A text element is a leaf: it is not put on the open stack, so nothing can be opened inside
// it.
struct Element {
    Clay_ElementId id;
    // Hash of the parent's id and the place among its siblings. It serves as the id of an element
    // declared without one, and it lets Clay_GetScrollOffset recognise a container before its id
    // is known.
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
    // Index into Clay_Context::lines; together with line_count it marks the run of lines
    // wrap_text_element wrote for this element.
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

// Scroll position of one clipping container, kept from frame to frame under the element's id. The
// structural id is refreshed each time the container is configured.
struct ScrollState {
    uint32_t id;
    uint32_t structural_id;
    int32_t element;  // in the last completed layout, or kNone
    // Cleared by Clay_BeginLayout and set when the container is configured; a state still unseen
    // in Clay_EndLayout is dropped.
    bool seen;
    Clay_Vector2 position;
};

struct Line {
    Clay_StringSlice text;
    float width;
};

// One slot of the word cache, reached by linear probing from the key modulo the capacity.
struct WordEntry {
    uint64_t key;
    float width;
    bool used;
};

struct ClipRect {
    float x0, y0, x1, y1;
};

}  // namespace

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

    Element* elements;
    int32_t element_count;
    int32_t* open_stack;
    int32_t open_depth;
    // Number of open elements that found no room in the array. While it is above zero, opening and
    // closing just count up and down here, so the real stack still matches once the dropped
    // elements are closed.
    int32_t dropped_depth;
    IdEntry* ids;
    int32_t id_count;
    ScrollState* scrolls;
    int32_t scroll_count;
    char* text;
    int32_t text_used;
    Line* lines;
    int32_t line_count;
    WordEntry* words;
    int32_t word_count;
    Clay_RenderCommand* commands;
    int32_t command_count;
    int32_t* order;  // roots in drawing order
    ClipRect* clip_stack;

    bool in_layout;
    // False from Clay_BeginLayout until sizes and positions are final in Clay_EndLayout; lookups
    // by id find nothing in between.
    bool layout_valid;
    // These flags are cleared by Clay_BeginLayout, so a full table is reported once per layout and
    // not again for each element that hits it.
    bool reported_elements;
    bool reported_ids;
    bool reported_text;
    bool reported_words;
    bool reported_commands;
};

namespace {

Clay_Context* g_context = nullptr;

// Rounds up to a multiple of 8, for example 13 to 16, so that the array after it starts aligned.
constexpr size_t align_up(size_t v) { return (v + 7u) & ~size_t{7u}; }

struct Layout {
    size_t context, elements, open_stack, ids, scrolls, text, lines, words, commands, order, clip_stack, total;
};

// Smallest power of two, from 16 up, with at least two slots per id: 100 ids give 256. id_slot
// depends on both properties: its mask needs the power of two, and its probing ends because free
// slots remain.
int32_t id_table_size(int32_t max_ids) {
    int32_t size = 16;
    while (size < max_ids * 2) size *= 2;
    return size;
}

// A quarter of the id capacity but at least 8: 100 ids give 25 scroll states, 20 ids give 8.
int32_t scroll_capacity(int32_t max_ids) { return max_ids / 4 > 8 ? max_ids / 4 : 8; }
// With the default settings this is 8192 * 32 + 16384 * 16 = 524288 bytes, shared by the text of
// one frame.
int32_t text_capacity(const Settings& s) { return s.max_elements * 32 + s.max_words * 16; }
int32_t command_capacity(const Settings& s) { return s.max_elements * 4 + s.max_words / 2; }

// Single source of the memory plan: Clay_MinMemorySize uses the total and Clay_Initialize the
// offsets. An array added to the context needs a take call here and a pointer set in
// Clay_Initialize.
Layout arena_layout(const Settings& s) {
    Layout l{};
    size_t at = 0;
    auto take = [&at](size_t bytes) {
        size_t here = at;
        at += align_up(bytes);
        return here;
    };
    l.context = take(sizeof(Clay_Context));
    l.elements = take(sizeof(Element) * size_t(s.max_elements));
    l.open_stack = take(sizeof(int32_t) * size_t(s.max_elements + 1));
    l.ids = take(sizeof(IdEntry) * size_t(id_table_size(s.max_ids)));
    l.scrolls = take(sizeof(ScrollState) * size_t(scroll_capacity(s.max_ids)));
    l.text = take(size_t(text_capacity(s)));
    l.lines = take(sizeof(Line) * size_t(s.max_words));
    l.words = take(sizeof(WordEntry) * size_t(s.max_words));
    l.commands = take(sizeof(Clay_RenderCommand) * size_t(command_capacity(s)));
    l.order = take(sizeof(int32_t) * size_t(s.max_elements));
    // One entry more than there are elements: entry 0 is the whole layout, and the clips nested at
    // one time come from different elements.
    l.clip_stack = take(sizeof(ClipRect) * size_t(s.max_elements + 1));
    l.total = at + 8;  // room to align the start of the arena
    return l;
}

Clay_Context& ctx() {
    molt_check(g_context != nullptr);
    return *g_context;
}

// Does nothing without a handler. Where an error could repeat many times in a frame, the callers
// guard this with the reported_ flags of the context.
void report(Clay_Context& c, Clay_ErrorType type, const char* text, Clay_ElementId id = {}) {
    if (!c.error_handler.errorHandlerFunction) return;
    Clay_ErrorData data{};
    data.errorType = type;
    data.errorText = Clay_String{int32_t(strlen(text)), true, text};
    data.userData = c.error_handler.userData;
    data.elementId = id;
    c.error_handler.errorHandlerFunction(data);
}

// Folds the four bytes of the value into the hash, lowest byte first, each by xor and multiply.
// Feeding two values in turn gives a result that depends on their order.
uint32_t mix(uint32_t hash, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        hash ^= (value >> (i * 8)) & 0xFFu;
        hash *= 16777619u;
    }
    return hash;
}

// 0 means no id and marks a free slot of the id table, so a hash that comes out as 0 becomes 1.
uint32_t nonzero(uint32_t id) { return id ? id : 1u; }

// ---- id table (open addressing, linear probing) ----

int32_t id_slot(Clay_Context& c, uint32_t id) {
    // Yields the slot that holds the id or, if it is absent, the free slot where it belongs;
    // callers compare the ids to tell which. With 256 slots the mask is 255, and a probe past slot
    // 255 goes on at slot 0.
    uint32_t mask = uint32_t(c.id_table_size - 1);
    uint32_t i = (id * 2654435761u) & mask;
    while (c.ids[i].id != 0 && c.ids[i].id != id) i = (i + 1) & mask;
    return int32_t(i);
}

int32_t find_element(Clay_Context& c, uint32_t id) {
    // Element indices in the table are meaningful after a completed layout. An absent id leads to
    // a free slot, whose id is 0 and so differs from the one asked for.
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

// ---- text measuring ----

uint64_t word_key(const char* chars, int32_t length, const Clay_TextElementConfig& config) {
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (int32_t i = 0; i < length; ++i) add(uint8_t(chars[i]));
    add(uint8_t(config.fontId));
    add(uint8_t(config.fontId >> 8));
    add(uint8_t(config.fontSize));
    add(uint8_t(config.letterSpacing));
    add(uint8_t(length));
    add(uint8_t(length >> 8));
    return h ? h : 1;
}

// Passes the text on to the installed function. Without one the size is zero and each call is
// reported, since no flag limits this error to one per layout.
Clay_Dimensions measure(Clay_Context& c, const char* chars, int32_t length, const char* base,
                        Clay_TextElementConfig& config) {
    if (!c.measure) {
        report(c, CLAY_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED,
               "No text measuring function has been installed");
        return {0, 0};
    }
    return c.measure(Clay_StringSlice{length, chars, base}, &config, c.measure_user_data);
}

// Width of one word, or of one space, from the cache or else freshly measured and stored. The
// cache survives from frame to frame, so text that does not change is not measured word by word
// again.
float word_width(Clay_Context& c, const char* chars, int32_t length, const char* base,
                 Clay_TextElementConfig& config) {
    uint64_t key = word_key(chars, length, config);
    int32_t capacity = c.max_words;
    uint32_t i = uint32_t(key % uint64_t(capacity));
    for (int32_t probe = 0; probe < capacity; ++probe) {
        WordEntry& w = c.words[i];
        // Entries are not removed one by one, so a free slot ends the search: the word is not
        // cached, and this is where it will go.
        if (!w.used) break;
        if (w.key == key) return w.width;
        i = (i + 1) % uint32_t(capacity);
    }
    float width = measure(c, chars, length, base, config).width;
    // With the cache full, the loop above has come back to its starting slot, which is in use. The
    // width is still returned but not stored, so the word is measured again next time.
    if (c.word_count < capacity && !c.words[i].used) {
        c.words[i] = WordEntry{key, width, true};
        ++c.word_count;
    } else if (!c.reported_words) {
        c.reported_words = true;
        report(c, CLAY_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED,
               "The text measuring cache is full; raise the word capacity");
    }
    return width;
}

// Preferred width (longest line unwrapped) and smallest width (widest word) of a text element.
void measure_text_element(Clay_Context& c, Element& e) {
    const char* s = e.text.chars;
    int32_t n = e.text.length;
    Clay_TextElementConfig& config = e.text_config;
    Clay_Dimensions whole = measure(c, s, n, s, config);
    // Measured in one call over the whole text; its height becomes the height of one line unless
    // the config sets lineHeight.
    e.text_line_height = config.lineHeight ? float(config.lineHeight) : whole.height;
    if (config.wrapMode == CLAY_TEXT_WRAP_NONE) {
        e.size[0] = whole.width;
        e.text_min_width = whole.width;
        return;
    }
    // With 10 pixels for each character and space, "ab cd" followed by a line feed and "efg" gives
    // lines of 50 and 30 and a widest word of 30: the preferred width is 50, the smallest 30. When
    // wrapping at line feeds only, each whole line counts as one word, so both widths are the
    // widest line.
    float space = config.wrapMode == CLAY_TEXT_WRAP_WORDS ? word_width(c, " ", 1, " ", config) : 0;
    float widest_line = 0, widest_word = 0, line = 0;
    int32_t i = 0;
    // The loop includes i == n so that the last line, which has no line feed after it, is also
    // compared; an empty text passes once and gets width 0.
    while (i <= n) {
        if (i == n || s[i] == '\n') {
            widest_line = line > widest_line ? line : widest_line;
            line = 0;
            ++i;
            continue;
        }
        if (config.wrapMode == CLAY_TEXT_WRAP_WORDS && s[i] == ' ') {
            line += space;
            ++i;
            continue;
        }
        int32_t start = i;
        while (i < n && s[i] != '\n' && (config.wrapMode != CLAY_TEXT_WRAP_WORDS || s[i] != ' ')) ++i;
        float w = word_width(c, s + start, i - start, s, config);
        widest_word = w > widest_word ? w : widest_word;
        line += w;
    }
    e.size[0] = widest_line;
    e.text_min_width = widest_word;
}

// Appends to the line array shared by the whole frame, so the lines of one element are consecutive
// as long as it is wrapped in one go. False means the array is full, and callers then stop
// wrapping this text.
bool add_line(Clay_Context& c, Element& e, int32_t start, int32_t end, float width) {
    if (c.line_count >= c.max_words) {
        if (!c.reported_words) {
            c.reported_words = true;
            report(c, CLAY_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED,
                   "Too many wrapped text lines; raise the word capacity");
        }
        return false;
    }
    c.lines[c.line_count++] = Line{Clay_StringSlice{end - start, e.text.chars + start, e.text.chars}, width};
    ++e.line_count;
    return true;
}

// Breaks a text element into lines no wider than its final width (a single word may be wider).
void wrap_text_element(Clay_Context& c, Element& e) {
    e.first_line = c.line_count;
    e.line_count = 0;
    const char* s = e.text.chars;
    int32_t n = e.text.length;
    Clay_TextElementConfig& config = e.text_config;
    if (config.wrapMode == CLAY_TEXT_WRAP_NONE) {
        add_line(c, e, 0, n, e.size[0]);
        return;
    }
    bool words = config.wrapMode == CLAY_TEXT_WRAP_WORDS;
    float space = words ? word_width(c, " ", 1, " ", config) : 0;
    // The width is final at this point: distribute_sizes has run for the x axis. The text has been
    // measured before, so the words normally come from the cache.
    float limit = e.size[0];
    int32_t i = 0;
    // Going on while i <= n gives an empty text one empty line and a text ending in a line feed an
    // empty last line, so both still take up height.
    while (i <= n) {
        // One paragraph: up to the next line feed.
        int32_t end = i;
        while (end < n && s[end] != '\n') ++end;
        int32_t line_start = -1, line_end = -1;
        float line_width = 0;
        int32_t j = i;
        while (j < end) {
            // Spaces are counted but not yet added: they matter if the next word joins the line.
            // Spaces at the start of a paragraph, at a break or at the end of a paragraph
            // therefore end up in no line.
            int32_t spaces = 0;
            while (words && j < end && s[j] == ' ') {
                ++spaces;
                ++j;
            }
            if (j >= end) break;
            int32_t w_start = j;
            while (j < end && (!words || s[j] != ' ')) ++j;
            float w = word_width(c, s + w_start, j - w_start, s, config);
            // The first word is taken whatever its width, so a word wider than the limit gets a
            // line of its own and the loop still moves on.
            if (line_start < 0) {
                line_start = w_start;
                line_end = j;
                line_width = w;
            } else if (line_width + float(spaces) * space + w <= limit) {
                line_end = j;
                line_width += float(spaces) * space + w;
            } else {
                // With 10 pixels per character and a limit of 80, "one two three" joins "one" and
                // "two" at 30 + 10 + 30 = 70; "three" would make 130, so "one two" is stored with
                // width 70 and "three" starts the next line.
                if (!add_line(c, e, line_start, line_end, line_width)) return;
                line_start = w_start;
                line_end = j;
                line_width = w;
            }
        }
        if (line_start < 0) {
            // A paragraph that is empty or holds just spaces still gives a line of width 0, which
            // keeps blank lines visible as height.
            if (!add_line(c, e, i, i, 0)) return;
        } else if (!add_line(c, e, line_start, line_end, line_width)) {
            return;
        }
        i = end + 1;
    }
}

// ---- sizing ----

bool floating(const Element& e) { return e.floating.attachTo != CLAY_ATTACH_TO_NONE; }

const Clay_SizingAxis& sizing(const Element& e, int axis) {
    return axis == 0 ? e.layout.sizing.width : e.layout.sizing.height;
}

// The minimum is applied last and so wins over a smaller maximum: 45 with max 40 and min 50 gives
// 50. Percent sizes have no limits and pass through unchanged.
float clamp_size(const Clay_SizingAxis& s, float v) {
    if (s.type == CLAY__SIZING_TYPE_PERCENT) return v;
    if (s.minMax.max > 0 && v > s.minMax.max) v = s.minMax.max;
    if (v < s.minMax.min) v = s.minMax.min;
    return v;
}

float pad_start(const Element& e, int axis) { return axis == 0 ? e.layout.padding.left : e.layout.padding.top; }
float pad_total(const Element& e, int axis) {
    return axis == 0 ? float(e.layout.padding.left + e.layout.padding.right)
                     : float(e.layout.padding.top + e.layout.padding.bottom);
}
int main_axis(const Element& e) { return e.layout.layoutDirection == CLAY_LEFT_TO_RIGHT ? 0 : 1; }

// Visits children in order of declaration and leaves out floating ones, which take no room in
// their parent. Sizing, placing and gap counting go through here, so they agree on which children
// count.
template <typename F>
void for_children(Clay_Context& c, const Element& e, F&& f) {
    for (int32_t k = e.first_child; k != kNone; k = c.elements[k].next_sibling) {
        if (!floating(c.elements[k])) f(c.elements[k]);
    }
}

int32_t flow_child_count(Clay_Context& c, const Element& e) {
    int32_t n = 0;
    for_children(c, e, [&n](Element&) { ++n; });
    return n;
}

// Bottom-up: the size every element would like (its content, clamped) and its smallest size.
void fit_sizes(Clay_Context& c, int axis) {
    // Backward order makes the children's sizes ready before their parent adds them up. Along the
    // main axis sizes are summed, across it the largest counts. A text enters with its preferred
    // width on the x axis, and with its number of lines times the line height on the y axis, which
    // is why wrapping comes in between.
    for (int32_t i = c.element_count - 1; i >= 0; --i) {
        Element& e = c.elements[i];
        const Clay_SizingAxis& s = sizing(e, axis);
        float content = 0, content_min = 0;
        if (e.is_text) {
            if (axis == 0) {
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
            // One gap fewer than there are children: three children with a childGap of 10 add 20.
            float gaps = along && n > 1 ? float(e.layout.childGap) * float(n - 1) : 0;
            content += pad_total(e, axis) + gaps;
            content_min += pad_total(e, axis) + gaps;
            // A container clipping this axis scrolls its content: the content sets its
            // preferred size but not its smallest one.
            if (axis == 0 ? e.clip.horizontal : e.clip.vertical) content_min = pad_total(e, axis);
        }
        // Kept before clamping, because the difference between this and the final size is the
        // distance a container can scroll.
        e.content[axis] = content;
        switch (s.type) {
        case CLAY__SIZING_TYPE_FIXED:
            e.size[axis] = e.min_size[axis] = s.minMax.min;
            break;
        case CLAY__SIZING_TYPE_PERCENT:
            // A percentage refers to the parent's size, which is not known yet. Until
            // distribute_sizes sets it, the element adds nothing to its parent's content.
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

bool resizable(const Element& e, int axis) {
    Clay__SizingType t = sizing(e, axis).type;
    return t == CLAY__SIZING_TYPE_FIT || t == CLAY__SIZING_TYPE_GROW;
}

// A maximum of 0 stands for no limit, so it is replaced by a number far larger than a real size to
// keep the comparisons simple.
float max_of(const Clay_SizingAxis& s) { return s.minMax.max > 0 ? s.minMax.max : 1e30f; }

bool growable(const Element& k, int axis) {
    return sizing(k, axis).type == CLAY__SIZING_TYPE_GROW && k.size[axis] < max_of(sizing(k, axis));
}

// Grows the growing children along the main axis in whole pixels: the smallest first, until
// they are level with the next smallest, then together; pixels that do not divide evenly go to
// the earliest children.
void grow_children(Clay_Context& c, Element& parent, int axis, float space) {
    // Example: children of 10 and 30 share 50 pixels. The first round lifts the 10 by 20 to the
    // level of the other, leaving 30; the second gives both 15, so each ends at 45. A child that
    // reaches its maximum is no longer growable and drops out of the next round.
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
        // Whole pixels per child, limited by the step to the next smallest size. Three equal
        // children sharing 11 get 3 each, and the 2 pixels left are handled by the branch for a
        // share below 1.
        float per = float(int32_t(space / float(count)));
        if (second - smallest < per) per = second - smallest;
        float before = space;
        if (per >= 1) {
            for_children(c, parent, [&](Element& k) {
                if (!growable(k, axis) || k.size[axis] != smallest) return;
                float add = per;
                float room = max_of(sizing(k, axis)) - k.size[axis];
                if (add > room) add = room;
                k.size[axis] += add;
                space -= add;
            });
        } else {
            // Too little for a whole pixel each: the first children at the smallest size get one
            // pixel apiece until the space is used up. With 2 pixels for three children the first
            // two grow by 1 and the third does not.
            for_children(c, parent, [&](Element& k) {
                if (space < 1 || !growable(k, axis) || k.size[axis] != smallest) return;
                float add = max_of(sizing(k, axis)) - k.size[axis];
                if (add > 1) add = 1;
                k.size[axis] += add;
                space -= add;
            });
        }
        // Leaves if a round handed out nothing, which would otherwise repeat forever.
        if (space >= before) return;
    }
}

bool shrinkable(const Element& k, int axis) { return resizable(k, axis) && k.size[axis] > k.min_size[axis]; }

// Shrinks the fit and growing children along the main axis in whole pixels: the largest first,
// down to the next largest, never below their smallest size.
void shrink_children(Clay_Context& c, Element& parent, int axis, float excess) {
    // Example: children of 100 and 80 with an excess of 30 and small minimums. The 100 first loses
    // 20, then both lose 5 and end at 75. Children already at their smallest size are not
    // shrinkable and are passed over; if none is left, the rest of the excess stays as overflow.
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
        // Rounded up, so the earliest children lose the extra pixels: three children of 100 with
        // an excess of 10 get a share of 4 and end at 96, 96 and 98.
        float per = float(int32_t((excess + float(count) - 1) / float(count)));
        if (largest - second < per) per = largest - second;
        // Sizes less than a pixel apart would give a step below 1; a full pixel keeps the loop
        // advancing.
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

// Drops the fraction by truncating toward zero, which is the same as rounding down for values that
// are not negative.
float floor_px(float v) { return float(int32_t(v)); }

// Sizes a floating element against its parent or the whole layout. Fit and fixed sizes stay as
// fit_sizes left them. The parent has a lower index, so its size on this axis is already final.
void size_floating(Clay_Context& c, Element& e, int axis) {
    float target = axis == 0 ? c.dimensions.width : c.dimensions.height;
    if (e.floating.attachTo == CLAY_ATTACH_TO_PARENT && e.parent != kNone) target = c.elements[e.parent].size[axis];
    const Clay_SizingAxis& s = sizing(e, axis);
    if (s.type == CLAY__SIZING_TYPE_GROW) e.size[axis] = clamp_size(s, target);
    if (s.type == CLAY__SIZING_TYPE_PERCENT) e.size[axis] = floor_px(target * s.percent);
}

// Top-down: each element, with its own size final, sizes its children.
void distribute_sizes(Clay_Context& c, int axis) {
    // Forward order makes a parent's size final before it is shared out among its children. The
    // root takes the layout dimensions directly, whatever its content asks for.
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
            // Percentages along the main axis are taken from the space without the gaps: an inner
            // width of 210 with two children and a gap of 10 leaves 200, so 50 percent is 100
            // pixels.
            float available = inner - gaps;
            float used = 0;
            for_children(c, e, [&](Element& k) {
                const Clay_SizingAxis& s = sizing(k, axis);
                if (s.type == CLAY__SIZING_TYPE_PERCENT) k.size[axis] = floor_px((available > 0 ? available : 0) * s.percent);
                used += k.size[axis];
            });
            if (available - used >= 1) grow_children(c, e, axis, floor_px(available - used));
            // The excess is rounded up to whole pixels so that shrinking does not leave a fraction
            // sticking out: 1.5 becomes 2. An excess below one pixel is left alone.
            if (used - available >= 1) shrink_children(c, e, axis, floor_px(used - available + 0.999f));
        } else {
            for_children(c, e, [&](Element& k) {
                const Clay_SizingAxis& s = sizing(k, axis);
                switch (s.type) {
                case CLAY__SIZING_TYPE_GROW: {
                    // Across the main axis a growing child fills the inner size within its limits.
                    // It is not made smaller than its content needs, even if it then sticks out of
                    // the parent.
                    float v = clamp_size(s, inner);
                    k.size[axis] = v > k.min_size[axis] ? v : k.min_size[axis];
                    break;
                }
                case CLAY__SIZING_TYPE_PERCENT:
                    k.size[axis] = floor_px(inner * s.percent);
                    break;
                case CLAY__SIZING_TYPE_FIT:
                    // A child that fits keeps its size; a larger one is cut to the inner size. A
                    // text that would like 300 in a column 200 wide, with a widest word of 60,
                    // gets 200 and is wrapped to that.
                    if (k.size[axis] > inner) k.size[axis] = inner > k.min_size[axis] ? inner : k.min_size[axis];
                    break;
                default:
                    break;
                }
            });
        }
    }
}

// ---- positions ----

float align_offset(float free, uint8_t alignment) {
    if (free <= 0) return 0;  // overflowing children start at the start edge
    // Works for both axes, as the x and y alignment enums number start, end and centre alike. Half
    // of an odd rest loses its fraction: 15 free pixels give an offset of 7.
    if (alignment == 2) return floor_px(free / 2);
    if (alignment == 1) return free;
    return 0;
}

float point_in(float start, float size, Clay_FloatingAttachPointType p, int axis) {
    // Relies on the order of the attach point enum, three vertical points for each horizontal one.
    // CLAY_ATTACH_POINT_RIGHT_CENTER is 7: 7 / 3 = 2 is the right end, 7 % 3 = 1 the vertical
    // centre.
    int which = axis == 0 ? int(p) / 3 : int(p) % 3;  // 0 start, 1 centre, 2 end
    if (which == 0) return start;
    if (which == 1) return start + floor_px(size / 2);
    return start + size;
}

void place(Clay_Context& c) {
    // Needs final sizes on both axes. In forward order an element has its own position before it
    // places its children; a floating element sets its own position, since its parent's pass
    // leaves it out.
    for (int32_t i = 0; i < c.element_count; ++i) {
        Element& e = c.elements[i];
        if (i == 0) e.pos[0] = e.pos[1] = 0;
        if (floating(e)) {
            float tx = 0, ty = 0, tw = c.dimensions.width, th = c.dimensions.height;
            if (e.floating.attachTo == CLAY_ATTACH_TO_PARENT && e.parent != kNone) {
                const Element& p = c.elements[e.parent];
                tx = p.pos[0];
                ty = p.pos[1];
                tw = p.size[0];
                th = p.size[1];
            }
            const Clay_FloatingAttachPoints& ap = e.floating.attachPoints;
            // The point on the target minus the same kind of point within the element. With a
            // parent at x 10 that is 100 wide, right on right puts a 30 wide element at 110 - 30 =
            // 80; left on right puts it at 110.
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
        total += float(e.layout.childGap) * float(n - 1);
        const uint8_t align_x = e.layout.childAlignment.x, align_y = e.layout.childAlignment.y;
        const uint8_t align_along = along == 0 ? align_x : align_y;
        const uint8_t align_across = across == 0 ? align_x : align_y;
        float scroll[2] = {0, 0};
        // As soon as one axis clips, both parts of childOffset are applied, so a container
        // clipping one axis can also move its children along the other.
        if (e.clip.horizontal || e.clip.vertical) {
            scroll[0] = e.clip.childOffset.x;
            scroll[1] = e.clip.childOffset.y;
        }
        // Free space is left over along the main axis when no child grew into it; alignment moves
        // the children as one group. Across the axis each child is aligned by itself.
        float cursor = e.pos[along] + pad_start(e, along) + align_offset(inner[along] - total, align_along) + scroll[along];
        for_children(c, e, [&](Element& k) {
            k.pos[along] = cursor;
            k.pos[across] = e.pos[across] + pad_start(e, across) +
                            align_offset(inner[across] - k.size[across], align_across) + scroll[across];
            cursor += k.size[along] + float(e.layout.childGap);
        });
    }
}

// ---- render commands ----

Clay_BoundingBox box_of(const Element& e) { return Clay_BoundingBox{e.pos[0], e.pos[1], e.size[0], e.size[1]}; }

// Takes the next slot in the frame's command array and clears it, as it may still hold a command
// of an earlier frame. Returns null when the array is full, so callers test the result before
// filling in renderData.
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
    // Both axes are marked as clipped even if the element clips one, because the rectangle is
    // already cut to the outer clip and holds its bounds on the other axis.
    if (cmd) cmd->renderData.clip = Clay_ClipRenderData{true, true};
}

// Strict comparisons: a box that merely touches the edge of the clip from outside is not visible.
bool visible(const Clay_BoundingBox& b, const ClipRect& r) {
    return b.x < r.x1 && b.y < r.y1 && b.x + b.width > r.x0 && b.y + b.height > r.y0;
}

// Walks one tree of elements and appends their commands back to front. The clip stack holds
// rectangles already cut to the ones around them, so its top alone decides what is visible. Each
// open_clip is paired with one close_clip, which brings depth back to 0 after each root.
struct Emitter {
    Clay_Context& c;
    int32_t depth = 0;  // clip stack depth; entry 0 is the whole layout

    ClipRect& top() { return c.clip_stack[depth]; }

    void open_clip(const ClipRect& r, const Element& e, int16_t z) {
        c.clip_stack[++depth] = r;
        push_scissor(c, r, e, z);
    }

    void close_clip(const Element& e, int16_t z) {
        // Reduced first, so that top() below is the outer clip. Entry 0 needs no scissor command,
        // because the whole layout is drawn without one.
        --depth;
        push_command(c, CLAY_RENDER_COMMAND_TYPE_SCISSOR_END, Clay_BoundingBox{}, e, z);
        if (depth > 0) push_scissor(c, top(), e, z);  // scissors never nest: restore the outer one
    }

    // Emits background, image, children, lines between children and border, in that order, so that
    // later ones cover earlier ones. A hidden element still visits its children, since they can
    // overflow it or be moved by an offset and be visible themselves.
    void element(int32_t index, int16_t z) {
        Element& e = c.elements[index];
        Clay_BoundingBox box = box_of(e);
        bool shown = visible(box, top());
        if (e.is_text) {
            if (!shown) return;
            for (int32_t l = 0; l < e.line_count; ++l) {
                const Line& line = c.lines[e.first_line + l];
                // Lines are stacked from the top of the box: with a line height of 16 and a box at
                // y 100, the third line is at 132.
                Clay_BoundingBox lb{box.x, box.y + float(l) * e.text_line_height, line.width, e.text_line_height};
                Clay_RenderCommand* cmd = push_command(c, CLAY_RENDER_COMMAND_TYPE_TEXT, lb, e, z);
                if (!cmd) return;
                cmd->renderData.text = Clay_TextRenderData{line.text, e.text_config.textColor, e.text_config.fontId,
                                                           e.text_config.fontSize, e.text_config.letterSpacing,
                                                           e.text_config.lineHeight};
            }
            return;
        }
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
            ClipRect r = top();
            if (e.clip.horizontal) {
                r.x0 = box.x > r.x0 ? box.x : r.x0;
                r.x1 = box.x + box.width < r.x1 ? box.x + box.width : r.x1;
            }
            if (e.clip.vertical) {
                r.y0 = box.y > r.y0 ? box.y : r.y0;
                r.y1 = box.y + box.height < r.y1 ? box.y + box.height : r.y1;
            }
            // A box fully outside the outer clip would give a negative size: an outer right edge
            // of 100 and a box starting at 120 end up as an empty strip at 120.
            if (r.x1 < r.x0) r.x1 = r.x0;
            if (r.y1 < r.y0) r.y1 = r.y0;
            open_clip(r, e, z);
        }
        // Floating children are left out here because emit handles each of them as a root of its
        // own, in z order.
        for (int32_t k = e.first_child; k != kNone; k = c.elements[k].next_sibling) {
            if (!floating(c.elements[k])) element(k, z);
        }
        // Still inside the clip, so the lines are cut along with the children. The element's own
        // border comes after close_clip and so is not cut by its own scissor.
        between_borders(e, z);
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
            if (floating(child)) continue;
            if (previous) {
                float gap = e.layout.childGap;
                // A gap of 10 and a line of 2 give a start 4 pixels after the previous child; with
                // a gap of 1 the line starts right at its end.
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
        ClipRect r = c.clip_stack[0];
        // A floating element is emitted outside its parents' traversal, so their clips are
        // gathered again by walking up the tree and intersecting. An ancestor attached to the
        // layout root ends the walk after its own clip has been counted, since clips further up do
        // not apply to it.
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
            if (floating(p) && p.floating.attachTo == CLAY_ATTACH_TO_ROOT) break;
        }
        if (r.x1 < r.x0) r.x1 = r.x0;
        if (r.y1 < r.y0) r.y1 = r.y0;
        out = r;
        return any;
    }

    // Emits one entry of the drawing order with its z-index, which the elements below it share.
    // Clips of the ancestors are opened around it when it is attached to its parent; attached to
    // the layout root, it starts with the whole layout as its clip.
    void root(int32_t index) {
        Element& e = c.elements[index];
        int16_t z = floating(e) ? e.floating.zIndex : 0;
        ClipRect r;
        bool clipped = floating(e) && e.floating.attachTo == CLAY_ATTACH_TO_PARENT && e.parent != kNone &&
                       inherited_clip(e.parent, r);
        if (clipped) open_clip(r, e, z);
        element(index, z);
        if (clipped) close_clip(e, z);
    }
};

void emit(Clay_Context& c) {
    int32_t n = 0;
    for (int32_t i = 0; i < c.element_count; ++i) {
        // Collected in order of declaration. Together with the stable sort, this draws the later
        // of two floating elements with the same z-index on top.
        if (i == 0 || floating(c.elements[i])) c.order[n++] = i;
    }
    // Stable insertion sort by z-index; the root (z 0) comes before floating elements of z 0.
    for (int32_t i = 1; i < n; ++i) {
        int32_t v = c.order[i];
        int16_t z = c.elements[v].floating.zIndex;
        int32_t j = i - 1;
        while (j >= 0) {
            const Element& o = c.elements[c.order[j]];
            int16_t oz = c.order[j] == 0 ? 0 : o.floating.zIndex;
            // Stopping at equal z keeps the sort stable. An element with z -1 moves past the root,
            // which counts as 0, and is drawn beneath it; one with z 0 stays after it.
            if (oz <= z) break;
            c.order[j + 1] = c.order[j];
            --j;
        }
        c.order[j + 1] = v;
    }
    c.clip_stack[0] = ClipRect{0, 0, c.dimensions.width, c.dimensions.height};
    Emitter em{c};
    for (int32_t i = 0; i < n; ++i) em.root(c.order[i]);
}

// Claims the next element, resets it and appends it to the children of the innermost open element.
// It does not touch the open stack: Clay__OpenElement pushes the index itself, and text elements
// do without. Null means the array is full.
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
    e = Element{};
    e.parent = c.open_depth > 0 ? c.open_stack[c.open_depth - 1] : kNone;
    e.first_child = e.last_child = e.next_sibling = kNone;
    uint32_t parent_id = 0;
    int32_t sibling_index = 0;
    if (e.parent != kNone) {
        Element& p = c.elements[e.parent];
        parent_id = p.id.id;
        // Counts text and floating siblings too, so putting a new element in front changes the
        // structural ids of those after it.
        sibling_index = p.child_count;
        if (p.last_child == kNone) {
            p.first_child = index;
        } else {
            c.elements[p.last_child].next_sibling = index;
        }
        p.last_child = index;
        ++p.child_count;
    }
    // The parent's id is already set at this point, because a parent is configured before its
    // children are opened. Without a declared id the same place in the tree gives the same id in
    // the next frame, as long as the parent's id and the order of siblings stay.
    e.structural_id = nonzero(mix(mix(2166136261u, parent_id), uint32_t(sibling_index) + 0x9E3779B9u));
    e.id.id = e.structural_id;
    return &e;
}

}  // namespace

extern "C" {

void Clay_SetMaxElementCount(int32_t count) {
    molt_check(count > 1);
    g_settings.max_elements = count;
}
int32_t Clay_GetMaxElementCount(void) { return g_settings.max_elements; }
void Clay_SetMaxElementIdCount(int32_t count) {
    molt_check(count > 0);
    g_settings.max_ids = count;
}
int32_t Clay_GetMaxElementIdCount(void) { return g_settings.max_ids; }
void Clay_SetMaxMeasureTextCacheWordCount(int32_t count) {
    molt_check(count > 0);
    g_settings.max_words = count;
}
int32_t Clay_GetMaxMeasureTextCacheWordCount(void) { return g_settings.max_words; }

uint32_t Clay_MinMemorySize(void) { return uint32_t(arena_layout(g_settings).total); }

Clay_Arena Clay_CreateArenaWithCapacityAndMemory(size_t capacity, void* memory) {
    molt_check(memory != nullptr);
    return Clay_Arena{capacity, static_cast<char*>(memory)};
}

// The arena has to remain in place as long as the context is used, as everything the context
// points to lies inside it. The settings must not have grown since the caller asked for the size,
// or the capacity check fails.
Clay_Context* Clay_Initialize(Clay_Arena arena, Clay_Dimensions layoutDimensions, Clay_ErrorHandler errorHandler) {
    Layout l = arena_layout(g_settings);
    molt_check(arena.memory != nullptr && arena.capacity >= l.total);
    // An address 3 past a multiple of 8 gives 8 - 3 = 5 bytes to skip; the outer mask turns the 8
    // of an aligned address into 0.
    char* base = arena.memory + ((8u - (reinterpret_cast<uintptr_t>(arena.memory) & 7u)) & 7u);
    memset(base, 0, l.total - 8);
    // Starts zeroed, so no measuring function is set and no layout is valid until later calls
    // change that.
    Clay_Context* c = new (base + l.context) Clay_Context{};
    c->max_elements = g_settings.max_elements;
    c->max_ids = g_settings.max_ids;
    c->max_words = g_settings.max_words;
    c->id_table_size = id_table_size(c->max_ids);
    c->scroll_capacity = scroll_capacity(c->max_ids);
    c->text_capacity = text_capacity(g_settings);
    c->command_capacity = command_capacity(g_settings);
    c->dimensions = layoutDimensions;
    c->error_handler = errorHandler;
    c->elements = reinterpret_cast<Element*>(base + l.elements);
    c->open_stack = reinterpret_cast<int32_t*>(base + l.open_stack);
    c->ids = reinterpret_cast<IdEntry*>(base + l.ids);
    c->scrolls = reinterpret_cast<ScrollState*>(base + l.scrolls);
    c->text = base + l.text;
    c->lines = reinterpret_cast<Line*>(base + l.lines);
    c->words = reinterpret_cast<WordEntry*>(base + l.words);
    c->commands = reinterpret_cast<Clay_RenderCommand*>(base + l.commands);
    c->order = reinterpret_cast<int32_t*>(base + l.order);
    c->clip_stack = reinterpret_cast<ClipRect*>(base + l.clip_stack);
    g_context = c;
    return c;
}

Clay_Context* Clay_GetCurrentContext(void) { return g_context; }
void Clay_SetCurrentContext(Clay_Context* context) { g_context = context; }
void Clay_SetLayoutDimensions(Clay_Dimensions dimensions) { ctx().dimensions = dimensions; }

// Cached widths stay in use after a change of function; Clay_ResetMeasureTextCache makes the words
// be measured anew.
void Clay_SetMeasureTextFunction(Clay_MeasureTextFunction function, void* userData) {
    Clay_Context& c = ctx();
    c.measure = function;
    c.measure_user_data = userData;
}

void Clay_ResetMeasureTextCache(void) {
    Clay_Context& c = ctx();
    // Clears the slots together with the count. Emptying single slots would cut probe runs short,
    // as word_width stops at the first free one.
    memset(c.words, 0, sizeof(WordEntry) * size_t(c.max_words));
    c.word_count = 0;
}

// Resets the frame's counters and the id table, then opens the root that encloses the caller's
// elements. Results of the last layout become invalid here, since its memory is used again. Must
// be matched by Clay_EndLayout before the next call.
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
    // The states themselves are kept, with their positions; their element indices belonged to the
    // last layout and are cleared.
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

// Closes the root, checks that opening and closing were balanced and runs the passes. Heights
// cannot be started before widths are done, because the number of lines of a text, and so its
// height, depends on its final width.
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
        // Lowest allowed position: a container 200 wide with 500 of content gives -300, so -350
        // becomes -300 and 20 becomes 0. Content that fits gives 0, which means no scrolling.
        // Placing is already done, so a corrected position shows from the next frame on.
        float min_x = e.size[0] - e.content[0] < 0 ? e.size[0] - e.content[0] : 0;
        float min_y = e.size[1] - e.content[1] < 0 ? e.size[1] - e.content[1] : 0;
        s.position.x = s.position.x > 0 ? 0 : (s.position.x < min_x ? min_x : s.position.x);
        s.position.y = s.position.y > 0 ? 0 : (s.position.y < min_y ? min_y : s.position.y);
        // Moves kept states to the front to close the holes. A state can therefore change its
        // address, and a scrollPosition pointer fetched before this layout may refer to another
        // container after it.
        c.scrolls[kept++] = s;
    }
    c.scroll_count = kept;
    emit(c);
    // The commands and the text they point to lie in the arena, so the caller has to finish with
    // them before the next Clay_BeginLayout.
    return Clay_RenderCommandArray{c.command_capacity, c.command_count, c.commands};
}

Clay_RenderCommand* Clay_RenderCommandArray_Get(Clay_RenderCommandArray* array, int32_t index) {
    molt_check(array != nullptr);
    // Null for an index out of range, so a caller can loop until it gets null.
    if (index < 0 || index >= array->length) return nullptr;
    return &array->internalArray[index];
}

// Hashes the seed, then the label, then the index plus one. The same label, index and seed give
// the same id in each frame; CLAY_ID of a label equals CLAY_IDI of it with index 0. The label text
// is not copied, so the returned id refers to the caller's characters.
Clay_ElementId Clay__HashString(Clay_String label, uint32_t offset, uint32_t seed) {
    uint32_t base = mix(2166136261u, seed);
    for (int32_t i = 0; i < label.length; ++i) {
        base ^= uint8_t(label.chars[i]);
        base *= 16777619u;
    }
    base = nonzero(base);
    uint32_t id = nonzero(mix(base, offset + 1u));
    return Clay_ElementId{id, offset, base, label};
}

Clay_ElementId Clay_GetElementId(Clay_String label) { return Clay__HashString(label, 0, 0); }
Clay_ElementId Clay_GetElementIdWithIndex(Clay_String label, uint32_t index) {
    return Clay__HashString(label, index, 0);
}

// Meant for use inside a declaration, where the element itself is already on top of the open stack
// and its parent is one below. For an element directly under the root this gives the root's id.
// With fewer than two open elements it gives 0, the seed of ids that are not local.
uint32_t Clay__GetParentElementId(void) {
    Clay_Context& c = ctx();
    if (c.open_depth < 2) return 0;
    return c.elements[c.open_stack[c.open_depth - 2]].id.id;
}

void Clay__OpenElement(void) {
    Clay_Context& c = ctx();
    molt_check(c.in_layout);
    // Once an element has been dropped, what is opened inside it is dropped as well, so that no
    // child ends up under the wrong parent.
    Element* e = c.dropped_depth ? nullptr : open_element(c);
    if (!e) {
        ++c.dropped_depth;
        return;
    }
    c.open_stack[c.open_depth++] = int32_t(e - c.elements);
}

// Applies the declaration to the element opened last. It has to run before children are opened,
// because their structural ids are built from the id set here. For a dropped element it does
// nothing.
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
    // Element 0 is the root, which is sized and placed by the layout dimensions and must stay out
    // of the floating paths.
    if (index == 0) e.floating.attachTo = CLAY_ATTACH_TO_NONE;
    e.clip = d.clip;
    e.border = d.border;
    e.user_data = d.userData;
    if (d.id.id != 0) {
        e.id = d.id;
        int32_t slot = id_slot(c, d.id.id);
        // The first declaration keeps the table entry, so lookups go on answering for it. The
        // later element still carries the same id and is laid out and drawn as usual.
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
        // Scroll states go by id, so a container with a declared id keeps its position even when
        // it moves within the tree. Without one, the structural id ties the position to its place.
        ScrollState* s = find_scroll(c, e.id.id);
        // A new container starts at position 0. If the states are full it gets none, and its kept
        // position counts as 0 below.
        if (!s && c.scroll_count < c.scroll_capacity) {
            s = &c.scrolls[c.scroll_count++];
            *s = ScrollState{e.id.id, e.structural_id, kNone, false, {0, 0}};
        }
        if (s) {
            s->structural_id = e.structural_id;
            s->element = index;
            s->seen = true;
        }
        // Clay_GetScrollOffset inside the declaration could only go by the element's place in
        // the tree (its id was not known yet): what it answered is replaced by the position kept
        // under the element's id, keeping whatever the caller added to it.
        if (e.scroll_offset_asked) {
            const Clay_Vector2 kept = s ? s->position : Clay_Vector2{0, 0};
            // Example for one axis: the guess was -40, the caller added 5 and passed -35, and the
            // kept position is -100. Then -35 + 40 - 100 = -95, which is the kept position plus
            // the caller's 5.
            e.clip.childOffset.x = d.clip.childOffset.x - e.scroll_offset_guess.x + kept.x;
            e.clip.childOffset.y = d.clip.childOffset.y - e.scroll_offset_guess.y + kept.y;
        }
    }
    // From now on Clay_GetScrollOffset can look up the position by id instead of guessing.
    e.configured = true;
}

// While elements are dropped, the innermost open one is a dropped one, so its close must not take
// a real element off the stack.
void Clay__CloseElement(void) {
    Clay_Context& c = ctx();
    if (c.dropped_depth) {
        --c.dropped_depth;
        return;
    }
    molt_check(c.open_depth > 0);
    --c.open_depth;
}

// Adds a text as a complete leaf: nothing is pushed on the open stack, so no close follows. The
// copy in the arena is what later passes and the render commands read. Its preferred and smallest
// widths are measured here, ahead of fit_sizes.
void Clay__OpenTextElement(Clay_String text, Clay_TextElementConfig config) {
    Clay_Context& c = ctx();
    molt_check(c.in_layout);
    molt_check(text.length >= 0 && (text.length == 0 || text.chars != nullptr));
    if (c.dropped_depth) return;
    Element* e = open_element(c);
    if (!e) return;
    e->is_text = true;
    e->text_config = config;
    e->layout.sizing.width.type = CLAY__SIZING_TYPE_FIT;
    e->layout.sizing.height.type = CLAY__SIZING_TYPE_FIT;
    int32_t length = text.length;
    if (c.text_used + length > c.text_capacity) {
        if (!c.reported_text) {
            c.reported_text = true;
            report(c, CLAY_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED, "The frame's text space is full; text was dropped");
        }
        // The element stays in the layout with an empty text. Shorter texts that still fit in the
        // remaining space are accepted afterwards.
        length = 0;
    }
    char* copy = c.text + c.text_used;
    if (length) memcpy(copy, text.chars, size_t(length));
    c.text_used += length;
    e->text = Clay_StringSlice{length, copy, copy};
    measure_text_element(c, *e);
}

Clay_ElementData Clay_GetElementData(Clay_ElementId id) {
    Clay_Context& c = ctx();
    // Finds elements with a declared id; those that go by their structural id are not entered in
    // the table.
    int32_t index = find_element(c, id.id);
    if (index == kNone) return Clay_ElementData{{0, 0, 0, 0}, false};
    return Clay_ElementData{box_of(c.elements[index]), true};
}

// Hands out a pointer to the stored position, so the caller scrolls by writing through it between
// layouts; the next Clay_EndLayout brings the value back into range. The result has found false
// for an unknown container and while a layout is being declared.
Clay_ScrollContainerData Clay_GetScrollContainerData(Clay_ElementId id) {
    Clay_Context& c = ctx();
    ScrollState* s = find_scroll(c, id.id);
    if (!s || s->element == kNone || !c.layout_valid) return Clay_ScrollContainerData{};
    const Element& e = c.elements[s->element];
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
    // Remembered even when the answer is 0, so that Clay__ConfigureOpenElement can take exactly
    // this value out of the caller's childOffset again.
    e.scroll_offset_asked = true;
    e.scroll_offset_guess = guess;
    return guess;
}

// Counts the distinct ids entered in the current or last layout. The root's own id is one of them
// and uses up one place of the capacity.
int32_t Clay_GetLayoutElementHashMapLength(void) { return ctx().id_count; }
int32_t Clay_GetLayoutElementHashMapCapacity(void) { return ctx().max_ids; }

}  // extern "C"
