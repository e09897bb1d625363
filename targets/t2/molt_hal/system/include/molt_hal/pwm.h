// PWM outputs: one per pin, a counter of 2^bits steps at the asked frequency.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt_hal/gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const GpioPin* gpio;
    uint32_t slice_num;
    uint32_t channel_num;
    uint32_t top; /* 2^bits */
    bool invert;
} MoltHalPwm;

/* A pin above 47, `bits` outside 1..15, a frequency of 0, or a frequency that needs a clock
 * divider outside 1..255 are failed checks (each would give a wrong output). */
MoltHalPwm* molt_hal_pwm_init(const GpioPin* gpio, uint8_t bits, uint32_t freq_hz, bool invert);
/* `value` above top is clamped to top (always high, or always low when inverted). */
void molt_hal_pwm_set_duty_cycle(MoltHalPwm* pwm, uint32_t value);
void molt_hal_pwm_deinit(MoltHalPwm* pwm);
/* The integer divider molt_hal_pwm_init would use, or 0 when the parameters are refused. */
uint32_t molt_hal_pwm_divider(uint32_t clk_sys_hz, uint8_t bits, uint32_t freq_hz);

#ifdef __cplusplus
}
#endif
