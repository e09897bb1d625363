// PWM: twelve slices of two channels (pins 0-31 on slices 0-7, pins 32-47 on slices 8-11).
#pragma once

#include <platform/rp2350/types.h>

enum { PWM_CHAN_A = 0, PWM_CHAN_B = 1 };
#define NUM_PWM_SLICES 12

#ifdef __cplusplus
extern "C" {
#endif

uint pwm_gpio_to_slice_num(uint gpio);
uint pwm_gpio_to_channel(uint gpio);
// Integer divider 1..255 (0 means 256) and a 4-bit fraction.
void pwm_set_clkdiv_int_frac4(uint slice_num, uint8_t integer, uint8_t fract);
void pwm_set_wrap(uint slice_num, uint16_t wrap);
void pwm_set_chan_level(uint slice_num, uint chan, uint16_t level);
void pwm_set_gpio_level(uint gpio, uint16_t level);
void pwm_set_output_polarity(uint slice_num, bool a, bool b);
void pwm_set_phase_correct(uint slice_num, bool phase_correct);
void pwm_set_enabled(uint slice_num, bool enabled);

#ifdef __cplusplus
}
#endif
