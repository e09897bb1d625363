// HD3SS3220 USB Type-C DRP port controller, modelled from its register behaviour (identification,
// connection status, soft reset).
//
// Bus: address 0x47 (ADDR low); the first byte of a write is the sub-address, further bytes go to
// the following registers; a read without a sub-address continues after the last byte read (the
// pointer survives a stop). Registers: 0x00-0x07 the identification "22" "3BSUT" read from 0x00
// up (0x32 0x32 0x33 0x42 0x53 0x55 0x54 0x00), 0x08 connection status, 0x09 connection status
// and control (reset 0x20; INTERRUPT_STATUS b4 clears only on a write of 1), 0x0A general control
// (I2C_SOFT_RESET b3 self-clears and re-initialises the status), 0xA0 device revision 0x02.
// Everything else reads 0 and ignores writes.
#pragma once

#include <array>
#include <cstdint>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Hd3ss3220Model : public I2cDevice {
public:
    static constexpr uint8_t kAddress = 0x47;
    Hd3ss3220Model() { reset(); }

    // A USB-C partner presenting Rp (a source) on CC1: Attached.SNK with the source's current.
    void attach_source(double current_a);
    void detach();
    uint8_t reg(uint8_t address) const { return address == 0xA0 ? 0x02 : regs_[address & 0x0F]; }

    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override { expect_address_ = false; }

private:
    void reset();
    void status_changed() { regs_[0x09] |= 0x10; }

    std::array<uint8_t, 16> regs_{};
    uint8_t pointer_ = 0;
    bool expect_address_ = false;
};

}  // namespace sim
