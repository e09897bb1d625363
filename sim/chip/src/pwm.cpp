/*
 * Turns the slice settings into frequency, duty and pin levels. A pin normally gets one steady
 * level, high when its duty is above zero; a pin selected in pin_level_ gets the real edges of
 * each period instead. Those edges are drawn late: catch_up() and update_pins() have draw() fill
 * in the periods that have started by now. waves_ holds a snapshot of the settings being drawn, so
 * a change made through slice() shows in the waveform only once update_pins() or set_pin_level()
 * takes a new snapshot.
 */
#include <sim/chip/pwm.h>

#include <sim/chip/gpio_bank.h>
#include <sim/chip/net.h>
#include <sim/core/simcore.h>

#include <algorithm>
#include <cmath>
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
    // Pins pair up into slices, and the pattern repeats every 16 pins below 32 and every 8 above.
    // Pin 17 gives 8 % 8 = slice 0; pin 37 gives 18 % 4 + 8 = slice 10.
    return pin < 32 ? (pin / 2) % 8 : ((pin / 2) % 4) + 8;
}

double Pwm::frequency_hz(unsigned n) const {
    const PwmSlice& s = slice(n);
    if (!s.enabled) {
        return 0;
    }
    // The fraction counts sixteenths, and an integer part of 0 means 256. With 125 MHz, divider 2
    // and 8/16 and top 999, the result is 125e6 / 2.5 / 1000 = 50 kHz, or 25 kHz when phase
    // correct.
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
    // A level above top counts as fully on. With top 99, level 25 gives 0.25 and level 150 is
    // capped to 100, giving 1.0; inversion comes after the cap.
    double d = std::min(double(b ? s.level_b : s.level_a), period) / period;
    if (b ? s.invert_b : s.invert_a) {
        d = 1.0 - d;
    }
    return d;
}

void Pwm::update_pins(unsigned n) {
    const uint64_t now_ns = simcore::now_us() * 1000;
    uint64_t from_ns = now_ns;
    if (pin_level_) {
        // The period running now ends with the settings it started with (the compare levels
        // and the top are taken at the counter's wrap); the new waveform starts there.
        draw(n, now_ns);
        const Wave& w = waves_[n];
        // After draw(), next_period is the first period not yet started, so its start is the end
        // of the running one. With 20000 ns periods from 0 and now at 50000, periods 0 to 2 are
        // drawn and the new waveform begins at 60000.
        if (w.drawn.enabled && slice(n).enabled && w.next_period) {
            from_ns = w.start_ns +
                      static_cast<uint64_t>(std::llround(w.next_period * period_ns(w.drawn)));
        }
    }
    waves_[n] = Wave{slice(n), from_ns, 0};
    for (unsigned pin = 0; pin < kGpioCount; pin++) {
        if (slice_of_pin(pin) != n) {
            continue;
        }
        if (pin_level_ >> pin & 1) {
            const double d = duty(pin);
            // draw() skips duties of 0 and 1 because they have no edges, so the steady level has
            // to be set here.
            if (d <= 0.0 || d >= 1.0) {
                EdgeTime at(from_ns);  // after the last period of the old waveform
                gpio_.set_function_output(pin, kFuncPwm, d > 0.0, true);
            }
            continue;  // drawn period by period
        }
        gpio_.set_function_output(pin, kFuncPwm, duty(pin) > 0.0, true);
    }
    for (auto& fn : update_listeners_) {
        fn(n);
    }
}

void Pwm::set_pin_level(unsigned pin, bool on) {
    if (pin >= kGpioCount) {
        return;
    }
    const unsigned n = slice_of_pin(pin);
    // Draws the elapsed periods with the old pin selection before the mask changes.
    catch_up();
    pin_level_ = on ? pin_level_ | uint64_t{1} << pin : pin_level_ & ~(uint64_t{1} << pin);
    // Drawn from the next period start on.
    const uint64_t now_ns = simcore::now_us() * 1000;
    waves_[n] = Wave{slice(n), now_ns, 0};
    gpio_.set_function_output(pin, kFuncPwm, duty(pin) > 0.0, true);
}

void Pwm::catch_up() {
    // drawing_ is set while draw() changes pins, so a call that comes back here from a pin change
    // does nothing.
    if (!pin_level_ || drawing_) {
        return;
    }
    const uint64_t now_ns = simcore::now_us() * 1000;
    for (unsigned n = 0; n < kSlices; n++) {
        draw(n, now_ns);
    }
}

double Pwm::period_ns(const PwmSlice& s) const {
    const double div = s.div_int == 0 ? 256.0 + s.div_frac / 16.0 : s.div_int + s.div_frac / 16.0;
    return 1e9 * div * (double(s.top) + 1.0) * (s.phase_correct ? 2 : 1) / clk_sys_hz;
}

void Pwm::draw(unsigned n, uint64_t until_ns) {
    Wave& w = waves_[n];
    // Uses the snapshot and not the live slice, which may already hold newer settings.
    const PwmSlice& s = w.drawn;
    if (!s.enabled || drawing_) {
        return;
    }
    const double counts = double(s.top) + 1.0;
    const double period = period_ns(s);
    drawing_ = true;
    for (;;) {
        // Every period that has started (its edges as far as they go).
        const auto start = w.start_ns + static_cast<uint64_t>(std::llround(w.next_period * period));
        // A period that starts exactly at until_ns is left for the next call, so no period is
        // drawn twice.
        if (start >= until_ns) {
            break;
        }
        for (unsigned pin = 0; pin < kGpioCount; pin++) {
            if (slice_of_pin(pin) != n || !(pin_level_ >> pin & 1) ||
                gpio_.pin(pin).function != kFuncPwm) {
                continue;
            }
            const bool b = channel_of_pin(pin) == 1;
            double d = std::min(double(b ? s.level_b : s.level_a), counts) / counts;
            const bool invert = b ? s.invert_b : s.invert_a;
            if (d <= 0.0 || d >= 1.0) {
                continue;  // a steady level, set when the slice changed
            }
            // High for the compare level's share of the period (centred on the period's middle
            // when the counter runs up and down), low otherwise; inverted on request.
            const double high = d * period;
            // With a 20000 ns period and duty 0.25 the pin is high for 5000 ns: from 0 to 5000
            // normally, from 7500 to 12500 when phase correct.
            const double rise = s.phase_correct ? (period - high) / 2 : 0.0;
            const uint64_t t_rise = start + static_cast<uint64_t>(std::llround(rise));
            const uint64_t t_fall = start + static_cast<uint64_t>(std::llround(rise + high));
            {
                EdgeTime at(t_rise);
                gpio_.set_function_output(pin, kFuncPwm, !invert, true);
            }
            EdgeTime at(t_fall);
            gpio_.set_function_output(pin, kFuncPwm, invert, true);
        }
        // The period counts as drawn even if no pin qualified, so a pin that joins later does not
        // get old edges.
        w.next_period++;
    }
    drawing_ = false;
}

}  // namespace sim
