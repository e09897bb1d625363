// IQS7211E: capacitive trackpad controller, modelled from the chip's documented behaviour.
//
// Bus: 8-bit register numbers, each a 16-bit word sent low byte first; reads and writes move to
// the next register every two bytes. 0x00-0x1E read only (0x00 product number 0x0458), 0x1F-0x7C
// settings; unmapped registers read 0 and ignore writes.
//
// Communication windows: the chip pulls its open-drain RDY pin low when it has data (every
// sensing cycle while streaming or while Show Reset is set; in event mode only for enabled
// events) and serves the bus inside the window. A STOP closes the window (with Comms End Cmd
// set, only a STOP after a write to 0xFF); the chip's own I2C time-out (register 0x32, ms) closes
// it too, and that cycle's data is lost. Outside a window the chip holds the clock until it can
// serve (the model serves at once) or, optionally, does not acknowledge its address.
//
// Cycles follow the report rate of the current mode (registers 0x28-0x2C: Active, Idle-Touch,
// Idle, LP1, LP2) with the mode time-outs of 0x2D-0x30 (seconds, 0 = never). System control
// (0x33) commands: Ack Reset clears Show Reset; SW Reset and TP/ALP re-ATI take effect when the
// window closes; re-ATI holds the bus off for the ATI time and is reported once through "re-ATI
// occurred". The RDY pin doubles as MCLR: the world (the MCU) pulling it low outside a window
// resets the chip; it boots when the line is released. Every reset sets Show Reset.
//
// Fingers are scripted (two slots, positions in output resolution); an absent finger reads X/Y
// 0xFFFF and strength/area 0. More fingers than 0x42's high byte allows set Too Many Fingers and
// clear the finger data. Gestures, the ALP channel, suspend and the extended 0xE0xx space are not
// modelled (gestures read 0).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <sim/chip/i2c_bus.h>
#include <sim/chip/net.h>

namespace sim {

struct Iqs7211eConfig {
    // Power-on values of the settings section are not documented: these stand in for them.
    std::map<uint8_t, uint16_t> power_on = {
        {0x28, 10}, {0x29, 50}, {0x2A, 20}, {0x2B, 80}, {0x2C, 160},  // report rates, ms
        {0x2D, 10}, {0x2E, 60}, {0x2F, 10}, {0x30, 10},               // mode time-outs, s
        {0x32, 100},                                                  // I2C time-out, ms
        {0x42, 0x0205}, {0x43, 1000}, {0x44, 1000},                   // 2 fingers, resolution
    };
    uint64_t boot_us = 2'000;        // from reset release to the first cycle
    uint64_t ati_us = 40'000;        // a trackpad re-ATI
    uint64_t window_gap_us = 1'000;  // least time from a window's close to the next cycle
    uint16_t finger_area = 6;        // channels under a scripted finger
    bool nack_outside_window = false;
};

class Iqs7211e : public I2cDevice {
public:
    static constexpr uint16_t kProductNumber = 0x0458;

    explicit Iqs7211e(Iqs7211eConfig config = {});
    ~Iqs7211e() override;
    Iqs7211e(const Iqs7211e&) = delete;
    Iqs7211e& operator=(const Iqs7211e&) = delete;

    // The RDY/MCLR pin's net; the model adds its open-drain driver and watches the level.
    void connect_rdy(Net& net);
    // Supply on: a power-on reset, then the chip boots.
    void power_on();

    // ---- the world ----
    void touch_start(unsigned finger, uint16_t x, uint16_t y, uint16_t strength = 1000);
    void touch_move(unsigned finger, uint16_t x, uint16_t y);
    void touch_end(unsigned finger);
    // A reset of the chip's own (watchdog, brown-out): Show Reset, settings back to power-on.
    void inject_reset();
    void set_nack_outside_window(bool nack) { config_.nack_outside_window = nack; }
    void set_window_gap_us(uint64_t us) { config_.window_gap_us = us; }

    // ---- introspection ----
    bool window_open() const { return window_open_; }
    bool running() const { return running_; }
    bool show_reset() const { return show_reset_; }
    bool event_mode_active() const;
    uint16_t reg(uint8_t address) const { return regs_[address]; }
    unsigned windows_opened() const { return windows_; }
    unsigned windows_timed_out() const { return timeouts_; }
    unsigned resets() const { return resets_; }
    unsigned transactions_outside_window() const { return outside_; }
    // Mode: 0 Active, 1 Idle-Touch, 2 Idle, 3 LP1, 4 LP2.
    unsigned mode() const { return mode_; }

    // ---- I2cDevice ----
    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override;

private:
    struct Finger {
        bool down = false;
        uint16_t x = 0, y = 0, strength = 0;
    };
    void reset(bool power_on_reset);
    void boot_done();
    void schedule_cycle(uint64_t at_us);
    void cycle();
    void open_window();
    void close_window(bool timed_out);
    void write_word(uint8_t address, uint16_t value);
    void rdy_level(bool high);
    void drive_rdy(bool low);
    uint16_t info_flags() const;
    uint16_t report_rate_ms() const;
    void cancel_events();

    Iqs7211eConfig config_;
    std::array<uint16_t, 256> regs_{};
    std::array<Finger, 2> fingers_{};
    std::array<Finger, 2> reported_{};  // as last shown in a window (event detection)
    Net* rdy_ = nullptr;
    Net::DriverId rdy_driver_ = 0;
    unsigned rdy_watch_ = 0;
    bool driving_low_ = false;
    bool mclr_ = false;     // held in reset by the line
    bool running_ = false;  // booted and sensing
    bool window_open_ = false;
    bool show_reset_ = false;
    bool ati_running_ = false;
    bool re_ati_report_ = false;  // "re-ATI occurred" until shown once
    bool sw_reset_pending_ = false;
    bool re_ati_pending_ = false;
    bool wrote_end_cmd_ = false;
    unsigned mode_ = 0;
    uint64_t mode_since_us_ = 0;
    uint64_t window_opened_us_ = 0;
    uint64_t cycle_event_ = 0, timeout_event_ = 0, boot_event_ = 0, ati_event_ = 0;
    uint8_t pointer_ = 0;
    bool expect_pointer_ = false;
    bool low_byte_ = true;
    uint8_t pending_low_ = 0;
    unsigned windows_ = 0, timeouts_ = 0, resets_ = 0, outside_ = 0;
    bool in_transaction_window_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
