// PCAL6416A: 16-bit I2C I/O expander with Agile I/O (latched inputs, interrupt masks, pulls,
// drive strength, open-drain ports), modelled from the chip's register behaviour.
//
// Registers (command byte = register address):
//   0x00/0x01 input port 0/1 (read only)         0x40..0x43 output drive strength (0xFF)
//   0x02/0x03 output port 0/1 (0xFF)             0x44/0x45 input latch (0x00)
//   0x04/0x05 polarity inversion (0x00)          0x46/0x47 pull-up/down enable (0x00)
//   0x06/0x07 configuration, 1 = input (0xFF)    0x48/0x49 pull-up/down selection, 1 = up (0xFF)
//                                                0x4A/0x4B interrupt mask, 1 = masked (0xFF)
//                                                0x4C/0x4D interrupt status (read only)
//                                                0x4F output port configuration, bit n = port n
//                                                     open-drain (0x00)
// The first byte of a write is the command byte; later bytes, and bytes read, go to the register
// the pointer names, and the pointer then toggles to the other register of its pair (0x02 ->
// 0x03 -> 0x02 ...). 0x4F has no pair. Command bytes outside the map are not acknowledged.
//
// Inputs: the input port shows the level of every pin, outputs included (an output reads back
// what it drives). Polarity inversion applies to inputs only. An input whose interrupt is not
// masked raises the interrupt when its level differs from the value last read from the input
// port. Without latching the interrupt goes away when the level returns; with latching the
// input port keeps the level that caused the interrupt until it is read. Reading an input port
// register clears that port's interrupt status; if a pin still differs from what was read, the
// interrupt is raised again at once. Outputs never interrupt.
//
// The RESET pin (active low) returns every register to its power-on value while it is held;
// the chip does not answer then. Nothing else resets it: an MCU reset leaves the expander as it
// was.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Pcal6416 : public I2cDevice {
public:
    // What the board does with a pin nobody drives (its pull resistor, or none).
    enum class BoardPull : uint8_t { Up, Down, None };
    // The world's drive on a pin (a key that shorts it to ground, a part's open-drain flag).
    enum class PinDrive : uint8_t { Release, Low, High };

    struct State {
        std::array<uint8_t, 2> output{0xFF, 0xFF}, polarity{}, config{0xFF, 0xFF},
            latch{}, pull_enable{}, pull_select{0xFF, 0xFF}, int_mask{0xFF, 0xFF};
        std::array<uint8_t, 4> drive_strength{0xFF, 0xFF, 0xFF, 0xFF};
        uint8_t output_config = 0;
        uint16_t reference = 0;      // pin levels as last read from the input port
        uint16_t latched = 0;        // pins holding a latched level
        uint16_t latched_level = 0;  // the levels they hold
        uint16_t int_status = 0;
        uint8_t pointer = 0;
        bool operator==(const State&) const = default;
    };

    explicit Pcal6416(std::string name = "pcal6416");

    // ---- the world's side ----
    void set_pin(unsigned pin, PinDrive drive);
    void set_board_pull(unsigned pin, BoardPull pull);
    // Level of every pin (bit n = pin n), after outputs, the world, pulls.
    uint16_t levels() const;
    bool level(unsigned pin) const { return (levels() >> pin) & 1; }
    // Pins configured as outputs (bit set) and driving.
    uint16_t output_pins() const;
    // INT output: true while asserted (the open-drain output pulls low).
    bool interrupt_asserted() const { return state_.int_status != 0; }
    // Supply switched on: every register takes its power-on value, the input port the pins'
    // present levels.
    void power_on();
    // The RESET input, true while the line is low.
    void set_reset(bool asserted);
    bool in_reset() const { return in_reset_; }

    // Called whenever the interrupt output or the pin levels change.
    void set_interrupt_listener(std::function<void(bool asserted)> fn) { on_int_ = std::move(fn); }
    void set_levels_listener(std::function<void(uint16_t levels)> fn) { on_levels_ = std::move(fn); }

    // ---- introspection and persistence ----
    uint8_t reg(uint8_t address) const;  // register content without side effects
    const State& state() const { return state_; }
    void restore(const State& state);
    std::string serialize() const;
    bool deserialize(const std::string& text);
    unsigned transactions() const { return transactions_; }

    // ---- I2cDevice ----
    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override;

    static bool valid_register(uint8_t address);

private:
    void power_on_defaults();
    void evaluate();
    uint8_t input_port(unsigned port) const;
    void read_input_port(unsigned port);
    void write_reg(uint8_t address, uint8_t value);
    void advance_pointer();
    uint16_t word(const std::array<uint8_t, 2>& pair) const {
        return static_cast<uint16_t>(pair[0] | pair[1] << 8);
    }

    std::string name_;
    State state_;
    std::array<PinDrive, 16> world_{};
    std::array<BoardPull, 16> board_pull_{};
    bool in_reset_ = false;
    bool expect_command_ = false;
    unsigned transactions_ = 0;
    bool last_int_ = false;
    uint16_t last_levels_ = 0;
    std::function<void(bool)> on_int_;
    std::function<void(uint16_t)> on_levels_;
};

}  // namespace sim
