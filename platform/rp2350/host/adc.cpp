// ADC calls over the simulated converter.
#include "host.h"

#include <platform/rp2350/adc.h>
#include <platform/rp2350/gpio.h>

using namespace platform_host;

// Keeps the converter's enable flag and selected input in the simulated chip. Initialising enables
// it and goes back to input 0, and a read spends 2 us before converting whichever input is
// selected. A read before initialising halts the simulation.
extern "C" void adc_init(void) {
    enter();
    chip().adc.enabled = true;
    chip().adc.selected = 0;
}
extern "C" void adc_gpio_init(uint gpio) {
    enter();
    if (gpio < ADC_BASE_PIN || gpio >= ADC_BASE_PIN + NUM_ADC_CHANNELS) {
        fail("adc: not an ADC pin");
    }
    gpio_set_function(gpio, GPIO_FUNC_NULL);
    gpio_disable_pulls(gpio);
    gpio_set_input_enabled(gpio, false);
}
extern "C" void adc_select_input(uint input) {
    enter();
    // The limit itself is accepted: the input after the last ADC pin is the temperature sensor.
    if (input > NUM_ADC_CHANNELS) {
        fail("adc: input out of range");
    }
    chip().adc.selected = input;
}
extern "C" uint adc_get_selected_input(void) { return chip().adc.selected; }
extern "C" void adc_set_temp_sensor_enabled(bool enable) { (void)enable; }
extern "C" uint16_t adc_read(void) {
    enter();
    if (!chip().adc.enabled) {
        fail("adc: not initialised");
    }
    simcore::busy_wait_us(2);  // 96 cycles of the 48 MHz ADC clock
    return chip().adc.convert(chip().adc.selected);
}
