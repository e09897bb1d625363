/*
 * Sets up pins, reads and writes them, and hands the shared bank interrupt on to one callback per
 * pin. Public functions that take a descriptor turn it into a checked pin number first and work on
 * the bare number from there. Set-up and changes to the callback table run in critical sections,
 * so their steps are not interleaved with other users of the same pin. The dispatcher must be
 * installed with molt_hal_gpio_interrupt_init before a registered callback can run.
 */
#include <molt_hal/gpio.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/irq.h>

#include <platform/rp2350/ram_func.h>

namespace {

// Shared with the bank interrupt; written only inside critical sections.
volatile GpioInterrupt gpio_interrupt[GPIO_PIN_COUNT];

// Null is checked before the pin is read, and the bound makes the result usable as an index into
// gpio_interrupt.
PLATFORM_RAM_FUNC uint32_t checked_pin(const GpioPin* gpio) {
    molt_check(gpio);
    molt_check(gpio->pin < GPIO_PIN_COUNT);
    return gpio->pin;
}

// Arming and disarming both get their mask here, from the same stored condition, so the bits
// switched off are those that were switched on. A value outside the enum crashes instead of
// yielding an empty mask.
uint32_t event_mask(GpioCondition condition) {
    switch (condition) {
    case GpioConditionRise:
        return GPIO_IRQ_EDGE_RISE;
    case GpioConditionFall:
        return GPIO_IRQ_EDGE_FALL;
    case GpioConditionRiseFall:
        return GPIO_IRQ_EDGE_RISE | GPIO_IRQ_EDGE_FALL;
    }
    molt_crash("Incorrect GpioCondition");
}

void set_speed(uint32_t pin, GpioSpeed speed) {
    switch (speed) {
    case GpioSpeedLow:
        gpio_set_slew_rate(pin, GPIO_SLEW_RATE_SLOW);
        return;
    case GpioSpeedFast:
        gpio_set_slew_rate(pin, GPIO_SLEW_RATE_FAST);
        return;
    }
    molt_crash("Incorrect GpioSpeed");
}

// The two flags are pull-up and pull-down, in that order.
void set_pull(uint32_t pin, GpioPull pull) {
    switch (pull) {
    case GpioPullNo:
        gpio_set_pulls(pin, false, false);
        return;
    case GpioPullUp:
        gpio_set_pulls(pin, true, false);
        return;
    case GpioPullDown:
        gpio_set_pulls(pin, false, true);
        return;
    }
    molt_crash("Incorrect GpioPull");
}

void set_mode(uint32_t pin, GpioMode mode) {
    switch (mode) {
    case GpioModeInput:
        gpio_set_dir(pin, GPIO_IN);
        gpio_set_input_hysteresis_enabled(pin, true);
        return;
    case GpioModeOutputPushPull:
        gpio_set_dir(pin, GPIO_OUT);
        gpio_set_input_hysteresis_enabled(pin, false);
        return;
    case GpioModeOutputOpenDrain:
        // The output enable drives the line: SIO direction 1 (inverted) releases it, 0 pulls it
        // low through the forced-low output. The input stays on, so reads see the bus.
        // Direction first, then the overrides: the line is never pulled low on the way (a
        // reset line written high before would otherwise see a reset pulse).
        gpio_set_input_hysteresis_enabled(pin, true);
        gpio_set_dir(pin, GPIO_OUT);
        gpio_set_oeover(pin, GPIO_OVERRIDE_INVERT);
        gpio_set_outover(pin, GPIO_OVERRIDE_LOW);
        return;
    case GpioModeAnalog:
        // This undoes the function and pull that molt_hal_gpio_init_ex applied just before, so in
        // analog mode its alt_fn and pull arguments have no lasting effect.
        gpio_set_function(pin, GPIO_FUNC_NULL);
        gpio_set_pulls(pin, false, false);
        gpio_set_input_enabled(pin, false);
        gpio_set_input_hysteresis_enabled(pin, false);
        return;
    }
    molt_crash("Incorrect GpioMode");
}

// The event bits are ignored, so a callback registered for both edges has to read the pin to tell
// them apart.
PLATFORM_RAM_FUNC void bank_callback(uint gpio, uint32_t) {
    if (gpio >= GPIO_PIN_COUNT) {
        return;
    }
    // The entry is volatile; one copy makes the test and the call use the same pointer.
    GpioExtiCallback callback = gpio_interrupt[gpio].callback;
    if (callback) {
        callback(gpio_interrupt[gpio].context);
    }
}

}  // namespace

