// The GUI's frame in memory: an 8-bit grey image with a clipping rectangle, guarded by a
// 32-bit word on each side so that drawing out of bounds is caught at the next hand-over.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <gui/canvas/image.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Grey level: 0 black, 255 white. */
typedef uint8_t Color;

/* A grey level with an opacity: 0 draws nothing, 255 replaces the pixel, others blend. */
typedef struct {
    Color color;
    uint8_t alpha;
} ColorA;

#define CANVAS_CANARY_VALUE 0xDEADBEEFu

typedef struct {
    uint8_t* canary_pre;   // the 32-bit guard word before the pixels (may be unaligned)
    uint8_t* data;         // width x height pixels, row after row
    uint8_t* canary_post;  // the 32-bit guard word after the pixels (may be unaligned)
    uint32_t width;
    uint32_t height;
    int32_t scissors_x0;  // a pixel is drawn only if x0 <= x < x1 and y0 <= y < y1
    int32_t scissors_y0;
    int32_t scissors_x1;
    int32_t scissors_y1;
    bool allocated_by_malloc;
} Canvas;

/* Builds the five font renderers. Called once before anything is drawn. */
void canvas_init(void);

/* One heap block: the record, the front guard, the pixels (white) and the back guard. */
Canvas* canvas_alloc(uint32_t width, uint32_t height);
/* A canvas over width x height pixels that the caller owns and keeps (left as they are): one heap
 * block holds the record and the two guard words, which then sit beside each other rather than
 * around the pixels; `allocated_by_malloc` is false. */
Canvas* canvas_alloc_over(uint32_t width, uint32_t height, uint8_t* pixels);
/* Frees the canvas's heap block (the pixels with it only when the canvas owns them). */
void canvas_free(Canvas* canvas);
size_t canvas_get_required_buffer_size(uint32_t width, uint32_t height);

uint32_t canvas_get_width(const Canvas* canvas);
uint32_t canvas_get_height(const Canvas* canvas);

/* The pixels, after checking both guard words (a changed guard stops the system). */
uint8_t* canvas_get_data(Canvas* canvas);

/* A picture sharing the canvas's pixels. */
Image canvas_to_image(Canvas* canvas);

/* Sets every pixel, ignoring the clip rectangle. */
void canvas_clear(Canvas* canvas, Color color);

/* Clip rectangle := the whole canvas. */
void canvas_reset_scissors(Canvas* canvas);

#ifdef __cplusplus
}

/* Blends grey level c at opacity a over pixel p: (255 - a) p + a c divided by 255, rounded. */
constexpr uint8_t canvas_blend(uint8_t p, uint8_t c, uint8_t a) {
    uint32_t t = uint32_t(255 - a) * p + uint32_t(a) * c + 128u;
    return uint8_t((t + (t >> 8)) >> 8);
}
#endif
