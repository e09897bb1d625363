// Test support: a register device on a simulated I2C bus. The first byte written in a
// transaction sets the register pointer, later bytes write registers from it; reads come from the
// pointer, which advances (16 registers, the pointer wraps).
#pragma once

#include <cstdint>

#include <sim/chip/i2c_bus.h>

namespace sim::testing {

struct RegisterDevice : I2cDevice {
  public:
    uint8_t regs[16] = {};
    uint8_t ptr = 0;
    bool have_ptr = false;
    bool i2c_address(bool, bool) override {
        have_ptr = false;
        return true;
    }
    bool i2c_write(uint8_t b) override {
        if (!have_ptr) {
            ptr = b & 15;
            have_ptr = true;
        } else {
            regs[ptr++ & 15] = b;
        }
        return true;
    }
    uint8_t i2c_read() override { return regs[ptr++ & 15]; }
};

}  // namespace sim::testing
