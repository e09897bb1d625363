/*
 * Turns text into pixel callbacks by decoding each glyph's bit stream where it lies in the font
 * data. Initialisation comes first: it copies the header fields into the render object and keeps a
 * pointer to the font, which must stay valid as long as the object is used. For each character,
 * printing and measuring both find the record and then parse its header, and printing goes on to
 * decode the bitmap. Those steps share the read position held in the glyph, so they must run once
 * each and in that order. Drawing and measuring leave the render object unchanged.
 */
#include <gui/font/u8g2_font_render.h>

#include <initializer_list>

#include <molt/core/check.h>

namespace {

// Reads `bits` (1 to 8) bits, least significant first, advancing the glyph's read position.
// A field that ends on a byte boundary does not touch the following byte.
uint8_t read_bits(U8G2FontGlyph* g, uint8_t bits) {
    // With bit_pos 6 and 5 bits to read, this byte supplies the low two bits, the next byte is
    // shifted left by 2 to supply the other three, and bit_pos ends at 3.
    uint32_t value = uint32_t(*g->data) >> g->bit_pos;
    uint32_t end = uint32_t(g->bit_pos) + bits;
    if (end >= 8) {
        ++g->data;
        if (end > 8) value |= uint32_t(*g->data) << (8 - g->bit_pos);
        g->bit_pos = uint8_t(end - 8);
    } else {
        g->bit_pos = uint8_t(end);
    }
    // Drops the bits that belong to the fields after this one.
    return uint8_t(value & ((1u << bits) - 1u));
}

// Signed fields are stored with a bias of half their range: 5 bits hold 0 to 31 for -16 to 15, so
// a raw 18 reads as 2.
int8_t read_signed(U8G2FontGlyph* g, uint8_t bits) {
    return int8_t(int32_t(read_bits(g, bits)) - (1 << (bits - 1)));
}

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

int32_t line_height(const U8G2FontRender* r) { return int32_t(r->header.ascent_A) + 2; }

}  // namespace

