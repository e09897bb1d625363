// The world around the power path: a two-cell battery, a USB source on the Type-C port, the loads
// on the system rail, and the chips that see them, all on the main I2C bus: the BQ25798 charger
// (0x6B), the BQ28Z620 gauge (0x55), the INA219 on VSYS (0x45), five INA4230s on the application
// processor's rails (0x40, 0x41, 0x46, 0x43, 0x44), the FUSB302 (0x22) and the HD3SS3220 (0x47);
// and the headset in the 3.5 mm socket.
//
// Time: the world steps once per simulated second (and at once after every change from outside):
// the charger decides the battery current from its own registers (limits, enables, thermistor),
// the battery integrates it, the gauge measures. The charger's interrupt output goes to the main
// expander's input 2, the FUSB302's to input 3 (through `main_input`). When the charger's battery
// FET goes off without VBUS (ship mode, shutdown) the board loses power (`board_power`), and
// VBUS brings it back; a system power reset is a power cycle.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sim/chip/chip.h>
#include <sim/devices/bq28z620.h>
#include <sim/devices/bq2579x.h>
#include <sim/devices/fusb302.h>
#include <sim/devices/hd3ss3220.h>
#include <sim/devices/headset.h>
#include <sim/devices/ina219.h>
#include <sim/devices/ina4230.h>

namespace sim {

struct Battery {
    double capacity_mah = 5000;
    double charge_mah = 3000;
    double temperature_c = 25;
    double resistance_ohm = 0.08;
    unsigned cycles = 12;
    bool present = true;
    double soc() const { return capacity_mah > 0 ? charge_mah / capacity_mah : 0; }
    // Open-circuit voltage of the pack at its state of charge.
    double ocv_v() const;
};

struct UsbSource {
    bool present = false;
    double volts = 5.0;
    double amps = 0.5;
};

class PowerWorld {
public:
    static constexpr double kBoardLoadW = 0.6;   // the microcontroller board, display, LEDs
    static constexpr double kApLoadW = 6.0;      // the application processor when running
    static constexpr uint64_t kStepUs = 1'000'000;

    enum class PowerEvent : uint8_t { Off, On, Cycle };

    explicit PowerWorld(Chip& chip);
    ~PowerWorld();
    PowerWorld(const PowerWorld&) = delete;
    PowerWorld& operator=(const PowerWorld&) = delete;

    // Wiring set by the board: the main expander's status inputs and the board's supply.
    void set_main_input_listener(std::function<void(unsigned bit, bool asserted)> fn);
    void set_board_power_listener(std::function<void(PowerEvent)> fn) { on_board_ = std::move(fn); }

    // ---- what the world does ----
    void usb_plug(double volts, double amps);
    void usb_unplug();
    void set_battery_charge(double fraction);
    void set_battery_temperature(double celsius);
    void set_ap_load(bool on);
    Headset& headset() { return headset_; }

    // ---- what it is ----
    const Battery& battery() const { return battery_; }
    const UsbSource& usb() const { return usb_; }
    bool ap_load() const { return ap_load_; }
    bool board_powered() const { return board_powered_; }
    double system_load_w() const;
    Bq2579xModel& charger() { return charger_; }
    Bq28z620Model& gauge() { return gauge_; }
    Ina219Model& ina219() { return ina219_; }
    Ina4230Model& ina4230(unsigned n) { return *ina4230_.at(n); }
    Fusb302Model& fusb302() { return fusb302_; }
    Hd3ss3220Model& hd3ss3220() { return hd3ss3220_; }
    // One line per part: battery, USB, load, charger, board, headset.
    std::string describe() const;

    // Runs one step now (also called every second).
    void step();

    // Persistence across an MCU reset: the physical state always, the chips' state when the
    // board kept its power.
    std::string serialize_world() const;
    bool deserialize_world(const std::string& text);
    std::string serialize_chips() const;
    bool deserialize_chips(const std::string& text);

private:
    void schedule();
    void apply_outputs();
    std::string usb_text() const;

    Chip& chip_;
    Battery battery_;
    UsbSource usb_;
    bool ap_load_ = false;
    bool board_powered_ = true;
    Bq2579xModel charger_;
    Bq28z620Model gauge_;
    Ina219Model ina219_;
    std::array<std::unique_ptr<Ina4230Model>, 5> ina4230_;
    Fusb302Model fusb302_;
    Hd3ss3220Model hd3ss3220_;
    Headset headset_;
    uint64_t last_step_us_ = 0;
    uint64_t step_event_ = 0;
    std::function<void(unsigned, bool)> main_input_;
    std::function<void(PowerEvent)> on_board_;
};

}  // namespace sim