extern "C" void molt_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull,
                                      GpioSpeed speed, GpioAltFn alt_fn) {
    const uint32_t pin = checked_pin(gpio);
    molt::CriticalSection critical;
    // The value is cast unchanged, so the GpioAltFn numbers must match the platform's function
    // numbers.
    gpio_set_function(pin, static_cast<gpio_function_t>(alt_fn));
    set_speed(pin, speed);
    set_pull(pin, pull);
    // Mode goes last because analog mode has to override the function and pull set above.
    set_mode(pin, mode);
}

extern "C" void molt_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull,
                                   GpioSpeed speed) {
    molt_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFn5Sio);
}

extern "C" void molt_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    molt_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

extern "C" PLATFORM_RAM_FUNC void molt_hal_gpio_write(const GpioPin* gpio, bool state) {
    gpio_put(checked_pin(gpio), state);
}

// Works through the direction bit, so the pin must have been set up as GpioModeOutputOpenDrain.
// There, true sets direction 1, which the inverted override turns into output off, and the line is
// released; false turns the output on and pulls the line low.
extern "C" PLATFORM_RAM_FUNC void molt_hal_gpio_write_open_drain(const GpioPin* gpio,
                                                                bool state) {
    gpio_set_dir(checked_pin(gpio), state);
}

extern "C" bool molt_hal_gpio_read(const GpioPin* gpio) { return gpio_get(checked_pin(gpio)); }

extern "C" void molt_hal_gpio_set_drive_strength(const GpioPin* gpio, GpioDriveStrength strength) {
    const uint32_t pin = checked_pin(gpio);
    // The cast below passes the number on as it is, so this bound is what keeps it in range.
    molt_check(strength <= GpioDriveStrengthVeryHigh);
    molt::CriticalSection critical;
    gpio_set_drive_strength(pin, static_cast<gpio_drive_strength>(strength));
}

extern "C" void molt_hal_gpio_interrupt_init(void) {
    // The dispatcher is in place before the line is enabled, so the first interrupt already finds
    // it.
    gpio_set_irq_callback(&bank_callback);
    irq_set_enabled(IO_IRQ_BANK0, true);
}

extern "C" void molt_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition condition,
                                               GpioExtiCallback callback, void* context) {
    const uint32_t pin = checked_pin(gpio);
    molt_check(callback);
    const uint32_t mask = event_mask(condition);
    molt::CriticalSection critical;
    // A pin has room for one callback; a second registration fails here until the first is
    // removed.
    molt_check(gpio_interrupt[pin].callback == nullptr);
    gpio_interrupt[pin].callback = callback;
    gpio_interrupt[pin].context = context;
    gpio_interrupt[pin].condition = condition;
    // Events are armed last, when the entry is complete.
    gpio_set_irq_enabled(pin, mask, true);
}

extern "C" void molt_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    const uint32_t pin = checked_pin(gpio);
    molt::CriticalSection critical;
    // Relies on the condition stored by molt_hal_gpio_add_int_callback, so a callback must have
    // been added first.
    gpio_set_irq_enabled(pin, event_mask(gpio_interrupt[pin].condition), true);
}

extern "C" void molt_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    const uint32_t pin = checked_pin(gpio);
    molt::CriticalSection critical;
    // Callback and context stay in the table, so enabling again needs no new registration.
    gpio_set_irq_enabled(pin, event_mask(gpio_interrupt[pin].condition), false);
}

extern "C" void molt_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    const uint32_t pin = checked_pin(gpio);
    molt::CriticalSection critical;
    // Events are switched off while the stored condition is still at hand; clearing the callback
    // then frees the pin for a new registration.
    gpio_set_irq_enabled(pin, event_mask(gpio_interrupt[pin].condition), false);
    gpio_interrupt[pin].callback = nullptr;
    gpio_interrupt[pin].context = nullptr;
}