extern "C" {

void u8g2_font_render_init(U8G2FontRender* render, const uint8_t* font, U8G2FontRenderPixel draw_pixel_fg,
                           U8G2FontRenderPixel draw_pixel_bg) {
    molt_check(render != nullptr && font != nullptr);
    U8G2FontHeader& h = render->header;
    h.number_of_glyphs = font[0];
    h.bounding_box_mode = font[1];
    h.zero_bit_width = font[2];
    h.one_bit_width = font[3];
    h.glyph_width = font[4];
    h.glyph_height = font[5];
    h.glyph_x_offset = font[6];
    h.glyph_y_offset = font[7];
    h.glyph_pitch = font[8];
    h.bounding_box_width = int8_t(font[9]);
    h.bounding_box_height = int8_t(font[10]);
    h.bounding_box_x_offset = int8_t(font[11]);
    h.bounding_box_y_offset = int8_t(font[12]);
    h.ascent_A = int8_t(font[13]);
    h.descent_g = int8_t(font[14]);
    h.ascent_parentheses = int8_t(font[15]);
    h.descent_parentheses = int8_t(font[16]);
    // The stored offsets count from the end of the 23-byte header, so adding its size makes them
    // usable directly on the font pointer. A stored 0 becomes 23, the first record.
    h.offset_A = uint16_t(be16(font + 17) + U8G2_FONT_DATA_STRUCT_SIZE);
    h.offset_a = uint16_t(be16(font + 19) + U8G2_FONT_DATA_STRUCT_SIZE);
    h.offset_0x100 = uint16_t(be16(font + 21) + U8G2_FONT_DATA_STRUCT_SIZE);
    // Field widths outside 1..8 bits would make the decoder read garbage: a broken font build.
    for (uint8_t bits : {h.zero_bit_width, h.one_bit_width, h.glyph_width, h.glyph_height, h.glyph_x_offset,
                         h.glyph_y_offset, h.glyph_pitch}) {
        // read_bits crosses at most one byte boundary and returns a single byte, and read_signed
        // shifts by bits - 1, so both depend on this range.
        molt_check(bits >= 1 && bits <= 8);
    }
    render->data = font;
    render->draw_pixel_fg = draw_pixel_fg;
    render->draw_pixel_bg = draw_pixel_bg;
}

// Walks the records from one of three starting points: the first record, or the stored start for
// upper-case or lower-case letters. The glyph is left untouched when the character is not found.
bool font_find_glyph(const U8G2FontRender* render, uint8_t character, U8G2FontGlyph* glyph) {
    const uint8_t* p = render->data + U8G2_FONT_DATA_STRUCT_SIZE;
    if (character >= 'A' && character <= 'Z') p = render->data + render->header.offset_A;
    if (character >= 'a' && character <= 'z') p = render->data + render->header.offset_a;
    for (;;) {
        if (p[0] == character) {
            *glyph = U8G2FontGlyph{};
            glyph->character = p[0];
            glyph->next_glypth = p[1];
            glyph->data = p + 2;
            glyph->bit_pos = 0;
            return true;
        }
        // The distance is tested after the character, so the last record, whose distance is 0, can
        // still match.
        if (p[1] == 0) return false;
        p += p[1];
    }
}

// The fields are packed back to back in exactly this order, and each read moves the position.
// Afterwards the glyph points at the first bit of its bitmap.
void font_parse_glyph_header(const U8G2FontHeader* header, U8G2FontGlyph* glyph) {
    glyph->width = read_bits(glyph, header->glyph_width);
    glyph->height = read_bits(glyph, header->glyph_height);
    glyph->x_offset = read_signed(glyph, header->glyph_x_offset);
    glyph->y_offset = read_signed(glyph, header->glyph_y_offset);
    glyph->pitch = read_signed(glyph, header->glyph_pitch);
}

// Uses up the glyph's read position, so drawing the same glyph again needs a new find and parse.
void font_render_glyph(const U8G2FontRender* render, U8G2FontGlyph* glyph, int32_t x, int32_t baseline,
                       void* context) {
    const U8G2FontHeader& h = render->header;
    const int32_t left = x + glyph->x_offset;
    const int32_t width = glyph->width;
    const int32_t total = width * glyph->height;
    int32_t px = left;
    // Rows count downwards while y_offset counts upwards from the baseline. With baseline 7,
    // height 8 and y_offset -2 the top row is 1 and the bottom row is 8, below the baseline.
    int32_t py = baseline - glyph->height - glyph->y_offset;
    int32_t column = 0;
    int32_t produced = 0;
    auto emit = [&](U8G2FontRenderPixel fn) {
        // An absent callback skips only the drawing; the position and the count still advance, so
        // the remaining pixels stay in place.
        if (fn) fn(px, py, context);
        ++px;
        ++produced;
        if (++column == width) {
            column = 0;
            px = left;
            ++py;
        }
    };
    while (produced < total) {
        uint8_t a = read_bits(glyph, h.zero_bit_width);
        uint8_t b = read_bits(glyph, h.one_bit_width);
        uint32_t repeats = 0;
        while (read_bits(glyph, 1)) ++repeats;
        // The first pass is not counted in `repeats`, hence <=. Runs of 2 background and 3
        // foreground pixels followed by the bits 1, 0 are drawn twice, 10 pixels in all. Runs wrap
        // across rows, and the checks on `total` cut off whatever would pass the end of the
        // bitmap.
        for (uint32_t r = 0; r <= repeats && produced < total; ++r) {
            for (uint8_t i = 0; i < a && produced < total; ++i) emit(render->draw_pixel_bg);
            for (uint8_t i = 0; i < b && produced < total; ++i) emit(render->draw_pixel_fg);
        }
    }
}

void u8g2_font_render_print_multiline(const U8G2FontRender* render, int32_t x, int32_t y, const char* chars,
                                      size_t length, void* context) {
    molt_check(render != nullptr && (chars != nullptr || length == 0));
    int32_t pen_x = x;
    int32_t top = y;
    for (size_t i = 0; i < length; ++i) {
        // Plain char may be signed; the cast keeps bytes above 127 as 128 to 255 for the search.
        uint8_t ch = uint8_t(chars[i]);
        if (ch == '\n') {
            pen_x = x;
            top += line_height(render);
            continue;
        }
        U8G2FontGlyph glyph;
        if (!font_find_glyph(render, ch, &glyph)) continue;
        font_parse_glyph_header(&render->header, &glyph);
        // A glyph without area, such as a space, has nothing to decode but still moves the pen
        // below.
        if (glyph.width && glyph.height) font_render_glyph(render, &glyph, pen_x, top + render->header.ascent_A, context);
        pen_x += glyph.pitch;
    }
}

uint32_t u8g2_font_render_get_string_width_multiline(const U8G2FontRender* render, const char* chars,
                                                     size_t length) {
    molt_check(render != nullptr && (chars != nullptr || length == 0));
    // Signed, because an advance can be negative. Starting `widest` at 0 keeps the result from
    // going below zero.
    int32_t widest = 0, line = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t ch = uint8_t(chars[i]);
        if (ch == '\n') {
            widest = line > widest ? line : widest;
            line = 0;
            continue;
        }
        U8G2FontGlyph glyph;
        if (!font_find_glyph(render, ch, &glyph)) continue;
        font_parse_glyph_header(&render->header, &glyph);
        line += glyph.pitch;
    }
    // The last line has no line feed to close it, so it is compared here.
    widest = line > widest ? line : widest;
    return uint32_t(widest);
}

uint32_t u8g2_font_render_get_height(const U8G2FontRender* render) {
    molt_check(render != nullptr);
    return uint32_t(line_height(render));
}

}  // extern "C"
