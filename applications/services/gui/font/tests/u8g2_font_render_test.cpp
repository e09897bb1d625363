// The five fonts: their metrics, the renderer's edge cases, and every glyph compared pixel for
// pixel with FreeType rasterising the same BDF source font.
#include <gui/font/fonts.h>
#include <gui/font/u8g2_font_render.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace {

using Pixels = std::set<std::pair<int32_t, int32_t>>;

// The context must be a Pixels set. Being a set, it forgets drawing order and repeated pixels, so
// comparisons look only at which positions were covered.
void collect(int32_t x, int32_t y, void* context) { static_cast<Pixels*>(context)->insert({x, y}); }

// Expected figures for one font. `symbol` also names the BDF file that the FreeType comparison
// opens, and `glyphs` is checked against both the header and the characters actually found.
struct FontCase {
    const char* symbol;
    const uint8_t* data;
    int glyphs;
    int ascent_A;
    int descent_g;
    int line_height;
    int bbox_w, bbox_h, bbox_x, bbox_y;
};

// The metrics the user interface is laid out with. Line height, ascent and descent are those
// of the fonts the layouts were designed for. Five figures differ by the source fonts available
// as Debian bitmap fonts (the designed value in the comment); they affect no layout, which only
// uses the line height and the advances.
const FontCase kFonts[] = {
    {"u8g2_font_haxrcorp4089_tr", u8g2_font_haxrcorp4089_tr, 95, 7, -2, 9, 8, 11 /* 10 */, 0, -2},
    {"u8g2_font_helvB08_tr", u8g2_font_helvB08_tr, 95, 8, -2, 10, 11, 11, -1, -2},
    {"u8g2_font_profont11_mr", u8g2_font_profont11_mr, 96, 7, -2, 9, 6, 10 /* 11 */, 0, -2},
    {"u8g2_font_busy9_tr", u8g2_font_busy9_tr, 95 /* 94 */, 9, -2, 11, 11 /* 9 */, 12 /* 11 */, 0, -2},
    {"u8g2_font_born2bsporty2_tn", u8g2_font_born2bsporty2_tn, 95, 10, -3, 12, 13, 14 /* 13 */, 0, -3},
};

// No background callback is set, so with the default `fg` only foreground pixels reach the set.
U8G2FontRender make(const uint8_t* data, U8G2FontRenderPixel fg = collect) {
    U8G2FontRender r;
    u8g2_font_render_init(&r, data, fg, nullptr);
    return r;
}

// Passes the local set as the context, so `r` must have been made with `collect` as its foreground
// callback.
Pixels print(const U8G2FontRender& r, int32_t x, int32_t y, const std::string& s) {
    Pixels p;
    u8g2_font_render_print_multiline(&r, x, y, s.data(), s.size(), &p);
    return p;
}

uint32_t width(const U8G2FontRender& r, const std::string& s) {
    return u8g2_font_render_get_string_width_multiline(&r, s.data(), s.size());
}

// Builds the expected picture of text drawn elsewhere, which lets a test compare positions without
// knowing the glyph shapes.
Pixels shifted(const Pixels& p, int32_t dx, int32_t dy) {
    Pixels out;
    for (auto [x, y] : p) out.insert({x + dx, y + dy});
    return out;
}

TEST(FontMetrics, EveryFontHasTheMetricsTheLayoutsUse) {
    for (const FontCase& f : kFonts) {
        SCOPED_TRACE(f.symbol);
        U8G2FontRender r = make(f.data);
        const U8G2FontHeader& h = r.header;
        EXPECT_EQ(h.number_of_glyphs, f.glyphs);
        EXPECT_EQ(h.ascent_A, f.ascent_A);
        EXPECT_EQ(h.descent_g, f.descent_g);
        EXPECT_EQ(u8g2_font_render_get_height(&r), uint32_t(f.line_height));
        EXPECT_EQ(h.bounding_box_width, f.bbox_w);
        EXPECT_EQ(h.bounding_box_height, f.bbox_h);
        EXPECT_EQ(h.bounding_box_x_offset, f.bbox_x);
        EXPECT_EQ(h.bounding_box_y_offset, f.bbox_y);
        // The upper- and lower-case search starts land on "A" and "a".
        EXPECT_EQ(f.data[h.offset_A], 'A');
        // If an offset were wrong, the search would begin in the middle of a record or past the
        // letter, and letters would go missing.
        EXPECT_EQ(f.data[h.offset_a], 'a');
    }
}

TEST(FontMetrics, KeyboardFontIsMonospaced) {
    U8G2FontRender r = make(u8g2_font_profont11_mr);
    // 32 to 127 is 96 characters, the full glyph count listed for this font, so each of its glyphs
    // is checked.
    for (int c = 32; c <= 127; ++c) {
        U8G2FontGlyph g;
        ASSERT_TRUE(font_find_glyph(&r, uint8_t(c), &g)) << c;
        font_parse_glyph_header(&r.header, &g);
        EXPECT_EQ(g.pitch, 6) << c;
    }
}

