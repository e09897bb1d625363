// Measuring text (word widths cached per frame) and breaking it into lines.
#include "engine.h"

#include <string.h>

namespace layout_engine {

namespace {

// Turns text into widths and then into lines, with both steps taking word widths from one hash
// table in the context. measure_text_element supplies the preferred and smallest widths that
// sizing needs; once the width is final, wrap_text_element appends lines to an array shared by the
// text elements, each keeping its first index and count. Running out of cache entries or of lines
// raises the same error, and one shared flag keeps it from being repeated.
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

Clay_Dimensions measure(Clay_Context& c, const char* chars, int32_t length, const char* base,
                        Clay_TextElementConfig& config) {
    // Without a measuring function the text counts as zero by zero and the layout carries on.
    if (!c.measure) {
        report(c, CLAY_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED,
               "No text measuring function has been installed");
        return {0, 0};
    }
    return c.measure(Clay_StringSlice{length, chars, base}, &config, c.measure_user_data);
}

// Looks up by linear probing: start at the key modulo the capacity and step on, wrapping round,
// until the key or an unused slot turns up. Entries are not removed singly, so an unused slot
// proves the word is absent, and i then marks where to store it.
float word_width(Clay_Context& c, const char* chars, int32_t length, const char* base,
                 Clay_TextElementConfig& config) {
    uint64_t key = word_key(chars, length, config);
    int32_t capacity = c.max_words;
    uint32_t i = uint32_t(key % uint64_t(capacity));
    for (int32_t probe = 0; probe < capacity; ++probe) {
        WordEntry& w = c.words[i];
        if (!w.used) break;
        if (w.key == key) return w.width;
        i = (i + 1) % uint32_t(capacity);
    }
    float width = measure(c, chars, length, base, config).width;
    if (c.word_count < capacity && !c.words[i].used) {
        c.words[i] = WordEntry{key, width, true};
        ++c.word_count;
    } else if (!c.reported_words) {
        // A full table costs only speed: the measured width is still returned, just not stored.
        c.reported_words = true;
        report(c, CLAY_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED,
               "The text measuring cache is full; raise the word capacity");
    }
    return width;
}

// Returns false once the line array is full, and the caller then stops, so the rest of that text
// gets no lines. The stored slice points into the element's text, which must outlive it.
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

}  // namespace

// Preferred width (longest line unwrapped) and smallest width (widest word) of a text element.
void measure_text_element(Clay_Context& c, Element& e) {
    const char* s = e.text.chars;
    int32_t n = e.text.length;
    Clay_TextElementConfig& config = e.text_config;
    Clay_Dimensions whole = measure(c, s, n, s, config);
    e.text_line_height = config.lineHeight ? float(config.lineHeight) : whole.height;
    if (config.wrapMode == CLAY_TEXT_WRAP_NONE) {
        e.size[0] = whole.width;
        e.text_min_width = whole.width;
        return;
    }
    // In the other modes spaces are part of the measured run, so they need no width of their own.
    float space = config.wrapMode == CLAY_TEXT_WRAP_WORDS ? word_width(c, " ", 1, " ", config) : 0;
    float widest_line = 0, widest_word = 0, line = 0;
    int32_t i = 0;
    // Runs one step past the last character so that the final line is closed just as a line feed
    // closes one.
    while (i <= n) {
        if (i == n || s[i] == '\n') {
            widest_line = line > widest_line ? line : widest_line;
            line = 0;
            ++i;
            continue;
        }
        if (config.wrapMode == CLAY_TEXT_WRAP_WORDS && s[i] == ' ') {
            // Leading and trailing spaces count towards the preferred width, although wrapping
            // leaves them out of its lines.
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
    float limit = e.size[0];
    int32_t i = 0;
    // Including n gives an empty text, or one ending in a line feed, a last empty line.
    while (i <= n) {
        // One paragraph: up to the next line feed.
        int32_t end = i;
        while (end < n && s[end] != '\n') ++end;
        int32_t line_start = -1, line_end = -1;
        float line_width = 0;
        int32_t j = i;
        while (j < end) {
            int32_t spaces = 0;
            while (words && j < end && s[j] == ' ') {
                ++spaces;
                ++j;
            }
            if (j >= end) break;
            int32_t w_start = j;
            while (j < end && (!words || s[j] != ' ')) ++j;
            float w = word_width(c, s + w_start, j - w_start, s, config);
            // The first word is taken whatever its width, so a word wider than the limit cannot
            // stall the loop.
            if (line_start < 0) {
                line_start = w_start;
                line_end = j;
                // At 6 pixels a character and a limit of 60, "ab cd ef gh" reaches 12, 30 and 48;
                // "gh" would make 66, so it starts a new line.
                line_width = w;
            } else if (line_width + float(spaces) * space + w <= limit) {
                line_end = j;
                line_width += float(spaces) * space + w;
            } else {
                if (!add_line(c, e, line_start, line_end, line_width)) return;
                line_start = w_start;
                line_end = j;
                line_width = w;
            }
        }
        if (line_start < 0) {
            // A paragraph with no words still takes up a line's height.
            if (!add_line(c, e, i, i, 0)) return;
        } else if (!add_line(c, e, line_start, line_end, line_width)) {
            return;
        }
        i = end + 1;
    }
}

}  // namespace layout_engine

using namespace layout_engine;

extern "C" {

// Empties the table by zeroing the used flags; the count has to go back to 0 with them, or the
// cache would refuse new words while slots are free. Wrapped lines are left alone.
void Clay_ResetMeasureTextCache(void) {
    Clay_Context& c = ctx();
    memset(c.words, 0, sizeof(WordEntry) * size_t(c.max_words));
    c.word_count = 0;
}

}  // extern "C"
