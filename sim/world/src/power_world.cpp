/*
 * Simulates the power path in discrete steps, each of which carries the battery forward and then
 * brings all the chip models in line with the new state. Every change from outside is stored first
 * and followed by step(), which integrates the charger's previous current over the elapsed time,
 * feeds the charger new inputs, hands its outputs to the gauge and monitors, and re-arms the
 * one-second timer. The charger can call back during that update to switch the board's supply, so
 * board_powered_ may change in the middle of a step. The chip bus holds pointers to the models
 * from construction until the destructor detaches them.
 */
#include <sim/world/power_world.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <kernel/simcore.h>

namespace sim {
namespace {

// The index is the monitor number used by ina4230() and also the row of kRails, so the two tables
// must keep the same order.
constexpr std::array<uint8_t, 5> kIna4230Addresses = {0x40, 0x41, 0x46, 0x43, 0x44};
// The rails behind the five monitors: shunt, nominal voltage, share of the processor's load.
struct RailModel {
    // `volts` divides the rail's power to give its current, so it must not be zero.
    double shunt_ohm, volts, share;
};
// One row for each monitor, one column for each channel. The shares add up to 0.95, so the rails
// together show a little less than the processor's whole load.
constexpr std::array<std::array<RailModel, 4>, 5> kRails = {{
    {{{0.05, 0.75, 0.01}, {0.01, 3.3, 0.05}, {0.02, 0.85, 0.06}, {0.01, 3.3, 0.08}}},
    {{{0.02, 0.51, 0.03}, {0.01, 0.75, 0.12}, {0.02, 0.75, 0.08}, {0.02, 0.75, 0.07}}},
    {{{0.02, 3.3, 0.01}, {0.05, 3.3, 0.005}, {0.02, 1.05, 0.05}, {0.02, 1.8, 0.04}}},
    {{{0.01, 0.75, 0.2}, {0.05, 1.2, 0.005}, {0.02, 1.8, 0.01}, {0.01, 0.75, 0.1}}},
    {{{0.05, 0.75, 0.005}, {0.02, 0.85, 0.01}, {0.02, 0.75, 0.01}, {0.05, 0.85, 0.005}}},
}};

// Open-circuit voltage of a two-cell pack (high-voltage cells, 4.33 V full) by state of charge.
constexpr std::array<std::pair<double, double>, 10> kOcv = {{
    {0.00, 6.00}, {0.05, 6.70}, {0.10, 7.10}, {0.20, 7.30}, {0.40, 7.50},
    {0.60, 7.72}, {0.80, 8.00}, {0.90, 8.25}, {0.95, 8.42}, {1.00, 8.64},
}};

}  // namespace

// Interpolates linearly between the two table points around the state of charge. At 0.5 these are
// 0.40 and 0.60, which gives 7.50 + 0.22 * 0.1 / 0.2 = 7.61 V. The table must rise strictly in its
// first column, or the division breaks.
double Battery::ocv_v() const {
    const double s = std::clamp(soc(), 0.0, 1.0);
    for (size_t i = 1; i < kOcv.size(); i++) {
        if (s <= kOcv[i].first) {
            const auto [s0, v0] = kOcv[i - 1];
            const auto [s1, v1] = kOcv[i];
            return v0 + (v1 - v0) * (s - s0) / (s1 - s0);
        }
    }
    // The clamp keeps s at 1.00 or below, which the last entry matches, so a numeric charge
    // returns inside the loop.
    return kOcv.back().second;
}

PowerWorld::PowerWorld(Chip& chip) : chip_(chip), headset_(chip) {
    for (auto& m : ina4230_) {
        m = std::make_unique<Ina4230Model>();
    }
    chip_.bus_main.attach(Bq2579xModel::kAddress, &charger_);
    chip_.bus_main.attach(Bq28z620Model::kAddress, &gauge_);
    chip_.bus_main.attach(0x45, &ina219_);
    for (size_t i = 0; i < ina4230_.size(); i++) {
        chip_.bus_main.attach(kIna4230Addresses[i], ina4230_[i].get());
    }
    chip_.bus_main.attach(Fusb302Model::kAddress, &fusb302_);
    chip_.bus_main.attach(Hd3ss3220Model::kAddress, &hd3ss3220_);
    // Off and On update board_powered_ before telling the board, so a listener that asks sees the
    // new state. A cycle leaves the flag alone, as the board ends up powered again.
    charger_.set_power_listener([this](Bq2579xModel::PowerEvent e) {
        switch (e) {
        case Bq2579xModel::PowerEvent::Off:
            board_powered_ = false;
            if (on_board_) {
                on_board_(PowerEvent::Off);
            }
            break;
        case Bq2579xModel::PowerEvent::On:
            board_powered_ = true;
            if (on_board_) {
                on_board_(PowerEvent::On);
            }
            break;
        case Bq2579xModel::PowerEvent::Cycle:
            if (on_board_) {
                on_board_(PowerEvent::Cycle);
            }
            break;
        }
    });
    // Sets the time base first, so this step covers zero seconds: it moves no charge but gives the
    // chips their first readings and starts the timer.
    last_step_us_ = simcore::now_us();
    step();
}

PowerWorld::~PowerWorld() {
    // The pending event captures `this` and must not fire after the object is gone. Zero means
    // that none is pending.
    if (step_event_) {
        simcore::cancel(step_event_);
    }
    // Leaves the addresses free, so another world can be attached to the same chip.
    for (uint8_t a : {Bq2579xModel::kAddress, Bq28z620Model::kAddress, uint8_t(0x45),
                      Fusb302Model::kAddress, Hd3ss3220Model::kAddress}) {
        chip_.bus_main.detach(a);
    }
    for (uint8_t a : kIna4230Addresses) {
        chip_.bus_main.detach(a);
    }
}

void PowerWorld::set_main_input_listener(std::function<void(unsigned, bool)> fn) {
    main_input_ = std::move(fn);
    // The interrupt outputs are connected here and not in the constructor, so pulses before this
    // call reach nobody.
    charger_.set_interrupt_listener([this](bool asserted) {
        if (main_input_) {
            main_input_(2, asserted);
        }
    });
    fusb302_.set_interrupt_listener([this](bool asserted) {
        if (main_input_) {
            main_input_(3, asserted);
        }
    });
}

double PowerWorld::system_load_w() const {
    if (!board_powered_) {
        return 0;
    }
    return kBoardLoadW + (ap_load_ ? kApLoadW : 0);
}

void PowerWorld::schedule() {
    // step() is also called directly between ticks. Dropping the pending event keeps one timer
    // running instead of adding another chain with each call.
    if (step_event_) {
        simcore::cancel(step_event_);
    }
    step_event_ = simcore::schedule_in(kStepUs, [this] {
        // This event has fired, so its id is cleared before step() reaches schedule(), which would
        // otherwise try to cancel it.
        step_event_ = 0;
        step();
    });
}

// The charge must be integrated before apply_outputs() replaces the charger's outputs, since the
// old current is the one that flowed during dt. A positive current charges: 1 A for 1 s adds 1000
// / 3600 = 0.28 mAh. Two steps at the same instant add nothing, and the charge stays between 0 and
// the capacity.
void PowerWorld::step() {
    const uint64_t now = simcore::now_us();
    const double dt = static_cast<double>(now - last_step_us_) / 1e6;
    last_step_us_ = now;
    // The battery carries the current the charger chose since the last step.
    battery_.charge_mah = std::clamp(
        battery_.charge_mah + charger_.outputs().battery_a * 1000.0 * dt / 3600.0, 0.0,
        battery_.capacity_mah);
    apply_outputs();
    schedule();
}

void PowerWorld::apply_outputs() {
    Bq2579xModel::Inputs in;
    in.vbus_v = usb_.present ? usb_.volts : 0;
    in.source_limit_a = usb_.present ? usb_.amps : 0;
    in.battery_ocv_v = battery_.ocv_v();
    in.battery_r_ohm = battery_.resistance_ohm;
    in.battery_present = battery_.present;
    in.system_load_w = system_load_w();
    in.thermistor_c = battery_.temperature_c;
    // The die warms by one degree for each watt of load: 30.6 C for the board alone, 36.6 C with
    // the processor running.
    in.die_c = 30 + in.system_load_w;
    const Bq2579xModel::Outputs& out = charger_.update(in, 0);

    Bq28z620Model::Battery g;
    g.voltage_v = out.vbat_v;
    g.current_a = out.battery_a;
    g.temperature_c = battery_.temperature_c;
    g.remaining_mah = battery_.charge_mah;
    g.full_charge_mah = battery_.capacity_mah;
    g.design_mah = battery_.capacity_mah;
    g.cycle_count = battery_.cycles;
    // State 7 is the one describe() calls "charged".
    g.fully_charged = charger_.charge_state() == 7;
    gauge_.measure(g);

    // Asks for the load again instead of using in.system_load_w, because update() may have
    // switched the board off through the listener. A dead system rail gives 0 A rather than a
    // division by zero.
    ina219_.set_measured(out.vsys_v, out.vsys_v > 0 ? system_load_w() / out.vsys_v : 0);
    fusb302_.set_vbus(in.vbus_v);
    for (size_t chip = 0; chip < ina4230_.size(); chip++) {
        for (unsigned ch = 0; ch < 4; ch++) {
            const RailModel& r = kRails[chip][ch];
            const bool on = ap_load_ && board_powered_;
            // A rail's current is its share of the 6 W divided by its voltage: 0.2 at 0.75 V gives
            // 1.6 A. When off, voltage and current are both 0.
            ina4230_[chip]->set_rail(
                ch, {r.shunt_ohm, on ? r.volts : 0, on ? kApLoadW * r.share / r.volts : 0});
        }
    }
}

void PowerWorld::usb_plug(double volts, double amps) {
    // Plugging in again with other values changes the source but is not a new attachment for the
    // Type-C chip.
    const bool was = usb_.present;
    usb_ = {true, volts, amps};
    if (!was) {
        hd3ss3220_.attach_source(amps);
    }
    step();
    // If the charger already reported On during step(), the flag is set and the board is not told
    // twice.
    if (!board_powered_) {
        // VBUS supplies the system again (the charger, if it was shipped, woke in step()).
        board_powered_ = true;
        if (on_board_) {
            on_board_(PowerEvent::On);
        }
    }
}

void PowerWorld::usb_unplug() {
    if (usb_.present) {
        hd3ss3220_.detach();
    }
    // The voltage and current are kept and still saved by serialize_world(); apply_outputs()
    // ignores them while `present` is false.
    usb_.present = false;
    step();
}

void PowerWorld::set_battery_charge(double fraction) {
    battery_.charge_mah = std::clamp(fraction, 0.0, 1.0) * battery_.capacity_mah;
    step();
}

void PowerWorld::set_battery_temperature(double celsius) {
    battery_.temperature_c = celsius;
    step();
}

void PowerWorld::set_ap_load(bool on) {
    ap_load_ = on;
    step();
}

std::string PowerWorld::usb_text() const {
    if (!usb_.present) {
        return "unplugged";
    }
    char buf[48];
    snprintf(buf, sizeof buf, "%.2fV %.2fA", usb_.volts, usb_.amps);
    return buf;
}

std::string PowerWorld::describe() const {
    // Indexed by the charger's charge state, which must stay within 0 to 7.
    static const char* const kChg[] = {"not charging", "trickle", "pre-charge", "fast charge (CC)",
                                       "taper (CV)",   "reserved", "top-off", "charged"};
    const auto& out = charger_.outputs();
    char buf[512];
    // The register fields count in steps of 10 mA or 10 mV: a VREG field of 0x361 is 865, shown as
    // 8650 mV.
    snprintf(buf, sizeof buf,
             "battery %.1f%% %.0f/%.0f mAh %.3f V %+.0f mA %.1fC; usb %s; load ap %s %.1f W; "
             "charger %s, ICHG %u mA, VREG %u mV, IINDPM %u mA%s; board %s; %s",
             100.0 * battery_.soc(), battery_.charge_mah, battery_.capacity_mah, out.vbat_v,
             out.battery_a * 1000, battery_.temperature_c,
             usb_text().c_str(),
             ap_load_ ? "on" : "off", system_load_w(), kChg[charger_.charge_state()],
             (charger_.reg16(0x03) & 0x1FF) * 10, (charger_.reg16(0x01) & 0x7FF) * 10,
             (charger_.reg16(0x06) & 0x1FF) * 10, charger_.shipped() ? ", battery FET off" : "",
             board_powered_ ? "powered" : "off", headset_.describe().c_str());
    return buf;
}

std::string PowerWorld::serialize_world() const {
    char buf[256];
    // deserialize_world() reads these eight fields by position, so both formats must change
    // together. Resistance, cycle count and battery presence are not saved.
    snprintf(buf, sizeof buf, "%.3f %.3f %.2f %d %.3f %.3f %d %d", battery_.capacity_mah,
             battery_.charge_mah, battery_.temperature_c, usb_.present ? 1 : 0, usb_.volts,
             usb_.amps, ap_load_ ? 1 : 0, board_powered_ ? 1 : 0);
    return buf;
}

bool PowerWorld::deserialize_world(const std::string& text) {
    // Parses into copies, so a rejected text leaves the world as it was. All eight fields must be
    // read, the capacity must be above zero and the charge must lie between 0 and the capacity.
    Battery b = battery_;
    UsbSource u;
    int present = 0, ap = 0, powered = 1;
    if (sscanf(text.c_str(), "%lf %lf %lf %d %lf %lf %d %d", &b.capacity_mah, &b.charge_mah,
               &b.temperature_c, &present, &u.volts, &u.amps, &ap, &powered) != 8 ||
        !(b.capacity_mah > 0) || b.charge_mah < 0 || b.charge_mah > b.capacity_mah) {
        return false;
    }
    u.present = present != 0;
    battery_ = b;
    usb_ = u;
    ap_load_ = ap != 0;
    board_powered_ = powered != 0;
    if (usb_.present) {
        hd3ss3220_.attach_source(usb_.amps);
    }
    step();
    return true;
}

std::string PowerWorld::serialize_chips() const {
    return charger_.serialize() + " " + gauge_.serialize();
}

bool PowerWorld::deserialize_chips(const std::string& text) {
    // Starts looking beyond the charger's register digits, two for each register, and the
    // character after them, so a space up to that point is not taken for the one between the
    // chips. A text that is too short finds nothing and is refused.
    const auto space = text.find(' ', Bq2579xModel::kRegisters * 2 + 1);
    if (space == std::string::npos) {
        return false;
    }
    if (!charger_.deserialize(text.substr(0, space)) || !gauge_.deserialize(text.substr(space + 1))) {
        return false;
    }
    // Recomputes the outputs from the restored registers, so the readings match them at once.
    step();
    return true;
}

}  // namespace sim
