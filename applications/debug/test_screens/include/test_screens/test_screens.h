// The debug and test applications of the table: each a small screen naming itself, which leaves
// on the exit signal (sent by the desktop, or by its own Back key).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t keypad_test_app(void* args);
int32_t touchpad_test_app(void* args);
int32_t touchpad_test_v2_app(void* args);
int32_t haptic_test_app(void* args);
int32_t font_test_app(void* args);
int32_t display_test_app(void* args);

#ifdef __cplusplus
}
#endif
