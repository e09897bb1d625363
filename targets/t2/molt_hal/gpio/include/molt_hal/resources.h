// The board's pin assignment and key table.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <molt_hal/gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each constant holds just a pin number, and the functions in gpio.h take a pointer to it, as in
// molt_hal_gpio_read(&gpio_cpu_int).
extern const GpioPin gpio_nboot_disable;
extern const GpioPin gpio_cpu_i3c0_sda;
extern const GpioPin gpio_cpu_i3c0_scl;
extern const GpioPin gpio_cpu_adc_in1_boot;
extern const GpioPin gpio_display_te;
extern const GpioPin gpio_display_backlight_pwm;
extern const GpioPin gpio_haptic_en;
extern const GpioPin gpio_haptic_pwm;
extern const GpioPin gpio_touchpad_rdy;
extern const GpioPin gpio_display_reset;
extern const GpioPin gpio_display_d2;
extern const GpioPin gpio_display_d1;
extern const GpioPin gpio_display_d0;
extern const GpioPin gpio_display_cs;
extern const GpioPin gpio_display_scl;
extern const GpioPin gpio_display_sda;
extern const GpioPin gpio_i2c_control_sda;
extern const GpioPin gpio_i2c_control_scl;
extern const GpioPin gpio_i2c_main_sda;
extern const GpioPin gpio_i2c_main_scl;
extern const GpioPin gpio_display_vci_en;
extern const GpioPin gpio_cpu_spi_cs;
extern const GpioPin gpio_cpu_spi_sck;
extern const GpioPin gpio_cpu_spi_mosi;
extern const GpioPin gpio_status_led_line1;
extern const GpioPin gpio_status_led_line2;
extern const GpioPin gpio_status_led_line3;
extern const GpioPin gpio_uart0_tx;
extern const GpioPin gpio_uart0_rx;
extern const GpioPin gpio_cpu_int;
extern const GpioPin gpio_uart1_tx;
extern const GpioPin gpio_uart1_rx;
extern const GpioPin gpio_main_board_reset;
extern const GpioPin gpio_main_expander_int;
extern const GpioPin gpio_m40;
extern const GpioPin gpio_m41;
// Configuring the pin under one name changes it under the other, and since a pin takes a single
// edge callback, the two names cannot each have one.
extern const GpioPin gpio_debug_tx; /* the same pin as gpio_m41 */
extern const GpioPin gpio_audio_hp_detect;
extern const GpioPin gpio_expander_reset;
extern const GpioPin gpio_expander_int;
extern const GpioPin gpio_audio_key;
/* Clock output pin (molt_hal_clock_out_to_gpio13). */
extern const GpioPin gpio_clock_out;

/* One key of the keypad: `key` is the key's InputKey value (its bit on the control expander's
 * input port), `inverted` tells an active-low line. */
typedef struct {
    uint16_t key;
    // For a line with this set, a 0 read from the port means pressed and a 1 means released, so
    // the level must be flipped before use.
    bool inverted;
    const char* name;
} InputPin;

// The bound is not visible here, so sizeof cannot give the length; loops must run to
// input_pins_count.
extern const InputPin input_pins[];
// Must equal the number of entries in input_pins, as a larger value would send loops past its end.
extern const size_t input_pins_count; /* 13 */

#ifdef __cplusplus
}
#endif
