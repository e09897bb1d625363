/*
 * Allocates canvases, hands out their pixels and resets their clip rectangle. Both allocators
 * build the record at the start of one heap block, place the guard words behind it and open the
 * clip to the full size, so a canvas can be drawn on at once. Writes through `data` are not
 * checked as they happen; a damaged guard shows when canvas_get_data is next called.
 */
#include <gui/canvas/canvas.h>

#include <string.h>

#include <new>

#include <molt/core/check.h>
#include <molt/core/memmgr.h>

namespace {

// The guard words may sit at any byte address (the pixel count need not be a multiple of 4),
// so they are read and written byte-wise.
void write_guard(uint8_t* at) {
    const uint32_t value = CANVAS_CANARY_VALUE;
    memcpy(at, &value, sizeof(value));
}

bool guard_intact(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value == CANVAS_CANARY_VALUE;
}

}  // namespace

extern "C" {

// For 256 x 144 this is 36864 bytes of pixels plus the record and 8 bytes of guards. canvas_alloc
// lays out its block by the same sum, so the two must change together.
size_t canvas_get_required_buffer_size(uint32_t width, uint32_t height) {
    return size_t(width) * size_t(height) + sizeof(Canvas) + 2 * sizeof(uint32_t);
}

Canvas* canvas_alloc(uint32_t width, uint32_t height) {
    molt_check(width > 0 && height > 0);
    uint8_t* block = static_cast<uint8_t*>(molt_malloc(canvas_get_required_buffer_size(width, height)));
    // The record sits at offset 0, so the canvas pointer is also the block's address and
    // canvas_free can hand it straight to molt_free.
    Canvas* canvas = new (block) Canvas{};
    canvas->canary_pre = block + sizeof(Canvas);
    canvas->data = canvas->canary_pre + sizeof(uint32_t);
    canvas->canary_post = canvas->data + size_t(width) * height;
    canvas->width = width;
    canvas->height = height;
    canvas->allocated_by_malloc = true;
    write_guard(canvas->canary_pre);
    write_guard(canvas->canary_post);
    memset(canvas->data, 0xFF, size_t(width) * height);
    // Canvas{} leaves the clip rectangle all zero, which is empty and would reject every pixel.
    canvas_reset_scissors(canvas);
    return canvas;
}

Canvas* canvas_alloc_over(uint32_t width, uint32_t height, uint8_t* pixels) {
    molt_check(width > 0 && height > 0);
    molt_check(pixels != nullptr);
    uint8_t* block = static_cast<uint8_t*>(molt_malloc(sizeof(Canvas) + 2 * sizeof(uint32_t)));
    Canvas* canvas = new (block) Canvas{};
    canvas->canary_pre = block + sizeof(Canvas);
    canvas->data = pixels;
    canvas->canary_post = canvas->canary_pre + sizeof(uint32_t);
    canvas->width = width;
    canvas->height = height;
    canvas->allocated_by_malloc = false;
    write_guard(canvas->canary_pre);
    write_guard(canvas->canary_post);
    canvas_reset_scissors(canvas);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    molt_check(canvas != nullptr);
    molt_free(canvas);
}

uint32_t canvas_get_width(const Canvas* canvas) {
    molt_check(canvas != nullptr);
    return canvas->width;
}

uint32_t canvas_get_height(const Canvas* canvas) {
    molt_check(canvas != nullptr);
    return canvas->height;
}

uint8_t* canvas_get_data(Canvas* canvas) {
    molt_check(canvas != nullptr);
    if (!guard_intact(canvas->canary_pre)) molt_crash("Canvas pre-canary corrupted");
    if (!guard_intact(canvas->canary_post)) molt_crash("Canvas post-canary corrupted");
    return canvas->data;
}

Image canvas_to_image(Canvas* canvas) {
    molt_check(canvas != nullptr);
    // The guards are not checked here, and the picture holds the bare pointer, so it must not be
    // used after the pixels are freed.
    return Image{ImageFormatRawGray8, canvas->width, canvas->height, canvas->data};
}

void canvas_clear(Canvas* canvas, Color color) {
    molt_check(canvas != nullptr);
    memset(canvas->data, color, size_t(canvas->width) * canvas->height);
}

void canvas_reset_scissors(Canvas* canvas) {
    molt_check(canvas != nullptr);
    canvas->scissors_x0 = 0;
    canvas->scissors_y0 = 0;
    canvas->scissors_x1 = int32_t(canvas->width);
    canvas->scissors_y1 = int32_t(canvas->height);
}

}  // extern "C"
