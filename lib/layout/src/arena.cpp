// The arena: one context at its start, followed by fixed arrays (elements, the open-element
// stack, the id table, scroll states, text bytes, wrapped lines, the word-width cache and the
// render commands). Nothing is allocated after Clay_Initialize.
#include "engine.h"

#include <string.h>

#include <new>

#include <molt/core/check.h>

namespace layout_engine {

namespace {

// Divides one block of memory supplied by the caller and sets up a context inside it. The setters
// change g_settings, arena_layout turns those settings into byte offsets, Clay_MinMemorySize
// reports their total and Clay_Initialize turns them into pointers. Both work from the settings of
// the moment, so the capacities come first, then the size, then the initialization. g_context is
// the current context: ctx() gives access to it, and report passes errors to the handler stored in
// the context it is given.
struct Settings {
    int32_t max_elements = 8192;
    int32_t max_ids = 8192;
    int32_t max_words = 16384;
};
Settings g_settings;

Clay_Context* g_context = nullptr;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr size_t align_up(size_t v) { return (v + 7u) & ~size_t{7u}; }

struct Layout {
    size_t context, elements, open_stack, ids, scrolls, text, lines, words, commands, order, clip_stack, total;
};

// Doubles from 16 until there are at least two slots per id: 100 ids need 200 and get 256. The
// result is a power of two.
int32_t id_table_size(int32_t max_ids) {
    int32_t size = 16;
    while (size < max_ids * 2) size *= 2;
    return size;
}

int32_t scroll_capacity(int32_t max_ids) { return max_ids / 4 > 8 ? max_ids / 4 : 8; }
int32_t text_capacity(const Settings& s) { return s.max_elements * 32 + s.max_words * 16; }
// Render commands: two per element and one per four cached words. The GUI's largest screens
// (80 elements, 256 words: room for 224) take about 50; a frame that wants more keeps the first
// ones and reports CLAY_ERROR_TYPE_RENDER_COMMANDS_CAPACITY_EXCEEDED once.
int32_t command_capacity(const Settings& s) { return s.max_elements * 2 + s.max_words / 4; }

// Hands out offsets from a running position, so the order of the take calls is the order in
// memory. Each piece is padded to a multiple of 8, which keeps the next one aligned.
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
    l.clip_stack = take(sizeof(ClipRect) * size_t(s.max_elements + 1));
    l.total = at + 8;  // room to align the start of the arena
    return l;
}

}  // namespace

Clay_Context& ctx() {
    molt_check(g_context != nullptr);
    return *g_context;
}

// Without a handler the error is dropped. The message is passed on by pointer, not copied, so it
// has to outlive the handler's use of it.
void report(Clay_Context& c, Clay_ErrorType type, const char* text, Clay_ElementId id) {
    if (!c.error_handler.errorHandlerFunction) return;
    Clay_ErrorData data{};
    data.errorType = type;
    data.errorText = Clay_String{int32_t(strlen(text)), true, text};
    data.userData = c.error_handler.userData;
    data.elementId = id;
    c.error_handler.errorHandlerFunction(data);
}

}  // namespace layout_engine

using namespace layout_engine;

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

Clay_Context* Clay_Initialize(Clay_Arena arena, Clay_Dimensions layoutDimensions, Clay_ErrorHandler errorHandler) {
    Layout l = arena_layout(g_settings);
    molt_check(arena.memory != nullptr && arena.capacity >= l.total);
    // Skips to the next multiple of 8: an address 5 past one moves up by 3, an aligned one by 0.
    // The 8 spare bytes in the total pay for this, and the memset below leaves them out.
    char* base = arena.memory + ((8u - (reinterpret_cast<uintptr_t>(arena.memory) & 7u)) & 7u);
    memset(base, 0, l.total - 8);
    Clay_Context* c = new (base + l.context) Clay_Context{};
    // The capacities are copied because the arrays below are sized by them; later setter calls
    // affect contexts initialized afterwards, not this one.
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
// Null is accepted here, but then ctx() fails its check until another context is set.
void Clay_SetCurrentContext(Clay_Context* context) { g_context = context; }
void Clay_SetLayoutDimensions(Clay_Dimensions dimensions) { ctx().dimensions = dimensions; }

void Clay_SetMeasureTextFunction(Clay_MeasureTextFunction function, void* userData) {
    Clay_Context& c = ctx();
    c.measure = function;
    c.measure_user_data = userData;
}

int32_t Clay_GetLayoutElementHashMapLength(void) { return ctx().id_count; }
// This is the limit on ids, not the number of table slots, which is at least twice as large.
int32_t Clay_GetLayoutElementHashMapCapacity(void) { return ctx().max_ids; }

}  // extern "C"
