// The ADC on GPIO 40..47 (channel = pin - 40), 12-bit results.
#pragma once

#include <stdint.h>

#include <molt_hal/gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define molt_hal_adc_conversion_factor (3.3f / 4096.0f)

/* Once, at start-up (a second call is a failed check). */
void molt_hal_adc_init(void);
/* The pin must be 40..47 and the ADC initialised. */
void molt_hal_adc_gpio_init(const GpioPin* gpio);
/* One conversion; the pin must be 40..47 and initialised with molt_hal_adc_gpio_init. */
uint16_t molt_hal_adc_read(const GpioPin* gpio);
float molt_hal_adc_read_voltage(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
