// The ADC: channels 0-7 on GPIO 40-47, channel 8 the temperature sensor.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class Adc {
public:
    static constexpr unsigned kChannels = 9;
    static constexpr double kVref = 3.3;
    Adc();
    void reset();
    void set_voltage(unsigned channel, double volts);
    double voltage(unsigned channel) const;
    // One conversion of the selected channel: 12-bit result.
    uint16_t convert(unsigned channel) const;
    bool enabled = false;
    unsigned selected = 0;

private:
    std::array<double, kChannels> volts_{};
};

}  // namespace sim
