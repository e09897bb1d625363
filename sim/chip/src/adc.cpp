/*
 * Holds one voltage per channel and turns it into a 12-bit code on request; nothing is latched, so
 * a conversion sees the latest voltage set.
 */
#include <sim/chip/adc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {

Adc::Adc() { reset(); }

void Adc::reset() {
    volts_.fill(0.0);
    volts_[8] = 0.706;  // the temperature sensor at 27 degrees
    enabled = false;
    selected = 0;
}

void Adc::set_voltage(unsigned channel, double v) {
    if (channel >= kChannels) {
        throw std::out_of_range("ADC channel out of range");
    }
    volts_[channel] = v;
}

double Adc::voltage(unsigned channel) const {
    if (channel >= kChannels) {
        throw std::out_of_range("ADC channel out of range");
    }
    return volts_[channel];
}

uint16_t Adc::convert(unsigned channel) const {
    const double v = voltage(channel);
    // Half of kVref gives 2048; kVref itself gives 4096, which the clamp brings down to 4095.
    const long raw = std::lround(v / kVref * 4096.0);
    return static_cast<uint16_t>(std::clamp<long>(raw, 0, 4095));
}

}  // namespace sim