TEST(FontRender, MissingCharacterDrawsNothingAndTakesNoSpace) {
    for (const FontCase& f : kFonts) {
        SCOPED_TRACE(f.symbol);
        U8G2FontRender r = make(f.data);
        U8G2FontGlyph g;
        EXPECT_FALSE(font_find_glyph(&r, 0xB0, &g));
        // The literal is split because a hex escape takes in every hex digit after it, and "B" is
        // one. Equal pixel sets show that the missing byte neither draws nor moves the pen.
        EXPECT_EQ(print(r, 3, 4, "A\xB0" "B"), print(r, 3, 4, "AB"));
        EXPECT_EQ(width(r, "A\xB0" "B"), width(r, "AB"));
    }
}

TEST(FontRender, SpaceAdvancesWithoutDrawing) {
    for (const FontCase& f : kFonts) {
        SCOPED_TRACE(f.symbol);
        U8G2FontRender r = make(f.data);
        U8G2FontGlyph g;
        ASSERT_TRUE(font_find_glyph(&r, ' ', &g));
        font_parse_glyph_header(&r.header, &g);
        EXPECT_GT(g.pitch, 0);
        EXPECT_TRUE(print(r, 0, 0, " ").empty());
        EXPECT_EQ(width(r, " "), uint32_t(g.pitch));
        Pixels expected = print(r, 0, 0, "A");
        // "B" is drawn alone at 0 and then moved by the advances of "A" and the space: with
        // advances of 5 and 2 it would land 7 to the right.
        Pixels b = shifted(print(r, 0, 0, "B"), int32_t(width(r, "A")) + g.pitch, 0);
        expected.insert(b.begin(), b.end());
        EXPECT_EQ(print(r, 0, 0, "A B"), expected);
    }
}

TEST(FontRender, LineFeedsStartNewLines) {
    for (const FontCase& f : kFonts) {
        SCOPED_TRACE(f.symbol);
        U8G2FontRender r = make(f.data);
        int32_t lh = f.line_height;
        Pixels expected = print(r, 5, 7, "Ab");
        // Two line feeds in a row leave an empty line that still takes full height. With a line
        // height of 9 the "g" starts at 7 + 18 = 25.
        Pixels second = print(r, 5, 7 + 2 * lh, "g");
        expected.insert(second.begin(), second.end());
        EXPECT_EQ(print(r, 5, 7, "Ab\n\ng"), expected);
        // The widest line counts; line feeds only end lines.
        EXPECT_EQ(width(r, "Ab\n\ng"), width(r, "Ab"));
        // Here the widest line is the last one, which no line feed ends; the check above has it
        // first.
        EXPECT_EQ(width(r, "i\nWWW"), width(r, "WWW"));
    }
}

TEST(FontRender, EmptyStringIsZeroWideAndDrawsNothing) {
    U8G2FontRender r = make(u8g2_font_haxrcorp4089_tr);
    EXPECT_EQ(width(r, ""), 0u);
    EXPECT_TRUE(print(r, 0, 0, "").empty());
    // A null pointer is accepted only together with a length of 0.
    EXPECT_EQ(u8g2_font_render_get_string_width_multiline(&r, nullptr, 0), 0u);
}

TEST(FontRender, CallbacksAreOptionalAndBackgroundCoversTheRest) {
    U8G2FontRender r;
    int fg = 0, bg = 0;
    struct Both {
        int* fg;
        int* bg;
    } both{&fg, &bg};
    u8g2_font_render_init(
        &r, u8g2_font_helvB08_tr, [](int32_t, int32_t, void* c) { ++*static_cast<Both*>(c)->fg; },
        [](int32_t, int32_t, void* c) { ++*static_cast<Both*>(c)->bg; });
    // This glyph is parsed only for its size; printing finds and parses a glyph of its own, so the
    // two read positions do not interfere.
    U8G2FontGlyph g;
    ASSERT_TRUE(font_find_glyph(&r, 'M', &g));
    font_parse_glyph_header(&r.header, &g);
    u8g2_font_render_print_multiline(&r, 0, 0, "M", 1, &both);
    EXPECT_GT(fg, 0);
    // Each pixel of the glyph's box goes to exactly one of the callbacks, so the counts add up to
    // its area even when the last run is cut short.
    EXPECT_EQ(fg + bg, g.width * g.height);
    U8G2FontRender none;
    // With neither callback set, the glyph is still decoded to its end and the null context is
    // never used.
    u8g2_font_render_init(&none, u8g2_font_helvB08_tr, nullptr, nullptr);
    u8g2_font_render_print_multiline(&none, 0, 0, "M", 1, nullptr);
}

