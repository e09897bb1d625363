// BQ25792 / BQ25798 buck-boost charger for a two-cell battery, modelled from the chip's register
// behaviour.
//
// Bus: address 0x6B; the first byte of a write sets the register pointer; every byte read or
// written moves it on, across register boundaries; the pointer is kept across a stop, so a bare
// read continues where the last access ended. 16-bit quantities are most significant byte first
// (lower address = bits 15:8). Addresses above 0x48 read 0xFF; writes to read-only registers are
// acknowledged and ignored. Any write puts the chip into host mode.
//
// Registers: the map 0x00-0x48 with the power-on values of a 2S PROG setting; REG_RST (0x09 b6)
// and the watchdog (0x10 b2:0, expiry back to default mode) restore them. Status registers
// (0x1B-0x21) follow the world (VBUS, battery, thermistor, load); flag registers (0x22-0x27) latch
// every change of their status bit and clear when read; each new flag pulses INT low for 256 us
// unless its mask bit (0x28-0x2D) is set. The ADC results (0x31-0x46) are refreshed only while
// ADC_EN (0x2E b7) is set and a supply is valid; one-shot mode clears ADC_EN after a round.
//
// Power path: with VBUS above 3.4 V the input current is limited by IINDPM (0x06), ICO's result
// (0x19) and the source's capability; the system load is served first and the rest charges the
// battery: pre-charge below 71.4 % of VREG, constant current ICHG (0x03), constant voltage at
// VREG (0x01), termination once the current falls below ITERM (0x09 b4:0) with EN_TERM, recharge
// 200 mV below VREG. EN_CHG, EN_HIZ and the thermistor window (cold < 0 C, hot > 60 C) stop
// charging. ICO (EN_ICO, 0x0F b4) runs 500 ms after power good and settles at the largest input
// current the source gives. SDRV_CTRL (0x11 b2:1): shutdown and ship mode turn the battery FET
// off, which cuts the board's power as soon as (or once) VBUS is absent; plugging VBUS wakes the
// chip with every register at its power-on value; a system power reset turns the FET off and on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Bq2579xModel : public I2cDevice {
public:
    static constexpr uint8_t kAddress = 0x6B;
    static constexpr size_t kRegisters = 0x49;

    struct Config {
        uint8_t part_information = 0x19;  // PN 3 (BQ25798), revision 1; 0x08 | rev for a BQ25792
    };

    // What the world presents on the chip's pins, for one evaluation.
    struct Inputs {
        double vbus_v = 0;             // open-circuit voltage of the source on VBUS (0: none)
        double source_limit_a = 0;     // what the source can deliver
        double battery_ocv_v = 7.6;    // the battery's open-circuit voltage
        double battery_r_ohm = 0.08;   // its internal resistance
        bool battery_present = true;
        double system_load_w = 0;      // what the board draws from VSYS
        double thermistor_c = 25;      // the battery thermistor on TS
        double die_c = 30;
    };
    // The chip's decision: battery current (positive = charging) and the rails.
    struct Outputs {
        double battery_a = 0;
        double input_a = 0;
        double vsys_v = 0;
        double vbat_v = 0;
        bool system_powered = true;  // false once the battery FET is off without VBUS
    };

    enum class PowerEvent : uint8_t { Off, On, Cycle };

    Bq2579xModel();
    explicit Bq2579xModel(Config config);
    ~Bq2579xModel() override;
    Bq2579xModel(const Bq2579xModel&) = delete;
    Bq2579xModel& operator=(const Bq2579xModel&) = delete;

    // ---- the world's side ----
    // Re-evaluates the power path with the given inputs; `dt_s` is the time since the last call
    // (safety timers, ICO). Returns the outputs.
    const Outputs& update(const Inputs& inputs, double dt_s);
    const Outputs& outputs() const { return out_; }
    // INT output: true while the pulse holds the line low.
    void set_interrupt_listener(std::function<void(bool asserted)> fn) { on_int_ = std::move(fn); }
    // Board power: the battery FET off without VBUS (Off), VBUS back after ship mode or shutdown
    // (On), a system power reset (Cycle).
    void set_power_listener(std::function<void(PowerEvent)> fn) { on_power_ = std::move(fn); }
    bool shipped() const { return shipped_; }
    bool host_mode() const { return host_mode_; }
    // Power-on reset: every register to its power-on value.
    void power_on_reset();

    // ---- introspection ----
    uint8_t reg(uint8_t address) const { return address < kRegisters ? regs_[address] : 0xFF; }
    // Forces a register's content (a test's way to present an exact ADC reading).
    void set_reg(uint8_t address, uint8_t value) {
        if (address < kRegisters) {
            regs_[address] = value;
        }
    }
    uint16_t reg16(uint8_t address) const {
        return static_cast<uint16_t>(reg(address) << 8 | reg(static_cast<uint8_t>(address + 1)));
    }
    unsigned int_pulses() const { return int_pulses_; }
    uint8_t charge_state() const { return (regs_[0x1C] >> 5) & 7; }
    std::string serialize() const;
    bool deserialize(const std::string& text);

    // ---- I2cDevice ----
    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override { expect_pointer_ = false; }

private:
    void reset_registers();
    void write_reg(uint8_t address, uint8_t value);
    void evaluate();
    void set_status(const std::array<uint8_t, 7>& status);
    void refresh_adc();
    void raise_flags(unsigned index, uint8_t bits);
    void pulse_int();
    void apply_power_switch();
    void schedule_ico();
    void schedule_watchdog();

    Config config_;
    std::array<uint8_t, kRegisters> regs_{};
    uint8_t pointer_ = 0;
    bool expect_pointer_ = false;
    bool host_mode_ = false;
    bool shipped_ = false;
    bool terminated_ = false;
    bool ico_done_ = false;
    bool ico_pending_ = false;
    uint64_t ico_event_ = 0;
    uint64_t watchdog_event_ = 0;
    uint64_t int_release_event_ = 0;
    unsigned int_pulses_ = 0;
    Inputs in_;
    Outputs out_;
    std::function<void(bool)> on_int_;
    std::function<void(PowerEvent)> on_power_;
    // Cleared when the model goes: events it scheduled then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
