// Entry points of the firmware image.
#pragma once

#include <molt/core/log.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry after the platform's start-up code (the reset handler's `main`). Never returns. */
void molt_firmware_main(void);
void quarlo_init(void);
/* The level the log starts with (Info unless a build or the simulator sets another before
 * molt_firmware_main runs). */
void molt_firmware_set_log_level(MoltLogLevel level);
void quarlo_init_services(void);

#ifdef __cplusplus
}
#endif
