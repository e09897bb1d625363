/*
 * Turns electrical activity into what a user would notice: LED colours, backlight level and haptic
 * enable. PIO pin edges are decoded by three LED strings whose supplies follow the control
 * expander, while the backlight is read from its PWM slice or plain pad level. LED and backlight
 * changes are logged and announced through changed(); the haptic enable is only logged. The
 * constructor takes the starting levels and subscribes to later ones, and the destructor ends
 * those subscriptions.
 */
#include <sim/board/feedback.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <sim/chip/pio_ws2812.h>

namespace sim {

// Maps a flat LED position to a string and an index within it. Positions 0 to 3 are string 0, 4 to
// 10 string 1 and 11 to 16 string 2, so position 11 is the first LED of the last string.
const std::array<Feedback::LedPlace, Feedback::kLedCount>& Feedback::places() {
    static const std::array<LedPlace, kLedCount> p = {{
        {0, 0, "Net"},           {0, 1, "WiFi"},         {0, 2, "Eth2"},
        {0, 3, "Eth1"},          {1, 0, "Power"},        {1, 1, "BatteryOutline1"},
        {1, 2, "BatteryOutline2"}, {1, 3, "BatteryWatt1"}, {1, 4, "BatteryWatt2"},
        {1, 5, "BatteryWatt3"},  {1, 6, "BatteryWatt4"}, {2, 0, "UsbCharging"},
        {2, 1, "UsbWatt1"},      {2, 2, "UsbWatt2"},     {2, 3, "UsbWatt3"},
        {2, 4, "UsbWatt4"},      {2, 5, "BatteryCenter"},
    }};
    return p;
}

namespace {
std::string hex_color(uint32_t rgb) {
    // Six digits and the terminator fit because the mask drops the top byte; 0xFF00 becomes
    // "00ff00".
    char text[8];
    snprintf(text, sizeof text, "%06x", static_cast<unsigned>(rgb & 0xFFFFFF));
    return text;
}
}  // namespace

Feedback::Feedback(Chip& chip, Pcal6416& control_expander) : chip_(chip), control_(control_expander) {
    // LEDs per string; they must agree with places(), whose 17 entries are 4 + 7 + 6.
    static constexpr std::array<unsigned, 3> kCounts = {4, 7, 6};
    for (unsigned s = 0; s < 3; s++) {
        strings_[s] = std::make_unique<Ws2812String>("string " + std::to_string(s + 1), kCounts[s]);
        // The string knows only its own index, so the table is searched backwards for the flat
        // position to log.
        strings_[s]->set_change_listener([this, s](unsigned index, uint32_t, uint32_t after) {
            for (unsigned p = 0; p < kLedCount; p++) {
                if (places()[p].string == s && places()[p].index == index) {
                    log("led " + std::to_string(p) + " " + places()[p].name + " " +
                        hex_color(after));
                }
            }
            changed();
        });
    }
    // The PIO model is a shared instance that reports every pin, hence the filter by data pin and
    // the removal in the destructor.
    pio_listener_ = PioWs2812Model::instance().add_listener(
        [this](unsigned pin, const std::vector<PinEdge>& edges) {
            for (unsigned s = 0; s < 3; s++) {
                if (feedback_pins::kLedData[s] == pin) {
                    strings_[s]->line(edges);
                }
            }
        });
    // The expander may already have supplies on, and its listener is attached only after this
    // constructor has run.
    power_lines(control_.levels());

    chip_.bus_control.attach(feedback_pins::kHapticAddress, &haptic_);
    // EN has the chip's 2 MOhm pull-down.
    Net& en = chip_.gpio.net(feedback_pins::kHapticEnable);
    en.set_external_pull(Pull::Down);
    // Read after the pull is set, so an undriven line counts as disabled.
    haptic_.set_enable(en.level());
    haptic_watch_ = en.watch([this](bool high) {
        haptic_.set_enable(high);
        log(std::string("haptic ") + (high ? "enabled" : "disabled"));
    });

    // The PWM listener is not removed in the destructor. It holds a weak flag instead, and once
    // that is false or gone it returns without touching this object.
    std::weak_ptr<bool> alive = alive_;
    chip_.pwm.add_update_listener([this, alive](unsigned) {
        if (auto a = alive.lock(); a && *a) {
            backlight_changed();
        }
    });
    // PWM updates do not cover a pin driven as plain GPIO, so the net is watched as well.
    backlight_watch_ =
        chip_.gpio.net(feedback_pins::kBacklight).watch([this](bool) { backlight_changed(); });
    // Taken as the baseline, so the level found at construction is not logged as a change.
    last_backlight_ = backlight_level();
}

Feedback::~Feedback() {
    *alive_ = false;
    PioWs2812Model::instance().remove_listener(pio_listener_);
    chip_.gpio.net(feedback_pins::kHapticEnable).unwatch(haptic_watch_);
    chip_.gpio.net(feedback_pins::kBacklight).unwatch(backlight_watch_);
    chip_.bus_control.detach(feedback_pins::kHapticAddress);
}

// Receives the whole output word on any change but acts only on strings whose supply bit differs
// from their present state.
void Feedback::power_lines(uint16_t levels) {
    for (unsigned s = 0; s < 3; s++) {
        const bool on = (levels >> feedback_pins::kLedPower[s]) & 1;
        if (on != strings_[s]->powered()) {
            strings_[s]->set_power(on);
            log("led string " + std::to_string(s + 1) + (on ? " powered" : " unpowered"));
            changed();
        }
    }
}

uint32_t Feedback::led_color(unsigned position) const {
    // at() throws std::out_of_range for positions from 17 up.
    const LedPlace& p = places().at(position);
    return strings_[p.string]->color(p.index);
}

bool Feedback::led_lit(unsigned position) const { return led_color(position) != 0; }

double Feedback::backlight_duty() const {
    const unsigned pin = feedback_pins::kBacklight;
    if (chip_.gpio.pin(pin).function == kFuncPwm) {
        return chip_.pwm.duty(pin);
    }
    // Not on the PWM: the pad's level, all or nothing.
    return chip_.gpio.pin(pin).function == kFuncSio && chip_.gpio.net(pin).level() ? 1.0 : 0.0;
}

// The level in counter steps, 0 when the slice is stopped. It is capped at the period: with top
// 99, compare values of 100 and above both mean fully on and give 100.
unsigned Feedback::backlight_level() const {
    const unsigned pin = feedback_pins::kBacklight;
    if (chip_.gpio.pin(pin).function == kFuncPwm) {
        const PwmSlice& slice = chip_.pwm.slice(Pwm::slice_of_pin(pin));
        if (!slice.enabled) {
            return 0;
        }
        const unsigned level = Pwm::channel_of_pin(pin) ? slice.level_b : slice.level_a;
        return std::min(level, backlight_period());
    }
    return backlight_duty() > 0 ? backlight_period() : 0;
}

// The counter runs from 0 through top, so a period is top + 1 steps. Off the PWM the period is 1,
// which makes the level 0/1 or 1/1.
unsigned Feedback::backlight_period() const {
    const unsigned pin = feedback_pins::kBacklight;
    if (chip_.gpio.pin(pin).function == kFuncPwm) {
        return chip_.pwm.slice(Pwm::slice_of_pin(pin)).top + 1u;
    }
    return 1;
}

// Called from both the PWM and the net listener, so one change may arrive twice; comparing with
// the last level reports it once. A new period with the same level is not reported.
void Feedback::backlight_changed() {
    const unsigned level = backlight_level();
    if (level != last_backlight_) {
        last_backlight_ = level;
        log("backlight " + std::to_string(level) + "/" + std::to_string(backlight_period()));
        changed();
    }
}

std::string Feedback::describe() const {
    std::string out;
    for (unsigned p = 0; p < kLedCount; p++) {
        char line[64];
        snprintf(line, sizeof line, "led %u %s %s %s; ", p, places()[p].name,
                 hex_color(led_color(p)).c_str(), led_lit(p) ? "on" : "off");
        out += line;
    }
    char line[64];
    snprintf(line, sizeof line, "backlight %u/%u %.1f%% %s", backlight_level(), backlight_period(),
             backlight_duty() * 100.0, backlight_level() ? "on" : "off");
    out += line;
    return out;
}

}  // namespace sim
