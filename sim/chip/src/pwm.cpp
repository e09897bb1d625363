#include <sim/chip/pwm.h>

#include <sim/chip/gpio_bank.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

void Pwm::reset() {
    for (unsigned s = 0; s < kSlices; s++) {
        slices_[s] = PwmSlice{};
        update_pins(s);
    }
}

PwmSlice& Pwm::slice(unsigned n) {
    if (n >= kSlices) {
        throw std::out_of_range("PWM slice out of range");
    }
    return slices_[n];
}
const PwmSlice& Pwm::slice(unsigned n) const {
    if (n >= kSlices) {
        throw std::out_of_range("PWM slice out of range");
    }
    return slices_[n];
}

unsigned Pwm::slice_of_pin(unsigned pin) {
    return pin < 32 ? (pin / 2) % 8 : ((pin / 2) % 4) + 8;
}

double Pwm::frequency_hz(unsigned n) const {
    const PwmSlice& s = slice(n);
    if (!s.enabled) {
        return 0;
    }
    const double div = s.div_int == 0 ? 256.0 + s.div_frac / 16.0 : s.div_int + s.div_frac / 16.0;
    double f = clk_sys_hz / div / (double(s.top) + 1.0);
    return s.phase_correct ? f / 2 : f;
}

double Pwm::duty(unsigned pin) const {
    const PwmSlice& s = slice(slice_of_pin(pin));
    if (!s.enabled) {
        return 0;
    }
    const bool b = channel_of_pin(pin) == 1;
    const double period = double(s.top) + 1.0;
    double d = std::min(double(b ? s.level_b : s.level_a), period) / period;
    if (b ? s.invert_b : s.invert_a) {
        d = 1.0 - d;
    }
    return d;
}

void Pwm::update_pins(unsigned n) {
    for (unsigned pin = 0; pin < kGpioCount; pin++) {
        if (slice_of_pin(pin) != n) {
            continue;
        }
        gpio_.set_function_output(pin, kFuncPwm, duty(pin) > 0.0, true);
    }
    for (auto& fn : update_listeners_) {
        fn(n);
    }
}

}  // namespace sim
