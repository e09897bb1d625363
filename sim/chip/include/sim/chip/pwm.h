// PWM: twelve slices of two channels, driving their pins and the models that follow them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim {

class GpioBank;

struct PwmSlice {
    bool enabled = false;
    bool phase_correct = false;
    bool invert_a = false, invert_b = false;
    uint8_t div_int = 1;
    uint8_t div_frac = 0;  // 4 bits
    uint16_t top = 0xFFFF;
    uint16_t level_a = 0, level_b = 0;
};

class Pwm {
public:
    static constexpr unsigned kSlices = 12;
    explicit Pwm(GpioBank& gpio) : gpio_(gpio) {}
    void reset();
    PwmSlice& slice(unsigned n);
    const PwmSlice& slice(unsigned n) const;
    // Slice and channel of a pin (pins 0-31: slices 0-7, pins 32-47: slices 8-11).
    static unsigned slice_of_pin(unsigned pin);
    static unsigned channel_of_pin(unsigned pin) { return pin & 1; }
    // Output frequency and duty (0..1) of a pin's channel; 0 while the slice is off.
    double frequency_hz(unsigned slice) const;
    double duty(unsigned pin) const;
    // After the firmware changed a slice: the pads follow (a pad shows high while its channel
    // output is high at the start of a period, i.e. for any duty above 0).
    void update_pins(unsigned slice);
    uint32_t clk_sys_hz = 150000000;
    // Models that follow a slice's output (the display backlight) hear of every change.
    void add_update_listener(std::function<void(unsigned slice)> fn) {
        update_listeners_.push_back(std::move(fn));
    }

private:
    GpioBank& gpio_;
    std::array<PwmSlice, kSlices> slices_{};
    std::vector<std::function<void(unsigned)>> update_listeners_;
};

}  // namespace sim
