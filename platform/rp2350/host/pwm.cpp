// PWM slice calls over the simulated slices.
#include "host.h"

#include <platform/rp2350/clocks.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/pwm.h>

using namespace platform_host;

namespace {
// Applies PWM settings to the simulated slices, with slice() rejecting numbers out of range.
// Setters for wrap, level, polarity and enable store their value first and then call update_pins,
// so the pins are worked out from the new state. GPIO-based calls first map the pin to its slice
// and channel.
sim::PwmSlice& slice(uint n) {
    if (n >= NUM_PWM_SLICES) {
        fail("pwm: slice out of range");
    }
    return chip().pwm.slice(n);
}
}  // namespace

extern "C" uint pwm_gpio_to_slice_num(uint gpio) {
    if (gpio >= NUM_BANK0_GPIOS) {
        fail("pwm: pin out of range");
    }
    return sim::Pwm::slice_of_pin(gpio);
}
extern "C" uint pwm_gpio_to_channel(uint gpio) {
    if (gpio >= NUM_BANK0_GPIOS) {
        fail("pwm: pin out of range");
    }
    return sim::Pwm::channel_of_pin(gpio);
}
extern "C" void pwm_set_clkdiv_int_frac4(uint slice_num, uint8_t integer, uint8_t fract) {
    enter();
    sim::PwmSlice& s = slice(slice_num);
    s.div_int = integer;
    // The fraction counts sixteenths, so only four bits are kept: 8 adds one half to the divider.
    s.div_frac = fract & 15;
    // Refreshes the clock rate shared by the slices along with the divider that depends on it.
    chip().pwm.clk_sys_hz = clock_get_hz(clk_sys);
}
extern "C" void pwm_set_wrap(uint slice_num, uint16_t wrap) {
    enter();
    slice(slice_num).top = wrap;
    chip().pwm.update_pins(slice_num);
}
// Any chan value other than PWM_CHAN_B sets the level of channel A.
extern "C" void pwm_set_chan_level(uint slice_num, uint chan, uint16_t level) {
    enter();
    sim::PwmSlice& s = slice(slice_num);
    (chan == PWM_CHAN_B ? s.level_b : s.level_a) = level;
    chip().pwm.update_pins(slice_num);
}
extern "C" void pwm_set_gpio_level(uint gpio, uint16_t level) {
    pwm_set_chan_level(pwm_gpio_to_slice_num(gpio), pwm_gpio_to_channel(gpio), level);
}
extern "C" void pwm_set_output_polarity(uint slice_num, bool a, bool b) {
    enter();
    sim::PwmSlice& s = slice(slice_num);
    s.invert_a = a;
    s.invert_b = b;
    chip().pwm.update_pins(slice_num);
}
extern "C" void pwm_set_phase_correct(uint slice_num, bool phase_correct) {
    enter();
    slice(slice_num).phase_correct = phase_correct;
}
extern "C" void pwm_set_enabled(uint slice_num, bool enabled) {
    enter();
    slice(slice_num).enabled = enabled;
    chip().pwm.update_pins(slice_num);
}
