// The self check: asks every peripheral service whether its chips answered at start-up and shows
// a status screen. At boot (argument "autorun") it registers with the desktop as "self_check",
// checks without text and shows the screen only when something is missing.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The application body: "autorun", or anything else (none) for the screen at once. */
int32_t self_check_app(void* args);

/* Asks the expanders and the haptic, power, touch, PD and USB mux services, in this order. True
 * only if every device answered. With `status`, fills it with the status text. */
bool self_check_process(MoltString* status);

#ifdef __cplusplus
}
#endif