// ---- comparison with FreeType ----

struct FreeTypeFont {
    // Owns the FreeType library and one face for the length of a font's comparison. Failures to
    // open are reported as test failures here, but the constructor still returns, so the caller
    // has to check `face` before using it.
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    explicit FreeTypeFont(const std::string& path) {
        EXPECT_EQ(FT_Init_FreeType(&lib), 0);
        EXPECT_EQ(FT_New_Face(lib, path.c_str(), 0, &face), 0) << path;
        // A bitmap font has fixed sizes instead of scalable outlines, so one must be selected
        // before glyphs are loaded.
        if (face && face->num_fixed_sizes > 0) FT_Select_Size(face, 0);
    }
    ~FreeTypeFont() {
        // The face belongs to the library, so it is released first.
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
    // Draws one line with the top at `top`; the baseline is `ascent` below it.
    Pixels print(int32_t x, int32_t top, int32_t ascent, const std::string& s) {
        Pixels p;
        int32_t pen = x;
        for (unsigned char ch : s) {
            // Mirrors the renderer: a character the font lacks is skipped without moving the pen.
            if (FT_Get_Char_Index(face, ch) == 0) continue;
            // The monochrome flags give one bit per pixel, the layout the loop below reads.
            EXPECT_EQ(FT_Load_Char(face, ch, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO), 0);
            FT_GlyphSlot g = face->glyph;
            const FT_Bitmap& b = g->bitmap;
            for (unsigned row = 0; row < b.rows; ++row) {
                for (unsigned col = 0; col < b.width; ++col) {
                    // Pixels are packed with the leftmost in the highest bit: column 10 is in byte
                    // 1 under the mask 0x80 >> 2 = 0x20. Rows are `pitch` bytes apart, which may
                    // be more than the width needs.
                    if (b.buffer[row * unsigned(b.pitch) + col / 8] & (0x80 >> (col % 8))) {
                        // bitmap_top counts upwards from the baseline, so it is subtracted: with
                        // top 3, ascent 7 and bitmap_top 7 the first row lands on 3.
                        p.insert({pen + g->bitmap_left + int32_t(col), top + ascent - g->bitmap_top + int32_t(row)});
                    }
                }
            }
            // Advances are in 1/64 pixel: 384 >> 6 is 6 pixels.
            pen += int32_t(g->advance.x >> 6);
        }
        return p;
    }
};

TEST(FontRender, EveryGlyphMatchesFreeTypeOnTheSourceFont) {
    for (const FontCase& f : kFonts) {
        SCOPED_TRACE(f.symbol);
        FreeTypeFont ft(std::string(GUI_FONT_BDF_DIR) + "/" + f.symbol + ".bdf");
        // Stops before the face is used, since FreeType calls on a null face could not give a
        // comparison.
        ASSERT_NE(ft.face, nullptr);
        U8G2FontRender r = make(f.data);
        // Every character the font holds; the source fonts have more than the encoded range.
        std::string all;
        for (int c = 32; c <= 127; ++c) {
            U8G2FontGlyph g;
            if (font_find_glyph(&r, uint8_t(c), &g)) all += char(c);
        }
        // Ties the characters found to the expected count, so the first three lines together show
        // every glyph of the font.
        ASSERT_EQ(all.size(), size_t(f.glyphs));
        const std::string lines[] = {
            all.substr(0, 32), all.substr(32, 32), all.substr(64),
            "The quick brown fox jumps over the lazy dog",
            "Backlight 50%  < 10 sec >  [A] main 1a2b3c",
        };
        for (const std::string& s : lines) {
            SCOPED_TRACE(s);
            // Both sides start from the same left edge and line top, and FreeType is given the
            // expected ascent, so a wrong baseline shows up as well as a wrong shape.
            EXPECT_EQ(print(r, 2, 3, s), ft.print(2, 3, f.ascent_A, s));
            for (unsigned char ch : s) {
                U8G2FontGlyph g;
                // Both printers skip missing characters, so a character absent from both would
                // otherwise go unnoticed.
                ASSERT_TRUE(font_find_glyph(&r, ch, &g)) << int(ch);
            }
            uint32_t ft_width = 0;
            for (unsigned char ch : s) {
                if (FT_Get_Char_Index(ft.face, ch) == 0) continue;
                // Only the advance is needed here, so the glyph is loaded without being rendered.
                FT_Load_Char(ft.face, ch, FT_LOAD_DEFAULT);
                ft_width += uint32_t(ft.face->glyph->advance.x >> 6);
            }
            EXPECT_EQ(width(r, s), ft_width);
        }
    }
}

}  // namespace
