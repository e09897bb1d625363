// Drawing primitives and the renderer of the layout engine's render commands. All primitives
// are clipped to the canvas's clip rectangle and take a grey level with an opacity.
#pragma once

#include <stdint.h>

#include <gui/canvas/canvas.h>
#include <gui/font/u8g2_font_render.h>
#include <layout/clay.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Font numbers, the fontId of text elements. */
typedef enum : uint8_t {
    FontBody = 0,
    FontButton = 1,
    FontKeyboard = 2,
    FontBusy9 = 3,
    FontBig = 4,
    FontMax = 5,
} Font;

extern U8G2FontRender render_font_renderers[FontMax];

typedef struct {
    Canvas* canvas;
    ColorA color;
} RenderTextContext;

/* Text pixel: `context` is a RenderTextContext. */
void render_draw_pixel_fg(int32_t x, int32_t y, void* context);

void render_draw_line(Canvas* canvas, int32_t x0, int32_t y0, int32_t x1, int32_t y1, ColorA color);
void render_fill_round_rectangle_ext(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                                     float radius_top_left, float radius_top_right, float radius_bottom_right,
                                     float radius_bottom_left, ColorA color);
void render_fill_round_rectangle(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, float radius,
                                 ColorA color);
void render_draw_round_rectangle_ext(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                                     float radius_top_left, float radius_top_right, float radius_bottom_right,
                                     float radius_bottom_left, uint32_t border_top, uint32_t border_right,
                                     uint32_t border_bottom, uint32_t border_left, ColorA color);
void render_draw_round_rectangle(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, float radius,
                                 ColorA color);
/* Angles in degrees from the positive x axis towards positive y (downwards). */
void render_fill_arc(Canvas* canvas, int32_t cx, int32_t cy, int32_t radius, float start_angle, float stop_angle,
                     ColorA color);
void render_draw_arc(Canvas* canvas, int32_t cx, int32_t cy, int32_t radius, float start_angle, float stop_angle,
                     ColorA color);

/* Draws the commands in array order. */
void clay_render_do_render(Canvas* canvas, Clay_RenderCommandArray* commands);

/* Text measuring for the layout engine: widest line, and the height of one line. */
Clay_Dimensions clay_render_measure_text(Clay_StringSlice text, Clay_TextElementConfig* config, void* user_data);

/* A layout colour as the renderer reads it: red as the grey level, alpha as the opacity. */
ColorA render_color_from_clay(Clay_Color color);

#ifdef __cplusplus
}
#endif
