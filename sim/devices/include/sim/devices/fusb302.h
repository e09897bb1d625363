// FUSB302B USB Type-C controller, modelled from its register behaviour (the part the board uses:
// reset state, software reset, interrupts latched and cleared on read, VBUS sensing).
//
// Bus: address 0x22; the first byte of a write is the register address; bytes read or written
// move the address on (0x43, the FIFO, never moves: reading pops the receive FIFO, writing pushes
// the transmit FIFO); the address is kept across a stop. Registers take their reset values at
// power-up and on SW_RES (0x0C b0, self-clearing); PD_RESET (b1) only resets the PD logic.
// Interrupt, Interrupta and Interruptb clear when read. INT_N is low while a latched bit is
// pending that the masks let through and INT_MASK (Control0 b5, 1 after reset) is clear.
// Status0.VBUSOK follows VBUS above 4.0 V and raises I_VBUSOK on both edges.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Fusb302Model : public I2cDevice {
public:
    static constexpr uint8_t kAddress = 0x22;
    Fusb302Model();

    void set_vbus(double volts);
    bool interrupt_asserted() const;
    void set_interrupt_listener(std::function<void(bool asserted)> fn) { on_int_ = std::move(fn); }
    uint8_t reg(uint8_t address) const { return regs_[address & 0x7F]; }
    unsigned resets() const { return resets_; }

    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override { expect_address_ = false; }

private:
    void reset();
    void update_int();

    std::array<uint8_t, 0x80> regs_{};
    std::deque<uint8_t> rx_fifo_, tx_fifo_;
    uint8_t pointer_ = 0;
    bool expect_address_ = false;
    bool vbus_ok_ = false;
    bool last_int_ = false;
    unsigned resets_ = 0;
    std::function<void(bool)> on_int_;
};

}  // namespace sim
