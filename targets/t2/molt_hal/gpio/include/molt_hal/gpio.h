// Pins of the RP2350's user bank (GPIO 0..47): configuration, level and edge callbacks.
//
// Configuration and the edge-callback table change only inside a critical section, so any thread
// may call these and the bank interrupt never sees a half-written slot. Edge callbacks run in
// interrupt context: they may only signal threads (flags, semaphores, queues).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GPIO_PIN_COUNT 48u

typedef struct {
    uint32_t pin; /* 0..47 */
} GpioPin;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAnalog = 3,
} GpioMode;

typedef enum : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedFast = 1,
} GpioSpeed;

typedef enum : uint8_t {
    GpioAltFn0Hstx = 0,
    GpioAltFn1Spi = 1,
    GpioAltFn2Uart = 2,
    GpioAltFn3I2c = 3,
    GpioAltFn4Pwm = 4,
    GpioAltFn5Sio = 5,
    GpioAltFn6Pio0 = 6,
    GpioAltFn7Pio1 = 7,
    GpioAltFn8Pio2 = 8,
    GpioAltFn9Gpck = 9,
    GpioAltFn10Usb = 10,
    GpioAltFn11UartAux = 11,
    GpioAltFnUnused = 31,
} GpioAltFn;

typedef enum : uint8_t {
    GpioDriveStrengthLow = 0,      /* 2 mA */
    GpioDriveStrengthMedium = 1,   /* 4 mA */
    GpioDriveStrengthHigh = 2,     /* 8 mA */
    GpioDriveStrengthVeryHigh = 3, /* 12 mA */
} GpioDriveStrength;

typedef enum : uint8_t {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
} GpioCondition;

typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
    GpioCondition condition;
} GpioInterrupt;

/* Bad mode, pull or speed values crash with "Incorrect GpioMode", "Incorrect GpioPull" or
 * "Incorrect GpioSpeed"; a pin outside 0..47 is a failed check. */
void molt_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
void molt_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
void molt_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
/* The SIO output value. */
void molt_hal_gpio_write(const GpioPin* gpio, bool state);
/* For an open-drain pin: true releases the line, false pulls it low. */
void molt_hal_gpio_write_open_drain(const GpioPin* gpio, bool state);
/* The level on the line (for an open-drain pin: the bus level, not the latch). */
bool molt_hal_gpio_read(const GpioPin* gpio);
void molt_hal_gpio_set_drive_strength(const GpioPin* gpio, GpioDriveStrength strength);

/* Installs the bank callback and enables IO_IRQ_BANK0; once at start-up. */
void molt_hal_gpio_interrupt_init(void);
/* A pin above 47, a null callback or a pin that already has a callback is a failed check. */
void molt_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition condition,
                                    GpioExtiCallback callback, void* context);
/* Edge detection on or off; the callback and its condition stay. */
void molt_hal_gpio_enable_int_callback(const GpioPin* gpio);
void molt_hal_gpio_disable_int_callback(const GpioPin* gpio);
/* Disables the edge detection and forgets callback and context. */
void molt_hal_gpio_remove_int_callback(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
