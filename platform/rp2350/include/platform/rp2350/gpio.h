// The user GPIO bank: function select, pads, SIO output and direction, overrides and edge or
// level interrupts with one bank callback.
#pragma once

#include <platform/rp2350/types.h>

#define NUM_BANK0_GPIOS 48

typedef enum gpio_function {
    GPIO_FUNC_HSTX = 0, GPIO_FUNC_SPI = 1, GPIO_FUNC_UART = 2, GPIO_FUNC_I2C = 3,
    GPIO_FUNC_PWM = 4, GPIO_FUNC_SIO = 5, GPIO_FUNC_PIO0 = 6, GPIO_FUNC_PIO1 = 7,
    GPIO_FUNC_PIO2 = 8, GPIO_FUNC_GPCK = 9, GPIO_FUNC_USB = 10, GPIO_FUNC_UART_AUX = 11,
    GPIO_FUNC_NULL = 0x1f,
} gpio_function_t;

enum gpio_irq_level {
    GPIO_IRQ_LEVEL_LOW = 0x1u,
    GPIO_IRQ_LEVEL_HIGH = 0x2u,
    GPIO_IRQ_EDGE_FALL = 0x4u,
    GPIO_IRQ_EDGE_RISE = 0x8u,
};

enum gpio_override {
    GPIO_OVERRIDE_NORMAL = 0,
    GPIO_OVERRIDE_INVERT = 1,
    GPIO_OVERRIDE_LOW = 2,
    GPIO_OVERRIDE_HIGH = 3,
};

enum gpio_slew_rate { GPIO_SLEW_RATE_SLOW = 0, GPIO_SLEW_RATE_FAST = 1 };

enum gpio_drive_strength {
    GPIO_DRIVE_STRENGTH_2MA = 0,
    GPIO_DRIVE_STRENGTH_4MA = 1,
    GPIO_DRIVE_STRENGTH_8MA = 2,
    GPIO_DRIVE_STRENGTH_12MA = 3,
};

#define GPIO_OUT 1
#define GPIO_IN 0

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*gpio_irq_callback_t)(uint gpio, uint32_t event_mask);

// A pin number outside 0..47 is misuse (panic) in every call.
void gpio_init(uint gpio);  // SIO function, input, output latch 0
void gpio_deinit(uint gpio);
// Selects the function; also turns the input buffer on and clears output disable and isolation.
void gpio_set_function(uint gpio, gpio_function_t fn);
gpio_function_t gpio_get_function(uint gpio);
void gpio_set_pulls(uint gpio, bool up, bool down);
void gpio_pull_up(uint gpio);
void gpio_pull_down(uint gpio);
void gpio_disable_pulls(uint gpio);
bool gpio_is_pulled_up(uint gpio);
bool gpio_is_pulled_down(uint gpio);
void gpio_set_slew_rate(uint gpio, enum gpio_slew_rate slew);
enum gpio_slew_rate gpio_get_slew_rate(uint gpio);
void gpio_set_drive_strength(uint gpio, enum gpio_drive_strength drive);
enum gpio_drive_strength gpio_get_drive_strength(uint gpio);
void gpio_set_input_enabled(uint gpio, bool enabled);
void gpio_set_input_hysteresis_enabled(uint gpio, bool enabled);
bool gpio_is_input_hysteresis_enabled(uint gpio);
void gpio_set_outover(uint gpio, uint value);
void gpio_set_oeover(uint gpio, uint value);
void gpio_set_inover(uint gpio, uint value);
void gpio_set_irqover(uint gpio, uint value);

// SIO.
void gpio_put(uint gpio, bool value);
void gpio_set_dir(uint gpio, bool out);
bool gpio_get_dir(uint gpio);
bool gpio_get_out_level(uint gpio);
// The pin's input level (what the line carries, when the input buffer is on).
bool gpio_get(uint gpio);
uint64_t gpio_get_all64(void);

// Interrupts of the bank (IO_IRQ_BANK0). The bank handler calls the callback for each pin
// with enabled events pending and acknowledges its edges.
void gpio_set_irq_enabled(uint gpio, uint32_t event_mask, bool enabled);
void gpio_set_irq_callback(gpio_irq_callback_t callback);
void gpio_set_irq_enabled_with_callback(uint gpio, uint32_t event_mask, bool enabled,
                                        gpio_irq_callback_t callback);
void gpio_acknowledge_irq(uint gpio, uint32_t event_mask);
uint32_t gpio_get_irq_event_mask(uint gpio);

#ifdef __cplusplus
}
#endif
