// The board's feedback parts: the three WS2812 status LED strings (data on GPIO 29, 30, 31;
// supply switched by the control expander's pins 15, 14, 13), the display backlight driven by
// the PWM on GPIO 6, and the DRV2605L haptic driver on the control bus at 0x5A (EN on GPIO 7,
// held low by the chip's pull-down while the pin floats).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sim/chip/chip.h>
#include <sim/devices/drv2605l.h>
#include <sim/devices/pcal6416.h>
#include <sim/devices/ws2812.h>

namespace sim {

namespace feedback_pins {
inline constexpr unsigned kBacklight = 6, kHapticEnable = 7, kHapticTrigger = 8;
inline constexpr std::array<unsigned, 3> kLedData = {29, 30, 31};
inline constexpr std::array<unsigned, 3> kLedPower = {15, 14, 13};  // control expander pins
inline constexpr uint8_t kHapticAddress = 0x5A;
}  // namespace feedback_pins

class Feedback {
public:
    static constexpr unsigned kLedCount = 17;
    // The LED at each position: its string, its index on the string and its name.
    struct LedPlace {
        unsigned string;
        unsigned index;
        const char* name;
    };
    static const std::array<LedPlace, kLedCount>& places();

    Feedback(Chip& chip, Pcal6416& control_expander);
    ~Feedback();
    Feedback(const Feedback&) = delete;
    Feedback& operator=(const Feedback&) = delete;

    Ws2812String& string(unsigned n) { return *strings_[n]; }
    Drv2605l& haptic() { return haptic_; }
    // The colour (0xRRGGBB) and lit state of a position 0-16 as the LEDs show it.
    uint32_t led_color(unsigned position) const;
    bool led_lit(unsigned position) const;
    // The backlight as a PWM duty (0..1), and as the compare level out of the PWM's period
    // (the firmware's 8-bit scale: level 0-255 of a period of 257 counts); off: level 0.
    double backlight_duty() const;
    unsigned backlight_level() const;
    unsigned backlight_period() const;
    // One line per LED and one for the backlight, for the control endpoint.
    std::string describe() const;

    // Debug lines about changes the models see (LED colours, string power, backlight, haptic).
    void set_log(std::function<void(const std::string&)> fn) { log_ = std::move(fn); }
    // Called (device context) whenever an LED's colour, a string's power or the backlight level
    // changes; empty by default.
    void set_change_listener(std::function<void()> fn) { changed_ = std::move(fn); }

    // After a change of the control expander's pins.
    void power_lines(uint16_t levels);

private:
    void backlight_changed();
    void log(const std::string& text) const {
        if (log_) {
            log_(text);
        }
    }
    void changed() const {
        if (changed_) {
            changed_();
        }
    }

    Chip& chip_;
    Pcal6416& control_;
    std::array<std::unique_ptr<Ws2812String>, 3> strings_;
    Drv2605l haptic_;
    unsigned pio_listener_ = 0;
    unsigned backlight_watch_ = 0, haptic_watch_ = 0;
    unsigned last_backlight_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::function<void(const std::string&)> log_;
    std::function<void()> changed_;
};

}  // namespace sim
