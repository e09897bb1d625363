// Bitmap font renderer over fonts in the u8g2 font format, decoded straight from the constant
// font data: no unpacking, no cache, no heap. Drawing goes through pixel callbacks, so the
// renderer knows nothing of the canvas. Each byte of a string is one character.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Draws one pixel at (x, y); `context` is the caller's. */
typedef void (*U8G2FontRenderPixel)(int32_t x, int32_t y, void* context);

typedef struct {
    uint8_t number_of_glyphs;
    uint8_t bounding_box_mode;
    uint8_t zero_bit_width;
    uint8_t one_bit_width;
    uint8_t glyph_width;
    uint8_t glyph_height;
    uint8_t glyph_x_offset;
    uint8_t glyph_y_offset;
    uint8_t glyph_pitch;
    int8_t bounding_box_width;
    int8_t bounding_box_height;
    int8_t bounding_box_x_offset;
    int8_t bounding_box_y_offset;
    int8_t ascent_A;
    int8_t descent_g;
    int8_t ascent_parentheses;
    int8_t descent_parentheses;
    uint16_t offset_A;      // absolute position in the font data
    uint16_t offset_a;      // absolute position in the font data
    uint16_t offset_0x100;  // absolute position in the font data (not used)
} U8G2FontHeader;

typedef struct {
    U8G2FontHeader header;
    const uint8_t* data;
    U8G2FontRenderPixel draw_pixel_fg;  // may be absent
    U8G2FontRenderPixel draw_pixel_bg;  // may be absent
} U8G2FontRender;

typedef struct {
    uint8_t character;
    uint8_t next_glypth;  // distance in bytes to the next record, 0 on the last
    uint8_t width;
    uint8_t height;
    int8_t x_offset;
    int8_t y_offset;
    int8_t pitch;
    uint8_t bit_pos;      // next bit to read in *data, 0 to 7
    const uint8_t* data;  // current byte of the glyph's bit stream
} U8G2FontGlyph;

/* Size of the font data header; glyph records follow it. */
#define U8G2_FONT_DATA_STRUCT_SIZE 23

void u8g2_font_render_init(U8G2FontRender* render, const uint8_t* font, U8G2FontRenderPixel draw_pixel_fg,
                           U8G2FontRenderPixel draw_pixel_bg);

/* Draws `length` characters with the first line's top at y and the left edge at x. */
void u8g2_font_render_print_multiline(const U8G2FontRender* render, int32_t x, int32_t y, const char* chars,
                                      size_t length, void* context);

/* Width in pixels of the widest line: the sum of the advances of the characters found. */
uint32_t u8g2_font_render_get_string_width_multiline(const U8G2FontRender* render, const char* chars,
                                                     size_t length);

/* Line height: ascent of "A" plus 2. */
uint32_t u8g2_font_render_get_height(const U8G2FontRender* render);

/* Finds the record of `character`; returns false when the font lacks it. On success the glyph
 * is positioned at the start of the record's bit stream. */
bool font_find_glyph(const U8G2FontRender* render, uint8_t character, U8G2FontGlyph* glyph);

/* Reads the glyph header (width, height, offsets, advance) from the glyph's bit stream. */
void font_parse_glyph_header(const U8G2FontHeader* header, U8G2FontGlyph* glyph);

/* Draws the glyph's bitmap (header already parsed) with the pen at (x, baseline). */
void font_render_glyph(const U8G2FontRender* render, U8G2FontGlyph* glyph, int32_t x, int32_t baseline,
                       void* context);

#ifdef __cplusplus
}
#endif
