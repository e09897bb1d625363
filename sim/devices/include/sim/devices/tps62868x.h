// TPS62868x: I2C-programmable step-down converter, modelled from its register behaviour.
//
// Registers: 0x01 VOUT1 and 0x02 VOUT2 (set point 0.4 V + 5 mV x code), 0x03 CONTROL
// (bit 7 RESET, self-clearing: all registers back to their reset values; bit 6
// EN_FPWM_MODE_OUT_V_CHANGE; bit 5 SOFT_EN_DEVICE; bit 4 EN_FPWM_MODE; bit 3 EN_OUT_DISCHARGE;
// bit 2 EN_HICCUP; bits 1-0 V_RAMP_SPEED), 0x05 STATUS (read only). The first byte of a write sets
// the register pointer; each data byte read or written moves it to the next address.
//
// The chip answers on the bus only while its EN pin is high; pulling EN low shuts it down and
// returns the registers to their reset values. The VSEL pin is tied low on the board, so VOUT1
// applies. The board's feedback divider scales the set point (`output_gain`).
#pragma once

#include <array>
#include <cstdint>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Tps62868x : public I2cDevice {
public:
    struct Config {
        uint8_t vout1_reset = 0x46;  // 0.75 V set point
        uint8_t vout2_reset = 0x46;
        uint8_t control_reset = 0x28;  // SOFT_EN_DEVICE, EN_OUT_DISCHARGE
        double output_gain = 2.0;      // output = gain x set point
    };
    static constexpr uint8_t kVout1 = 0x01, kVout2 = 0x02, kControl = 0x03, kStatus = 0x05;
    static constexpr uint8_t kControlReset = 0x80, kControlSoftEn = 0x20, kControlFpwm = 0x10;

    Tps62868x();
    explicit Tps62868x(Config config);

    // ---- the world's side ----
    void set_enable(bool high);
    bool enabled() const { return enable_; }
    // Output voltage on the rail (0 while shut down or disabled by SOFT_EN_DEVICE).
    double output_volts() const;
    double set_point_volts() const { return 0.4 + 0.005 * regs_[kVout1]; }

    uint8_t reg(uint8_t address) const { return address < regs_.size() ? regs_[address] : 0; }
    unsigned writes() const { return writes_; }

    // ---- I2cDevice ----
    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override { expect_pointer_ = false; }

private:
    void reset_registers();

    Config config_;
    std::array<uint8_t, 6> regs_{};
    bool enable_ = false;
    bool expect_pointer_ = false;
    uint8_t pointer_ = 0;
    unsigned writes_ = 0;
};

}  // namespace sim
