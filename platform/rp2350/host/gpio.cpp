// GPIO bank calls over the simulated bank.
#include "host.h"

#include <platform/rp2350/gpio.h>
#include <platform/rp2350/irq.h>

using namespace platform_host;

namespace {

// Serves GPIO calls from the simulated chip's bank: a pin number is checked, then the pin's
// function, pad, override or interrupt state is read or changed there. Pad changes go through
// with_pad and override changes through set_override, because the bank takes those settings as
// whole groups. Interrupt events travel through bank_handler to one callback shared by the pins,
// and gpio_set_irq_callback has to install that handler before an event can reach the callback.
sim::GpioBank& bank() { return chip().gpio; }

void check(uint gpio) {
    if (gpio >= NUM_BANK0_GPIOS) {
        fail("gpio: pin out of range");
    }
}

gpio_irq_callback_t g_callback = nullptr;

// Scans the pins from 0 upwards, so with several pins pending the callback runs for the lowest pin
// first.
void bank_handler() {
    sim::GpioBank& b = bank();
    for (uint pin = 0; pin < NUM_BANK0_GPIOS; pin++) {
        // Status also holds events nobody asked for; with status 0x9 and enable 0x8 just 0x8 is
        // handled.
        const uint32_t events = b.irq_status(pin) & b.irq_enabled(pin);
        if (events) {
            // Acknowledged before the callback runs, so an edge that arrives during the callback
            // is not wiped out afterwards.
            b.irq_acknowledge(pin, events);
            if (g_callback) {
                g_callback(pin, events);
            }
        }
    }
}

// Reads the pad, lets the caller change some fields and writes the whole pad back. The switch
// point comes before the read, so a pad change made by another task there is picked up and not
// overwritten.
template <typename F>
void with_pad(uint gpio, F&& change) {
    enter();
    check(gpio);
    sim::PadState pad = bank().pad(gpio);
    change(pad);
    bank().set_pad(gpio, pad);
}

// Replaces one of a pin's four overrides; which is 0 for output, 1 for output enable, 2 for input
// and 3 for interrupt. It is not range checked, so callers must pass one of these.
void set_override(uint gpio, int which, uint value) {
    enter();
    check(gpio);
    const sim::PinState& s = bank().pin(gpio);
    sim::Override o[4] = {s.outover, s.oeover, s.inover, s.irqover};
    // An override has two bits, so a value of 5 is stored as 1.
    o[which] = static_cast<sim::Override>(value & 3);
    bank().set_overrides(gpio, o[0], o[1], o[2], o[3]);
}

}  // namespace

// Level and direction are cleared before SIO is selected, so the pin does not start out driving an
// old level.
extern "C" void gpio_init(uint gpio) {
    enter();
    check(gpio);
    bank().set_sio(gpio, false, false);
    bank().set_function(gpio, GPIO_FUNC_SIO);
}

extern "C" void gpio_deinit(uint gpio) {
    enter();
    check(gpio);
    bank().set_function(gpio, GPIO_FUNC_NULL);
}

extern "C" void gpio_set_function(uint gpio, gpio_function_t fn) {
    enter();
    check(gpio);
    bank().set_function(gpio, static_cast<uint8_t>(fn));
}

extern "C" gpio_function_t gpio_get_function(uint gpio) {
    check(gpio);
    return static_cast<gpio_function_t>(bank().pin(gpio).function);
}

// Both flags are written together, so turning one pull on through gpio_pull_up or gpio_pull_down
// turns the other off.
extern "C" void gpio_set_pulls(uint gpio, bool up, bool down) {
    with_pad(gpio, [&](sim::PadState& p) {
        p.pull_up = up;
        p.pull_down = down;
    });
}
extern "C" void gpio_pull_up(uint gpio) { gpio_set_pulls(gpio, true, false); }
extern "C" void gpio_pull_down(uint gpio) { gpio_set_pulls(gpio, false, true); }
extern "C" void gpio_disable_pulls(uint gpio) { gpio_set_pulls(gpio, false, false); }
extern "C" bool gpio_is_pulled_up(uint gpio) {
    check(gpio);
    return bank().pad(gpio).pull_up;
}
extern "C" bool gpio_is_pulled_down(uint gpio) {
    check(gpio);
    return bank().pad(gpio).pull_down;
}

extern "C" void gpio_set_slew_rate(uint gpio, enum gpio_slew_rate slew) {
    with_pad(gpio, [&](sim::PadState& p) { p.slew_fast = slew == GPIO_SLEW_RATE_FAST; });
}
extern "C" enum gpio_slew_rate gpio_get_slew_rate(uint gpio) {
    check(gpio);
    return bank().pad(gpio).slew_fast ? GPIO_SLEW_RATE_FAST : GPIO_SLEW_RATE_SLOW;
}

