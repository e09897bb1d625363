// The Quarlo Tern main board around the simulated RP2350: the chip models on its buses and
// pins, pull resistors, and the application processor as the world sees it.
//
//   control bus (GPIO 20/21): PCAL6416 "control" at 0x20 (RESET GPIO 43, INT GPIO 46; pins 0-12
//                             keys to ground with pull-ups, pins 13-15 LED string power with
//                             pull-downs), TPS62868x display supply at 0x47 (EN GPIO 24)
//                             IQS7211E trackpad at 0x56 (RDY/MCLR GPIO 9, open drain, wired-AND
//                             with the MCU's pin, the chip's pull-up)
//   main bus (GPIO 22/23):    PCAL6416 "main" at 0x20 (RESET GPIO 38, the main board reset; INT
//                             GPIO 39; port 0 active-low status inputs with pull-ups, port 1
//                             rail enables and the maskrom strap with pull-downs)
//   display (HSTX pins):      JD9853 panel: SCL GPIO 18, data GPIO 19/16/15/14, CS GPIO 17, RESET
//                             GPIO 12, TE GPIO 5
//   CPU bus (GPIO 2/3):       the application processor's I2C master, the chip's I2C1 as slave;
//                             the interrupt line GPIO 35 (open drain, pulled up on the processor's
//                             side); the identification level from the PWM on GPIO 4 through the
//                             board's RC filter
//
// The application processor is powered while the main expander drives VCC5V0_SYS_S5_EN (pin 12)
// high; the maskrom strap (pin 15) is sampled when its power comes up. Booted normally it
// reports its CPU state over the CPU bus and streams frames on the frame link (GPIO 25 chip
// select, 26 clock, 28 data): sim/board/ap_processor.h.
//
// The power path (sim/world): charger, gauge, monitors and USB-C controllers on the main bus, the
// charger's INT on main input 2 and the FUSB302's on input 3, the headset on GPIO 42/47. When the
// charger cuts the board's supply (ship mode, shutdown, a system power reset) the core halts
// with a power cut; `power().board_powered()` tells whether the supply is back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sim/board/ap_master.h>
#include <sim/board/ap_processor.h>
#include <sim/board/feedback.h>
#include <sim/chip/chip.h>
#include <sim/devices/jd9853.h>
#include <sim/devices/iqs7211e.h>
#include <sim/devices/pcal6416.h>
#include <sim/devices/tps62868x.h>
#include <sim/world/power_world.h>

namespace sim {

struct BoardConfig {
    std::string run_dir;    // the run directory, where the program opens the endpoints
    std::string state_dir;  // non-empty: board state kept in STATE_DIR/board.state
    bool restore_state = false;       // an MCU reset: the expanders keep what they had
    bool ap_link_needs_power = false; // the endpoint refuses bus traffic while the AP is off
    bool ap_software = true;          // the processor boots, reports its states, sends frames
};

namespace board_pins {
inline constexpr unsigned kCpuSda = 2, kCpuScl = 3, kSaradc = 4, kVciEnable = 24,
                          kCpuInt = 35, kMainBoardReset = 38, kMainExpanderInt = 39,
                          kExpanderReset = 43, kExpanderInt = 46, kTouchpadRdy = 9;
}  // namespace board_pins

class Board {
public:
    // Wires the board onto `chip` (after simcore::init, before boot). Throws std::runtime_error
    // when the endpoint cannot be created.
    static std::unique_ptr<Board> attach(Chip& chip, const BoardConfig& config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Pcal6416& expander_control() { return control_; }
    Pcal6416& expander_main() { return main_; }
    Tps62868x& vci() { return vci_; }
    // The display panel on the HSTX pins (GPIO 12-19, TE on GPIO 5); its memory is the screen.
    Jd9853& panel() { return panel_; }
    Iqs7211e& touchpad() { return touchpad_; }
    ApProcessor& ap() { return ap_; }
    Chip& chip() { return chip_; }
    const BoardConfig& config() const { return config_; }
    // The status LEDs, the backlight and the haptic driver.
    Feedback& feedback() { return *feedback_; }
    PowerWorld& power() { return *power_; }

    // ---- the world ----
    // A key line (0-12) held or released.
    void set_key(unsigned bit, bool held);
    // A main-expander status input (port 0 bit 0-7) asserted (pulled low) or not.
    void set_main_input(unsigned bit, bool asserted);
    // LED string power lines (control pins 13-15) as levels, bits 13-15.
    uint16_t led_power_lines() const;
    // Main expander port 1 levels, bits 8-15.
    uint16_t main_outputs() const;
    double vci_volts() const { return vci_.output_volts(); }
    // The identification level the processor's SARADC sees (volts, 0-3.3).
    double identification_volts() const;
    double identification_duty() const;

    // Writes the expanders' state and the faults staged on the buses to STATE_DIR/board.state
    // (call before an MCU reset restart; restore_state reads them back, a power cut does not).
    bool save_state() const;
    std::string state_path() const;

private:
    Board(Chip& chip, const BoardConfig& config);
    void wire();
    bool load_state(bool chips);

    Chip& chip_;
    BoardConfig config_;
    Pcal6416 control_{"control"};
    Pcal6416 main_{"main"};
    Tps62868x vci_;
    Jd9853 panel_{chip_};
    Iqs7211e touchpad_;
    ApProcessor ap_;
    std::vector<std::pair<unsigned, unsigned>> watches_;  // (pin, watch id)
    Net::DriverId control_int_driver_ = 0, main_int_driver_ = 0;
    std::unique_ptr<Feedback> feedback_;
    std::unique_ptr<PowerWorld> power_;
};

}  // namespace sim
