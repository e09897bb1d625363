// A grey-level picture: the image assets, the canvas seen as a picture, frames from outside.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    ImageFormatRawGray8 = 0,  // one byte per pixel, 0 black to 255 white, rows without gaps
} ImageFormat;

typedef struct {
    ImageFormat format;
    uint32_t width;
    uint32_t height;
    const uint8_t* data;
} Image;

#ifdef __cplusplus
}
#endif
