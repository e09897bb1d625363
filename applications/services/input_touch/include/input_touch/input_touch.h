// Touch input: "InputTouchSrv" runs the IQS7211E trackpad controller and turns its finger data
// into Start, Move and End events of one finger on the record "input_touch_events".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT_TOUCH_EVENTS "input_touch_events"
#define RECORD_INPUT_TOUCH "input_touch"

typedef enum : uint8_t {
    InputTouchTypeMove = 0,
    InputTouchTypeStart = 1,
    InputTouchTypeEnd = 2,
    InputTouchTypeMAX = 3,
} InputTouchType;

/* The message of "input_touch_events", passed by value. */
typedef struct {
    int32_t x;
    int32_t y;
    int32_t pressure;
    InputTouchType type;
} InputTouchEvent;

typedef enum : uint32_t {
    InputTouchDeviceIqs7211e = 1,
} InputTouchDevice;

typedef struct InputTouch InputTouch;

/* The service "InputTouchSrv". Never returns. */
int32_t input_touch_srv(void* context);
/* Whether the IQS7211E started; `device` (may be none) receives the InputTouchDevice bits. Logs
 * "Input touch device not initialized" when it did not. */
bool input_touch_is_device_initialized(InputTouch* touch, uint32_t* device);
/* "Move", "Start", "End", "Unknown" for anything else. */
const char* input_touch_get_type_name(InputTouchType type);

#ifdef __cplusplus
}
#endif
