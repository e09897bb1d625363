// Entry points of the firmware image.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The entry after the platform's start-up code (the reset handler's `main`). Never returns. */
void molt_firmware_main(void);
void quarlo_init(void);
void quarlo_init_services(void);

#ifdef __cplusplus
}
#endif
