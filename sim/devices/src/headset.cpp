/*
 * Simulates a headset jack as two signals: a detect pin that bounces when the plug moves, and an
 * ADC voltage that depends on the microphone and the pressed key. Insert, remove and press change
 * the stored state first and then recompute the voltage from it. Insert and remove also start a
 * bounce, whose later edges run as scheduled events.
 */
#include <sim/devices/headset.h>

#include <kernel/simcore.h>

namespace sim {

Headset::Headset(Chip& chip) : Headset(chip, Config{}) {}

Headset::Headset(Chip& chip, Config config) : chip_(chip), config_(config) {
    driver_ = chip_.gpio.net(kDetectPin).add_driver("headset detect");
    chip_.gpio.net(kDetectPin).drive(driver_, Drive::Low);
    update_line();
}

// Pending bounce events share this flag and test it before they touch the object, so it must turn
// false here.
Headset::~Headset() {
    *alive_ = false;
    chip_.gpio.net(kDetectPin).drive(driver_, Drive::Release);
}

double Headset::key_ohms(unsigned key) {
    switch (key) {
    case 1:
        return 50;
    case 2:
        return 270;
    case 3:
        return 600;
    case 4:
        return 150;
    default:
        return 0;
    }
}

double Headset::line_volts() const {
    if (!inserted_ || !microphone_) {
        return 0;
    }
    double load = config_.microphone_ohm;
    // A pressed key lies in parallel with the microphone. With a 600 ohm microphone, key 3 gives
    // 600 * 600 / 1200 = 300 ohms, which lowers the divider voltage.
    if (key_ != 0) {
        const double k = key_ohms(key_);
        load = load * k / (load + k);
    }
    return config_.bias_v * load / (load + config_.bias_ohm);
}

void Headset::update_line() { chip_.adc.set_voltage(kKeyAdcChannel, line_volts()); }

void Headset::bounce(bool final_level) {
    // A newer bounce raises the number, which makes the edges still queued from an older one do
    // nothing.
    const uint64_t generation = ++generation_;
    Net& net = chip_.gpio.net(kDetectPin);
    net.drive(driver_, final_level ? Drive::High : Drive::Low);
    // The contact opens and closes again twice, then it stays.
    const uint64_t step = config_.bounce_us / 4;
    // Odd steps show the opposite level and even steps the final one, so step 4 leaves the pin
    // settled. A bounce_us of 1000 puts the edges at 250, 500, 750 and 1000.
    for (unsigned n = 1; n <= 4; n++) {
        const bool level = (n % 2 == 1) ? !final_level : final_level;
        simcore::schedule_in(step * n, [this, generation, level, alive = alive_] {
            if (*alive && generation == generation_) {
                chip_.gpio.net(kDetectPin).drive(driver_, level ? Drive::High : Drive::Low);
            }
        });
    }
}

void Headset::insert(bool with_microphone) {
    inserted_ = true;
    microphone_ = with_microphone;
    key_ = 0;
    update_line();
    bounce(true);
}

void Headset::remove() {
    inserted_ = false;
    key_ = 0;
    update_line();
    bounce(false);
}

void Headset::press(unsigned key) {
    // A number above 4 counts as a release. A key pressed while unplugged leaves the voltage at 0,
    // and insert clears it.
    key_ = key <= 4 ? key : 0;
    update_line();
}

std::string Headset::describe() const {
    if (!inserted_) {
        return "headset out";
    }
    std::string s = microphone_ ? "headset in (microphone)" : "headset in (no microphone)";
    if (key_ != 0) {
        s += " key " + std::to_string(key_);
    }
    return s;
}

}  // namespace sim
