/*
 * Holds the board's pin map as constant descriptors, along with the table of input keys. Other
 * code passes the descriptors by address to the GPIO functions, which check the number inside. Two
 * descriptors are placed in RAM so that they stay readable while the flash is being programmed.
 */
#include <molt_hal/resources.h>
#include <platform/rp2350/ram_func.h>

extern "C" {

// A const object at this level is private to its source file in C++ unless declared extern
// beforehand, so a new pin also needs a declaration in the header.
const GpioPin gpio_nboot_disable = {1};
// This pin and the next carry the CPU bus, which i2c.cpp runs on I2C1.
const GpioPin gpio_cpu_i3c0_sda = {2};
const GpioPin gpio_cpu_i3c0_scl = {3};
const GpioPin gpio_cpu_adc_in1_boot = {4};
const GpioPin gpio_display_te = {5};
const GpioPin gpio_display_backlight_pwm = {6};
const GpioPin gpio_haptic_en = {7};
const GpioPin gpio_haptic_pwm = {8};
const GpioPin gpio_touchpad_rdy = {9};
const GpioPin gpio_display_reset = {12};
const GpioPin gpio_clock_out = {13};
const GpioPin gpio_display_d2 = {14};
const GpioPin gpio_display_d1 = {15};
const GpioPin gpio_display_d0 = {16};
const GpioPin gpio_display_cs = {17};
const GpioPin gpio_display_scl = {18};
const GpioPin gpio_display_sda = {19};
const GpioPin gpio_i2c_control_sda = {20};
const GpioPin gpio_i2c_control_scl = {21};
const GpioPin gpio_i2c_main_sda = {22};
const GpioPin gpio_i2c_main_scl = {23};
const GpioPin gpio_display_vci_en = {24};
const GpioPin gpio_cpu_spi_cs = {25};
const GpioPin gpio_cpu_spi_sck = {26};
const GpioPin gpio_cpu_spi_mosi = {28};
const GpioPin gpio_status_led_line1 = {29};
const GpioPin gpio_status_led_line2 = {30};
const GpioPin gpio_status_led_line3 = {31};
const GpioPin gpio_uart0_tx = {32};
const GpioPin gpio_uart0_rx = {33};
// Driven by the host link's interrupt path (the interrupt line), also during a page program.
PLATFORM_RAM_DATA const GpioPin gpio_cpu_int = {35};
const GpioPin gpio_uart1_tx = {36};
const GpioPin gpio_uart1_rx = {37};
const GpioPin gpio_main_board_reset = {38};
const GpioPin gpio_main_expander_int = {39};
PLATFORM_RAM_DATA const GpioPin gpio_m40 = {40};
// Pin 41 has two names: setting up either one changes the other, and both share one interrupt
// callback slot.
const GpioPin gpio_m41 = {41};
const GpioPin gpio_debug_tx = {41};
const GpioPin gpio_audio_hp_detect = {42};
const GpioPin gpio_expander_reset = {43};
const GpioPin gpio_expander_int = {46};
const GpioPin gpio_audio_key = {47};

// In the input service's scan order; each key is its bit on the control expander's port.
const InputPin input_pins[] = {
    {2, true, "Key1"},     {1, true, "Key2"},    {4, true, "Power"},  {8, true, "Key4"},
    {16, true, "Key5"},    {64, true, "Back"},   {2048, true, "Up"},  {128, true, "Down"},
    {256, true, "Right"},  {1024, true, "Left"}, {512, true, "OK"},   {4096, true, "PTT"},
    {32, true, "Sw"},
};
// Follows the table, currently 13 keys with one bit each, from 1 to 4096.
const size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);

}  // extern "C"
