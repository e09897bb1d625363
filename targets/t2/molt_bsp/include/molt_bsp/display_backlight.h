// The display backlight: a PWM on gpio_display_backlight_pwm (8 bits, 40 kHz). Brightness 0
// releases the PWM, so the pin is not driven by it at all.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void molt_bsp_display_backlight_init(void);
void molt_bsp_display_backlight_set_brightness(uint8_t brightness);

#ifdef __cplusplus
}
#endif
