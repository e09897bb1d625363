/*
 * Draws shapes, text and pictures into a canvas and runs the layout engine's command list.
 * clay_render_do_render turns each command's float box into integers and calls the matching
 * routine; drawing ends in put or span, which clip and blend, except for pictures, which
 * draw_image clips and copies itself. The clip rectangle stored in the canvas is shared between
 * commands, so their order matters. canvas_init must run before text is drawn or measured, because
 * both use the font renderers it fills.
 */
#include <gui/canvas/render.h>

#include <math.h>
#include <string.h>

#include <gui/font/fonts.h>
#include <molt/core/check.h>
#include <molt/core/log.h>

U8G2FontRender render_font_renderers[FontMax];

namespace {

constexpr const char* kTag = "Render";

// ---- pixels and spans ----

inline void put(Canvas* c, int32_t x, int32_t y, ColorA color) {
    // The clip rectangle is the sole bounds check before the address is formed, so it must not
    // reach outside the canvas; the scissor command and canvas_reset_scissors keep to that.
    if (x < c->scissors_x0 || x >= c->scissors_x1 || y < c->scissors_y0 || y >= c->scissors_y1) return;
    uint8_t* p = c->data + size_t(y) * c->width + size_t(x);
    *p = color.alpha == 255 ? color.color : canvas_blend(*p, color.color, color.alpha);
}

// A horizontal run of pixels from xa to xb, both included, in either order.
void span(Canvas* c, int32_t y, int32_t xa, int32_t xb, ColorA color) {
    if (y < c->scissors_y0 || y >= c->scissors_y1) return;
    int32_t a = xa < xb ? xa : xb;
    int32_t b = xa < xb ? xb : xa;
    // Runs wholly outside leave early and others are cut: -5 to 10 in a clip with x0 = 0 and x1 =
    // 8 becomes 0 to 7.
    if (b < c->scissors_x0 || a >= c->scissors_x1) return;
    if (a < c->scissors_x0) a = c->scissors_x0;
    if (b > c->scissors_x1 - 1) b = c->scissors_x1 - 1;
    if (a > b) return;  // an empty clip rectangle
    uint8_t* p = c->data + size_t(y) * c->width + size_t(a);
    size_t n = size_t(b - a + 1);
    if (color.alpha == 255) {
        memset(p, color.color, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) p[i] = canvas_blend(p[i], color.color, color.alpha);
}

void block(Canvas* c, int32_t x0, int32_t x1, int32_t y0, int32_t y1, ColorA color) {
    // span accepts its ends in either order, so without this test an empty range such as 5 to 4
    // would be drawn as two pixels. An empty row range just skips the loop.
    if (x1 < x0) return;
    for (int32_t y = y0; y <= y1; ++y) span(c, y, x0, x1, color);
}

// Integer part of the square root, exact for every value.
int32_t isqrt(int32_t n) {
    if (n <= 0) return 0;
    // The float root may be off by rounding, so it is a first guess that the two loops correct:
    // for 24 the guess is 4, and 16 <= 24 < 25 keeps it.
    int32_t r = int32_t(sqrtf(float(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// Turns a radius into whole pixels: none below 1, at most half the height, and anything from 1 up
// to 2 raised to 2. Height 14 cuts 20 to 7; height 3 cuts 5 to 1.5, which then becomes 2. The
// width is not considered, so callers must cope with corners wider than the shape.
int32_t clamp_radius(float r, int32_t height) {
    if (!(r >= 1.0f)) return 0;  // also a NaN
    float half = float(height) / 2.0f;
    if (r > half) r = half;
    if (r >= 1.0f && r < 2.0f) r = 2.0f;
    return int32_t(r);
}

// ---- angles ----

float normalise(float a) {
    if (!isfinite(a)) return 0;
    while (a < 0) a += 360.0f;
    // Brings the angle below 360: -90 has become 270, and 360 becomes 0. A full circle from 0 to
    // 360 thus arrives with equal ends, which angle_in_range accepts for every angle.
    return fmodf(a, 360.0f);
}

bool near(float a, float b) { return fabsf(a - b) <= 0.001f; }

bool multiple_of_90(float a) {
    float q = roundf(a / 90.0f) * 90.0f;
    return near(a, q);
}

// The quadrant (0 lower right, 1 lower left, 2 upper left, 3 upper right) of a quarter arc, or -1.
int quarter(float start, float stop) {
    if (!multiple_of_90(start) || !multiple_of_90(stop)) return -1;
    // Adding 360 handles an arc that ends at the wrap: from 270 to 0 gives 90, a quarter.
    if (!near(fmodf(stop - start + 360.0f, 360.0f), 90.0f)) return -1;
    // The remainder folds a start of 359.9995, which rounds to 4 quarters, back to quadrant 0.
    return int(lroundf(start / 90.0f)) % 4;
}

bool angle_in_range(int32_t dx, int32_t dy, float start, float stop) {
    float angle = atan2f(float(dy), float(dx)) * (180.0f / 3.14159265358979f);
    if (angle < 0) angle += 360.0f;
    // With start at or above stop the range runs through 0: from 300 to 30 accepts 350 and 10 but
    // not 100.
    if (start < stop) return angle >= start && angle <= stop;
    return angle >= start || angle <= stop;
}

// ---- colours and boxes from the layout engine ----

uint8_t channel(float v) {
    if (!(v > 0.0f)) return 0;  // also a NaN
    if (v >= 255.0f) return 255;
    return uint8_t(v);
}

// Cuts off the fraction and limits the value to plus or minus 1e9. Converting a float outside the
// int32_t range is undefined, and the limit also keeps sums such as x + w, at most 2e9, from
// overflowing.
int32_t to_int(float v) {
    if (!(v > -1e9f)) return v != v ? 0 : -1000000000;
    if (v > 1e9f) return 1000000000;
    return int32_t(v);
}

void draw_image(Canvas* c, const Clay_BoundingBox& box, const Image* image) {
    int32_t x = to_int(box.x), y = to_int(box.y);
    int32_t w = to_int(box.width), h = to_int(box.height);
    // The picture is cropped to the box, never scaled: a 48 x 14 picture in a 100 x 10 box shows
    // its top 10 rows at full width. The limit also keeps the reads inside the picture's data.
    if (w > int32_t(image->width)) w = int32_t(image->width);
    if (h > int32_t(image->height)) h = int32_t(image->height);
    if (w <= 0 || h <= 0) return;
    const uint8_t* src = image->data;
    // Fully inside the clip, whole rows are copied; otherwise each pixel is tested below. Both
    // ways replace the canvas pixels without blending.
    if (x >= c->scissors_x0 && y >= c->scissors_y0 && x + w <= c->scissors_x1 && y + h <= c->scissors_y1) {
        for (int32_t row = 0; row < h; ++row) {
            memcpy(c->data + size_t(y + row) * c->width + size_t(x), src + size_t(row) * image->width, size_t(w));
        }
        return;
    }
    for (int32_t row = 0; row < h; ++row) {
        int32_t py = y + row;
        if (py < c->scissors_y0 || py >= c->scissors_y1) continue;
        for (int32_t col = 0; col < w; ++col) {
            int32_t px = x + col;
            if (px < c->scissors_x0 || px >= c->scissors_x1) continue;
            c->data[size_t(py) * c->width + size_t(px)] = src[size_t(row) * image->width + size_t(col)];
        }
    }
}

}  // namespace

extern "C" {

void canvas_init(void) {
    // The order has to match the Font numbers, since fontId selects the renderer by position.
    static const uint8_t* const kFontData[FontMax] = {
        u8g2_font_haxrcorp4089_tr, u8g2_font_helvB08_tr, u8g2_font_profont11_mr,
        u8g2_font_busy9_tr,        u8g2_font_born2bsporty2_tn,
    };
    for (int i = 0; i < FontMax; ++i) {
        u8g2_font_render_init(&render_font_renderers[i], kFontData[i], render_draw_pixel_fg, nullptr);
    }
}

ColorA render_color_from_clay(Clay_Color color) { return ColorA{channel(color.r), channel(color.a)}; }

void render_draw_pixel_fg(int32_t x, int32_t y, void* context) {
    const RenderTextContext* ctx = static_cast<const RenderTextContext*>(context);
    if (ctx->color.alpha == 0) return;
    put(ctx->canvas, x, y, ctx->color);
}

void render_draw_line(Canvas* canvas, int32_t x0, int32_t y0, int32_t x1, int32_t y1, ColorA color) {
    molt_check(canvas != nullptr);
    if (color.alpha == 0) return;
    int32_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    int32_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
    int32_t sx = x0 < x1 ? 1 : -1;
    int32_t sy = y0 < y1 ? 1 : -1;
    // Bresenham's line: err tracks the distance from the ideal line, and both tests use the same
    // e, so one pass may step in x, y or both. From (0,0) to (4,2) it draws (0,0), (1,0), (2,1),
    // (3,1) and (4,2), each once.
    int32_t err = dx - dy;
    for (;;) {
        put(canvas, x0, y0, color);
        if (x0 == x1 && y0 == y1) break;
        int32_t e = 2 * err;
        if (e > -dy) {
            err -= dy;
            x0 += sx;
        }
        if (e < dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// Each row is filled once, from the left outline to the right one: the straight parts and the
// quarter discs (half-width the integer part of the square root of r^2 - d^2 on the row d away
// from a corner centre) together, so translucent colours are blended exactly once per pixel.
void render_fill_round_rectangle_ext(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                                     float radius_top_left, float radius_top_right, float radius_bottom_right,
                                     float radius_bottom_left, ColorA color) {
    molt_check(canvas != nullptr);
    if (color.alpha == 0 || width <= 0 || height <= 0) return;
    const int32_t tl = clamp_radius(radius_top_left, height);
    const int32_t tr = clamp_radius(radius_top_right, height);
    const int32_t br = clamp_radius(radius_bottom_right, height);
    const int32_t bl = clamp_radius(radius_bottom_left, height);
    int32_t row0 = y > canvas->scissors_y0 ? y : canvas->scissors_y0;
    int32_t row1 = y + height - 1 < canvas->scissors_y1 - 1 ? y + height - 1 : canvas->scissors_y1 - 1;
    if (tl == 0 && tr == 0 && br == 0 && bl == 0) {
        block(canvas, x, x + width - 1, row0, row1, color);
        return;
    }
    // The right and bottom centres subtract 1 because the last column is x + width - 1. At x = 0
    // with width 48 and radius 3 the centres are in columns 3 and 44, so the discs end exactly at
    // 0 and 47.
    const int32_t tl_cx = x + tl, tl_cy = y + tl;
    const int32_t tr_cx = x + width - tr - 1, tr_cy = y + tr;
    const int32_t br_cx = x + width - br - 1, br_cy = y + height - br - 1;
    const int32_t bl_cx = x + bl, bl_cy = y + height - bl - 1;
    for (int32_t row = row0; row <= row1; ++row) {
        const bool in_tl = tl > 0 && row < tl_cy, in_bl = bl > 0 && row > bl_cy;
        const bool in_tr = tr > 0 && row < tr_cy, in_br = br > 0 && row > br_cy;
        int32_t left = x, right = x + width - 1;
        if (in_tl || in_bl) {
            // In shapes 2 or 3 rows high a row can lie in both corners of one side, because
            // clamp_radius raised the radius to 2; the outermost of the two outlines wins.
            left = INT32_MAX;
            if (in_tl) left = tl_cx - isqrt(tl * tl - (tl_cy - row) * (tl_cy - row));
            if (in_bl) {
                int32_t l = bl_cx - isqrt(bl * bl - (row - bl_cy) * (row - bl_cy));
                left = l < left ? l : left;
            }
        }
        if (in_tr || in_br) {
            right = INT32_MIN;
            if (in_tr) right = tr_cx + isqrt(tr * tr - (tr_cy - row) * (tr_cy - row));
            if (in_br) {
                int32_t r = br_cx + isqrt(br * br - (row - br_cy) * (row - br_cy));
                right = r > right ? r : right;
            }
        }
        // Radii are limited by height only, so outlines can cross in a narrow shape: x = 0, width
        // 4, height 22 and radius 10 give left 10 and right -7 on the first row. span would swap
        // them and draw, so such rows are skipped.
        if (left <= right) span(canvas, row, left, right, color);
    }
}

void render_fill_round_rectangle(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, float radius,
                                 ColorA color) {
    render_fill_round_rectangle_ext(canvas, x, y, width, height, radius, radius, radius, radius, color);
}

void render_draw_round_rectangle_ext(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                                     float radius_top_left, float radius_top_right, float radius_bottom_right,
                                     float radius_bottom_left, uint32_t border_top, uint32_t border_right,
                                     uint32_t border_bottom, uint32_t border_left, ColorA color) {
    molt_check(canvas != nullptr);
    if (color.alpha == 0 || width <= 0 || height <= 0) return;
    const int32_t tl = clamp_radius(radius_top_left, height);
    const int32_t tr = clamp_radius(radius_top_right, height);
    const int32_t br = clamp_radius(radius_bottom_right, height);
    const int32_t bl = clamp_radius(radius_bottom_left, height);
    const int32_t tl_cx = x + tl, tl_cy = y + tl;
    const int32_t tr_cx = x + width - tr - 1, tr_cy = y + tr;
    const int32_t br_cx = x + width - br - 1, br_cy = y + height - br - 1;
    const int32_t bl_cx = x + bl, bl_cy = y + height - bl - 1;
    // Limited before the cast, so a band stays within the box and a huge unsigned width cannot
    // turn negative.
    const int32_t top = int32_t(border_top > uint32_t(height) ? height : border_top);
    const int32_t bottom = int32_t(border_bottom > uint32_t(height) ? height : border_bottom);
    const int32_t left = int32_t(border_left > uint32_t(width) ? width : border_left);
    const int32_t right = int32_t(border_right > uint32_t(width) ? width : border_right);
    // A corner of radius 0 is the band's own corner pixel: no arc is drawn over it.
    if (top > 0) {
        // The corner arcs are one pixel wide whatever the band's thickness, and belong to the top
        // and bottom bands; side borders alone draw none.
        if (tl > 0) render_draw_arc(canvas, tl_cx, tl_cy, tl, 180, 270, color);
        if (tr > 0) render_draw_arc(canvas, tr_cx, tr_cy, tr, 270, 0, color);
        block(canvas, tl_cx, tr_cx, y, y + top - 1, color);
    }
    if (right > 0) block(canvas, x + width - right, x + width - 1, y + tr, y + height - br - 1, color);
    if (bottom > 0) {
        if (br > 0) render_draw_arc(canvas, br_cx, br_cy, br, 0, 90, color);
        if (bl > 0) render_draw_arc(canvas, bl_cx, bl_cy, bl, 90, 180, color);
        block(canvas, bl_cx, br_cx, y + height - bottom, y + height - 1, color);
    }
    if (left > 0) block(canvas, x, x + left - 1, y + tl, y + height - bl - 1, color);
}

void render_draw_round_rectangle(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, float radius,
                                 ColorA color) {
    render_draw_round_rectangle_ext(canvas, x, y, width, height, radius, radius, radius, radius, 1, 1, 1, 1, color);
}

void render_fill_arc(Canvas* canvas, int32_t cx, int32_t cy, int32_t radius, float start_angle, float stop_angle,
                     ColorA color) {
    molt_check(canvas != nullptr);
    if (color.alpha == 0 || radius < 0) return;
    const float start = normalise(start_angle), stop = normalise(stop_angle);
    const int q = quarter(start, stop);
    if (q >= 0) {
        // A quarter is filled by rows from the centre's column to the circle's edge, both axes
        // included: with radius 5, the row 3 away reaches isqrt(16) = 4 columns out.
        for (int32_t d = 0; d <= radius; ++d) {
            int32_t hw = isqrt(radius * radius - d * d);
            int32_t row = q < 2 ? cy + d : cy - d;
            if (q == 0 || q == 3) {
                span(canvas, row, cx, cx + hw, color);
            } else {
                span(canvas, row, cx - hw, cx, color);
            }
        }
        return;
    }
    // Other angles test every pixel of the square around the centre, so the cost grows with the
    // square of the radius.
    for (int32_t dy = -radius; dy <= radius; ++dy) {
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            if (dx * dx + dy * dy > radius * radius) continue;
            if (angle_in_range(dx, dy, start, stop)) put(canvas, cx + dx, cy + dy, color);
        }
    }
}

void render_draw_arc(Canvas* canvas, int32_t cx, int32_t cy, int32_t radius, float start_angle, float stop_angle,
                     ColorA color) {
    molt_check(canvas != nullptr);
    if (color.alpha == 0 || radius < 0) return;
    const float start = normalise(start_angle), stop = normalise(stop_angle);
    const int q = quarter(start, stop);
    const int32_t qx = (q == 0 || q == 3) ? 1 : -1;
    const int32_t qy = q < 2 ? 1 : -1;
    // Midpoint circle: x runs from 0 to the diagonal for one eighth, and swapping x and y gives
    // the neighbouring eighth. Radius 3 visits (0,3), (1,3) and (2,2), so a quarter gets these
    // plus (3,0) and (3,1).
    int32_t x = 0, y = radius, d = 3 - 2 * radius;
    while (x <= y) {
        if (q >= 0) {
            put(canvas, cx + qx * x, cy + qy * y, color);
            if (x != y) put(canvas, cx + qx * y, cy + qy * x, color);
        } else {
            // The eight symmetric points, each once, kept when its angle is in range.
            const int32_t pts[8][2] = {{x, y}, {-x, y}, {x, -y}, {-x, -y}, {y, x}, {-y, x}, {y, -x}, {-y, -x}};
            for (int i = 0; i < 8; ++i) {
                bool seen = false;
                // Points coincide on the axes and the diagonal: x = 0, y = 3 yields four distinct
                // points out of eight. A second put would blend a translucent colour twice.
                for (int j = 0; j < i && !seen; ++j) seen = pts[j][0] == pts[i][0] && pts[j][1] == pts[i][1];
                if (!seen && angle_in_range(pts[i][0], pts[i][1], start, stop)) {
                    put(canvas, cx + pts[i][0], cy + pts[i][1], color);
                }
            }
        }
        if (d < 0) {
            d += 4 * x + 6;
        } else {
            d += 4 * (x - y) + 10;
            --y;
        }
        ++x;
    }
}

void clay_render_do_render(Canvas* canvas, Clay_RenderCommandArray* commands) {
    molt_check(canvas != nullptr && commands != nullptr);
    for (int32_t i = 0; i < commands->length; ++i) {
        const Clay_RenderCommand& cmd = commands->internalArray[i];
        const Clay_BoundingBox& b = cmd.boundingBox;
        const int32_t x = to_int(b.x), y = to_int(b.y), w = to_int(b.width), h = to_int(b.height);
        switch (cmd.commandType) {
        case CLAY_RENDER_COMMAND_TYPE_NONE:
            break;
        case CLAY_RENDER_COMMAND_TYPE_RECTANGLE: {
            const Clay_RectangleRenderData& r = cmd.renderData.rectangle;
            render_fill_round_rectangle_ext(canvas, x, y, w, h, r.cornerRadius.topLeft, r.cornerRadius.topRight,
                                            r.cornerRadius.bottomRight, r.cornerRadius.bottomLeft,
                                            render_color_from_clay(r.backgroundColor));
            break;
        }
        case CLAY_RENDER_COMMAND_TYPE_BORDER: {
            const Clay_BorderRenderData& r = cmd.renderData.border;
            render_draw_round_rectangle_ext(canvas, x, y, w, h, r.cornerRadius.topLeft, r.cornerRadius.topRight,
                                            r.cornerRadius.bottomRight, r.cornerRadius.bottomLeft, r.width.top,
                                            r.width.right, r.width.bottom, r.width.left,
                                            render_color_from_clay(r.color));
            break;
        }
        case CLAY_RENDER_COMMAND_TYPE_TEXT: {
            const Clay_TextRenderData& t = cmd.renderData.text;
            RenderTextContext ctx{canvas, render_color_from_clay(t.textColor)};
            // Tested before the font number, so fully transparent text is skipped whatever its
            // fontId.
            if (ctx.color.alpha == 0) break;
            molt_check(t.fontId < FontMax);
            u8g2_font_render_print_multiline(&render_font_renderers[t.fontId], x, y, t.stringContents.chars,
                                             size_t(t.stringContents.length), &ctx);
            break;
        }
        case CLAY_RENDER_COMMAND_TYPE_IMAGE: {
            const Image* image = static_cast<const Image*>(cmd.renderData.image.imageData);
            molt_check(image != nullptr);
            if (image->format != ImageFormatRawGray8) {
                MOLT_LOG_E(kTag, "Unsupported image format: %d", int(image->format));
                break;
            }
            draw_image(canvas, b, image);
            break;
        }
        case CLAY_RENDER_COMMAND_TYPE_SCISSOR_START: {
            const int32_t cw = int32_t(canvas->width), ch = int32_t(canvas->height);
            // Replaces the current clip with the box cut to the canvas: x = -10 with width 50
            // gives columns 0 to 39. A box wholly outside leaves an empty rectangle, in which
            // nothing is drawn.
            canvas->scissors_x0 = x > 0 ? x : 0;
            canvas->scissors_y0 = y > 0 ? y : 0;
            canvas->scissors_x1 = x + w < cw ? x + w : cw;
            canvas->scissors_y1 = y + h < ch ? y + h : ch;
            break;
        }
        case CLAY_RENDER_COMMAND_TYPE_SCISSOR_END:
            // Returns to the whole canvas, not to an earlier clip, so clips do not nest.
            canvas_reset_scissors(canvas);
            break;
        case CLAY_RENDER_COMMAND_TYPE_CUSTOM:
            molt_crash("Custom render commands are not supported");
        }
    }
}

Clay_Dimensions clay_render_measure_text(Clay_StringSlice text, Clay_TextElementConfig* config, void* user_data) {
    (void)user_data;
    molt_check(config != nullptr && config->fontId < FontMax);
    const U8G2FontRender* font = &render_font_renderers[config->fontId];
    // The length is passed along because a slice need not end in a zero byte.
    uint32_t width = u8g2_font_render_get_string_width_multiline(font, text.chars, size_t(text.length));
    return Clay_Dimensions{float(width), float(u8g2_font_render_get_height(font))};
}

}  // extern "C"
