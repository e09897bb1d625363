// BQ28Z620 fuel gauge, modelled from its standard-command behaviour.
//
// Bus: address 0x55; a command is a one-byte address 0x00-0x7F (a larger one is not
// acknowledged); words are little-endian (low byte at the command address); an internal pointer
// moves on with every byte and is kept across a stop, so a read without a command continues where
// the last ended. Writes are taken at ManufacturerAccess (0x00-0x03) and the MAC block
// (0x3E-0x61); a data byte written anywhere else is not acknowledged.
//
// The words are refreshed from the battery the world gives (`measure`), which the world calls
// about once per second, as the gauge measures: Voltage (mV), Current and AverageCurrent (mA,
// + = charging, |I| < 3 mA reads 0), Temperature (0.1 K), capacities (mAh), RelativeStateOfCharge
// and StateOfHealth (%), times (min, 65535 = not applicable), AveragePower (10 mW units, as the
// hardware reports), BatteryStatus (DSG from the current's sign, FC, FD, INIT, TCA, OTA).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Bq28z620Model : public I2cDevice {
public:
    static constexpr uint8_t kAddress = 0x55;

    struct Battery {
        double voltage_v = 7.6;
        double current_a = 0;  // + = charging
        double temperature_c = 25;
        double remaining_mah = 2500;
        double full_charge_mah = 5000;
        double design_mah = 5000;
        double charge_voltage_v = 8.65;
        double charge_current_a = 3.0;
        unsigned cycle_count = 12;
        bool fully_charged = false;
    };

    Bq28z620Model();
    void measure(const Battery& battery);
    uint16_t word(uint8_t command) const {
        return static_cast<uint16_t>(mem_[command & 0x7F] | mem_[(command + 1) & 0x7F] << 8);
    }
    void set_word(uint8_t command, uint16_t value);
    std::string serialize() const;
    bool deserialize(const std::string& text);

    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override { expect_command_ = false; }

private:
    std::array<uint8_t, 0x80> mem_{};
    uint8_t pointer_ = 0;
    bool expect_command_ = false;
    double average_current_a_ = 0;
};

}  // namespace sim
