// DRV2605L haptic driver for ERM and LRA actuators, modelled from its documented register
// behaviour.
//
// Registers 0x00-0x22 with the reset values of the register map overview; 0x23-0xFF read 0 and
// ignore writes. The first byte of a write sets the register pointer; every data byte read or
// written moves it on by one (the pointer is kept across a stop). Status (0x00) is read-only;
// reading it clears DIAG_RESULT and OVER_TEMP. Mode bit 7 (DEV_RESET) returns every register to
// its reset value and clears itself; STANDBY (Mode bit 6, set at reset) stops playback at once.
//
// GO (0x0C) in mode 0 (internal trigger) plays the waveform sequencer: slots 0x04-0x0B in order
// until an effect id of 0, a slot with bit 7 set waits 10 ms per unit; GO reads 1 until the
// sequence ends, writing 0 cancels. Every effect started is recorded with its time. Mode 7 + GO
// runs the auto-calibration for a time inside the AUTO_CAL_TIME window (Control4 bits 5-4) and
// then writes A_CAL_COMP, A_CAL_BEMF and BEMF_GAIN from the simulated actuator, sets DIAG_RESULT
// when the actuator does not converge, and clears GO. Mode 6 + GO runs the diagnostics.
//
// EN low (the chip's shutdown): registers are kept, nothing can be read or written, playback
// stops. The chip still acknowledges its address then (its documentation); what it returns for a
// read is not documented (`disabled_read`).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Drv2605l : public I2cDevice {
public:
    static constexpr uint8_t kStatus = 0x00, kMode = 0x01, kLibrary = 0x03, kWaveSeq0 = 0x04,
                             kGo = 0x0C, kRatedVoltage = 0x16, kOdClamp = 0x17,
                             kAutoCalComp = 0x18, kAutoCalBemf = 0x19, kFeedback = 0x1A,
                             kControl1 = 0x1B, kControl4 = 0x1E, kLastRegister = 0x22;
    static constexpr uint8_t kStatusDiag = 0x08, kStatusOverTemp = 0x02, kStatusOverCurrent = 0x01;

    struct Actuator {
        bool connected = true;
        bool converges = true;  // false: the calibration ends with DIAG_RESULT set
        uint8_t comp = 0x0D;    // what the calibration finds
        uint8_t bemf = 0x8A;
        uint8_t bemf_gain = 2;
    };
    struct Config {
        bool ack_while_disabled = true;  // the chip acknowledges with EN low
        uint8_t disabled_read = 0x00;    // undocumented: the byte read with EN low
        // Calibration time per AUTO_CAL_TIME value (inside the documented windows).
        std::array<uint32_t, 4> auto_cal_ms = {250, 350, 600, 1100};
        uint32_t diagnostics_ms = 100;       // undocumented
        uint32_t effect_ms = 60;             // undocumented: a library effect's length
        Actuator actuator;
    };
    struct Playback {
        uint64_t time_us;
        uint8_t effect;
        bool operator==(const Playback&) const = default;
    };

    Drv2605l();
    explicit Drv2605l(Config config);
    ~Drv2605l() override;

    // ---- the world's side ----
    void set_enable(bool high);
    bool enabled() const { return enable_; }
    void set_actuator(const Actuator& actuator) { config_.actuator = actuator; }
    void set_effect_ms(uint32_t ms) { config_.effect_ms = ms; }
    uint8_t reg(uint8_t address) const { return address <= kLastRegister ? regs_[address] : 0; }
    // Test access: a register's content as if written by the chip itself.
    void poke(uint8_t address, uint8_t value);
    bool playing() const { return busy_ == Busy::Playing; }
    bool calibrating() const { return busy_ == Busy::Calibrating; }
    unsigned calibrations() const { return calibrations_; }
    unsigned resets() const { return resets_; }
    const std::vector<Playback>& playback() const { return playback_; }
    // Register writes refused because EN was low.
    unsigned swallowed_writes() const { return swallowed_; }

    // ---- I2cDevice ----
    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override { expect_pointer_ = false; }

private:
    enum class Busy : uint8_t { Idle, Playing, Calibrating, Diagnosing };
    void reset_registers();
    void write_register(uint8_t address, uint8_t value);
    void go();
    void stop_activity();
    void play_slot(unsigned slot);
    void finish_calibration();
    void schedule(uint64_t delay_us, void (Drv2605l::*fn)());

    Config config_;
    std::array<uint8_t, kLastRegister + 1> regs_{};
    bool enable_ = false;
    bool expect_pointer_ = false;
    uint8_t pointer_ = 0;
    Busy busy_ = Busy::Idle;
    unsigned slot_ = 0;
    uint64_t event_ = 0;
    unsigned calibrations_ = 0;
    unsigned resets_ = 0;
    unsigned swallowed_ = 0;
    std::vector<Playback> playback_;
};

}  // namespace sim