extern "C" void gpio_set_drive_strength(uint gpio, enum gpio_drive_strength drive) {
    with_pad(gpio, [&](sim::PadState& p) { p.drive = static_cast<uint8_t>(drive & 3); });
}
extern "C" enum gpio_drive_strength gpio_get_drive_strength(uint gpio) {
    check(gpio);
    return static_cast<enum gpio_drive_strength>(bank().pad(gpio).drive);
}

extern "C" void gpio_set_input_enabled(uint gpio, bool enabled) {
    with_pad(gpio, [&](sim::PadState& p) { p.input_enable = enabled; });
}
extern "C" void gpio_set_input_hysteresis_enabled(uint gpio, bool enabled) {
    with_pad(gpio, [&](sim::PadState& p) { p.schmitt = enabled; });
}
extern "C" bool gpio_is_input_hysteresis_enabled(uint gpio) {
    check(gpio);
    return bank().pad(gpio).schmitt;
}

extern "C" void gpio_set_outover(uint gpio, uint value) { set_override(gpio, 0, value); }
extern "C" void gpio_set_oeover(uint gpio, uint value) { set_override(gpio, 1, value); }
extern "C" void gpio_set_inover(uint gpio, uint value) { set_override(gpio, 2, value); }
extern "C" void gpio_set_irqover(uint gpio, uint value) { set_override(gpio, 3, value); }

extern "C" void gpio_put(uint gpio, bool value) {
    enter();
    check(gpio);
    // set_sio takes level and direction together, so the current direction is passed back
    // unchanged; gpio_set_dir does the same with the level.
    bank().set_sio(gpio, value, bank().pin(gpio).sio_oe);
}

extern "C" void gpio_set_dir(uint gpio, bool out) {
    enter();
    check(gpio);
    bank().set_sio(gpio, bank().pin(gpio).sio_out, out);
}

extern "C" bool gpio_get_dir(uint gpio) {
    check(gpio);
    return bank().pin(gpio).sio_oe;
}

extern "C" bool gpio_get_out_level(uint gpio) {
    check(gpio);
    return bank().pin(gpio).sio_out;
}

extern "C" bool gpio_get(uint gpio) {
    enter();
    check(gpio);
    return bank().input(gpio);
}

extern "C" uint64_t gpio_get_all64(void) {
    enter();
    uint64_t v = 0;
    for (uint p = 0; p < NUM_BANK0_GPIOS; p++) {
        // Widened before the shift so that pins above 31 keep their bit: pins 0 and 33 high give
        // 0x200000001.
        v |= uint64_t{bank().input(p)} << p;
    }
    return v;
}

extern "C" void gpio_set_irq_enabled(uint gpio, uint32_t event_mask, bool enabled) {
    enter();
    check(gpio);
    // Stale edges are forgotten before detection starts, as the SDK does.
    if (enabled) {
        bank().irq_acknowledge(gpio, event_mask);
    }
    bank().irq_set_enable(gpio, event_mask, enabled);
}

extern "C" void gpio_set_irq_callback(gpio_irq_callback_t callback) {
    enter();
    g_callback = callback;
    const irq_handler_t current = simcore::irq_get_handler(IO_IRQ_BANK0);
    // No handler or our own is accepted, so the callback can be replaced by calling this again.
    if (current && current != bank_handler) {
        fail("gpio: IO_IRQ_BANK0 already has another handler");
    }
    simcore::irq_set_handler(IO_IRQ_BANK0, bank_handler);
}

extern "C" void gpio_set_irq_enabled_with_callback(uint gpio, uint32_t event_mask, bool enabled,
                                                   gpio_irq_callback_t callback) {
    gpio_set_irq_enabled(gpio, event_mask, enabled);
    gpio_set_irq_callback(callback);
    // The interrupt line is enabled last, once handler and callback are in place. Disabling events
    // leaves the line on, since other pins share it.
    if (enabled) {
        irq_set_enabled(IO_IRQ_BANK0, true);
    }
}

extern "C" void gpio_acknowledge_irq(uint gpio, uint32_t event_mask) {
    check(gpio);
    bank().irq_acknowledge(gpio, event_mask);
}

extern "C" uint32_t gpio_get_irq_event_mask(uint gpio) {
    check(gpio);
    return bank().irq_status(gpio) & bank().irq_enabled(gpio);
}
