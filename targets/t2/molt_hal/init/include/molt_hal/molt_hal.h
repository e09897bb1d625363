// The hardware abstraction layer's start-up, and every part of the layer in one include.
#pragma once

#include <molt_hal/adc.h>
#include <molt_hal/clock.h>
#include <molt_hal/cpu.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <molt_hal/interrupt.h>
#include <molt_hal/log.h>
#include <molt_hal/os.h>
#include <molt_hal/power.h>
#include <molt_hal/pwm.h>
#include <molt_hal/resources.h>
#include <molt_hal/serial.h>
#include <molt_hal/serial_control.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: processor early set-up, settings store, OS support, then the control,
 * main and CPU I2C buses. */
void molt_hal_init_early(void);
/* On the Init thread: GPIO interrupt dispatch, ADC, OTP. */
void molt_hal_init(void);

#ifdef __cplusplus
}
#endif
