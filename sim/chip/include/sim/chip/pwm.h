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

    // The pin-level path of `pin` (a logic analyser watches it): the pad carries the channel's
    // waveform, period by period, each edge with its nanosecond time, instead of the level it
    // shows at the start of a period. The waveform is drawn when the simulation looks (an edge
    // of another traced pin, a change of the slice, catch_up): it adds no events of its own,
    // so tracing a PWM pin changes nothing in a run.
    void set_pin_level(unsigned pin, bool on);
    // Draws the waveforms of the pin-level pins up to the current time.
    void catch_up();

private:
    struct Wave {
        PwmSlice drawn;           // the slice's settings the waveform is drawn with
        uint64_t start_ns = 0;    // the first period started here
        uint64_t next_period = 0; // the periods drawn so far
    };
    void draw(unsigned slice, uint64_t until_ns);
    double period_ns(const PwmSlice& s) const;

    GpioBank& gpio_;
    std::array<PwmSlice, kSlices> slices_{};
    std::array<Wave, kSlices> waves_{};
    uint64_t pin_level_ = 0;  // one bit per GPIO
    bool drawing_ = false;
    std::vector<std::function<void(unsigned)>> update_listeners_;
};

}  // namespace sim
