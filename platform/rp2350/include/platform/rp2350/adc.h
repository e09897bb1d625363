// The ADC: channels 0-7 on GPIO 40-47, channel 8 the temperature sensor; 12-bit results.
#pragma once

#include <platform/rp2350/types.h>

#define ADC_BASE_PIN 40
#define NUM_ADC_CHANNELS 8

#ifdef __cplusplus
extern "C" {
#endif

void adc_init(void);
// Prepares a pin for analogue use: function none, pulls off, input buffer off.
void adc_gpio_init(uint gpio);
void adc_select_input(uint input);  // above 8: panic
uint adc_get_selected_input(void);
void adc_set_temp_sensor_enabled(bool enable);
// One conversion of the selected input (waits about 2 microseconds).
uint16_t adc_read(void);

#ifdef __cplusplus
}
#endif
