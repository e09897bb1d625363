// The CPU application: powers the application processor up (normally, or in its "maskrom" boot
// mode), shows the frames it sends over the display link, and offers the popup "Quarlo OS" with
// Stop and Reboot.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CPU_APP_QUEUE_SIZE 64u
/* Frames dropped after a reboot before the application processor's picture is shown. */
#define CPU_APP_REBOOT_SKIP_FRAMES 2u
/* How long the maskrom strap is held after the power-up. */
#define CPU_APP_MASKROM_HOLD_MS 1000u

/* The application body: "start", "maskrom", or anything else (logged, nothing started). */
int32_t cpu_app(void* args);

#ifdef __cplusplus
}
#endif
