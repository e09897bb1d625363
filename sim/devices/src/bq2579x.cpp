/*
 * Models a battery charger with power path as a register file plus a steady-state calculation.
 * Inputs arrive through update() and register accesses through the I2C methods; both lead to
 * evaluate(), which derives currents, voltages and status from the registers and the stored
 * inputs. set_status() turns status changes into latched flags and interrupt pulses. The watchdog,
 * the input current optimizer, the power-off delay and the interrupt release run as simcore events
 * that come back into the same state.
 */
#include <sim/devices/bq2579x.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <kernel/simcore.h>

namespace sim {
namespace {

// Names ending in Hi are the high byte of a 16-bit value; the low byte sits at the next address.
constexpr uint8_t kVregHi = 0x01, kIchgHi = 0x03, kIindpmHi = 0x06, kPrecharge = 0x08,
                  kTermination = 0x09, kRecharge = 0x0A, kCtrl0 = 0x0F, kCtrl1 = 0x10,
                  kCtrl2 = 0x11, kMppt = 0x15, kIcoHi = 0x19, kStatus0 = 0x1B, kFlag0 = 0x22,
                  kMask0 = 0x28, kAdcCtrl = 0x2E, kAdcDis0 = 0x2F, kPartInfo = 0x48;
constexpr uint8_t kCtrl0Term = 1u << 1, kCtrl0Hiz = 1u << 2, kCtrl0ForceIco = 1u << 3,
                  kCtrl0Ico = 1u << 4, kCtrl0Chg = 1u << 5;
constexpr uint8_t kAdcEnable = 1u << 7, kAdcOneShot = 1u << 6;
constexpr double kVbusPresentV = 3.4;
constexpr double kEfficiency = 0.92;
constexpr uint64_t kIntPulseUs = 256;
constexpr uint64_t kIcoUs = 500'000;
constexpr uint64_t kShipDelayUs = 10'000'000;
// Indexed by the low three bits of kCtrl1. The power-on value 0x05 gives 40000 ms, and index 0
// turns the watchdog off.
constexpr std::array<uint32_t, 8> kWatchdogMs = {0, 500, 1000, 2000, 20000, 40000, 80000, 160000};

// Power-on values for a 2S PROG setting (VSYSMIN 7 V, VREG 8.4 V, ICHG 1 A, IINDPM 3 A).
constexpr std::array<std::pair<uint8_t, uint8_t>, 24> kPowerOn = {{
    {0x00, 0x12}, {0x01, 0x03}, {0x02, 0x48}, {0x03, 0x00}, {0x04, 0x64}, {0x05, 0x24},
    {0x06, 0x01}, {0x07, 0x2C}, {0x08, 0xC3}, {0x09, 0x05}, {0x0A, 0x63}, {0x0B, 0x00},
    {0x0C, 0xDC}, {0x0D, 0x4B}, {0x0E, 0x3D}, {0x0F, 0xA2}, {0x10, 0x05}, {0x11, 0x40},
    {0x13, 0x10}, {0x14, 0x16}, {0x16, 0xC0}, {0x17, 0x7A}, {0x18, 0x54}, {0x2E, 0x30},
}};

// Covers the optimizer result, status and flags (0x19-0x27), the ADC results and the part number.
// The model itself still changes these through regs_ directly.
bool read_only(uint8_t a) {
    return (a >= 0x19 && a <= 0x27) || (a >= 0x31 && a <= 0x46) || a == kPartInfo;
}

// The board's TS divider: REGN - 5.23 k - TS - (31.6 k || NTC) - ground; NTC 10 k, B 3380 K.
double ts_percent(double celsius) {
    // At 25 C the NTC is 10 k; in parallel with 31.6 k that is about 7596 ohm, so TS sits at 7596
    // / 12826 = 59.2 % of REGN.
    const double ntc = 10000.0 * std::exp(3380.0 * (1.0 / (celsius + 273.15) - 1.0 / 298.15));
    const double low = 31600.0 * ntc / (31600.0 + ntc);
    return 100.0 * low / (5230.0 + low);
}

}  // namespace

Bq2579xModel::Bq2579xModel() : Bq2579xModel(Config{}) {}
// Only the registers are set here; the outputs are first computed by update() or by a register
// write that reaches evaluate().
Bq2579xModel::Bq2579xModel(Config config) : config_(config) { reset_registers(); }

// Scheduled callbacks hold their own copy of alive_ and test it before touching the model, so
// events left in the queue do nothing once it is gone.
Bq2579xModel::~Bq2579xModel() { *alive_ = false; }

// Also cancels the optimizer and watchdog events, since either would otherwise fire later and
// alter freshly reset registers. Leaves shipped_ and the bus pointer alone; power_on_reset()
// clears those.
void Bq2579xModel::reset_registers() {
    regs_.fill(0);
    for (auto [a, v] : kPowerOn) {
        regs_[a] = v;
    }
    regs_[kPartInfo] = config_.part_information;
    // Until the optimizer has a result, its limit register mirrors the input current limit.
    regs_[kIcoHi] = regs_[kIindpmHi];
    regs_[kIcoHi + 1] = regs_[kIindpmHi + 1];
    regs_[kStatus0] = 0x20;  // default mode, watchdog expired
    host_mode_ = false;
    terminated_ = false;
    ico_done_ = false;
    if (ico_event_) {
        simcore::cancel(ico_event_);
        ico_event_ = 0;
    }
    if (watchdog_event_) {
        simcore::cancel(watchdog_event_);
        watchdog_event_ = 0;
    }
}

void Bq2579xModel::power_on_reset() {
    reset_registers();
    shipped_ = false;
    pointer_ = 0;
    evaluate();
}

const Bq2579xModel::Outputs& Bq2579xModel::update(const Inputs& inputs, double dt_s) {
    (void)dt_s;
    // Must be taken before in_ is overwritten: waking needs a rising edge of VBUS, not just its
    // presence.
    const bool had_vbus = in_.vbus_v > kVbusPresentV;
    in_ = inputs;
    const bool vbus = in_.vbus_v > kVbusPresentV;
    if (shipped_ && vbus && !had_vbus) {
        // An adapter wakes the chip from ship mode or shutdown.
        power_on_reset();
        if (on_power_) {
            on_power_(PowerEvent::On);
        }
    }
    // Unplugging the adapter forgets a finished charge, so the next plug-in starts a new one.
    if (!vbus) {
        terminated_ = false;
    }
    evaluate();
    if (regs_[kAdcCtrl] & kAdcEnable) {
        refresh_adc();
    }
    // Runs on each update so that a power-off request made while VBUS was present takes effect
    // once the adapter is gone.
    apply_power_switch();
    return out_;
}

// Solves the operating point from scratch each time; only terminated_ and the optimizer state
// carry over between calls. With the power-on registers the limits are VREG 0x348 = 8.40 V, ICHG
// 1.00 A, IINDPM 3.00 A, termination 5 x 40 mA = 0.2 A and precharge 3 x 40 mA = 0.12 A.
void Bq2579xModel::evaluate() {
    const bool vbus = in_.vbus_v > kVbusPresentV;
    const uint8_t ctrl0 = regs_[kCtrl0];
    const bool hiz = ctrl0 & kCtrl0Hiz;
    const double vreg = (reg16(kVregHi) & 0x7FF) * 0.010;
    const double ichg = (reg16(kIchgHi) & 0x1FF) * 0.010;
    const double iterm = (regs_[kTermination] & 0x1F) * 0.040;
    const double iprechg = (regs_[kPrecharge] & 0x3F) * 0.040;
    const double vrechg = 0.05 + (regs_[kRecharge] & 0x0F) * 0.05;
    const double iindpm = std::max(0.1, (reg16(kIindpmHi) & 0x1FF) * 0.010);
    const double ocv = in_.battery_ocv_v, r = in_.battery_r_ohm;
    const double t = in_.thermistor_c;

    double input_limit = vbus ? std::min(iindpm, in_.source_limit_a) : 0;
    if (vbus && ico_done_) {
        input_limit = std::min(input_limit, (reg16(kIcoHi) & 0x1FF) * 0.010);
    }
    if (hiz) {
        input_limit = 0;
    }
    // Example: 5 V at a 3 A limit gives 5 x 3 x 0.92 = 13.8 W. The system load is served first, so
    // p_avail turns negative when the input cannot carry it.
    const double p_in = vbus ? in_.vbus_v * input_limit * kEfficiency : 0;
    const double p_avail = p_in - in_.system_load_w;
    const bool fet_on = !shipped_;

    // Gives hysteresis: with VREG 8.4 V and a 0.2 V recharge offset, a finished charge restarts
    // only when the open-circuit voltage is below 8.2 V.
    if (terminated_ && ocv < vreg - vrechg) {
        terminated_ = false;  // recharge
    }
    const bool ts_ok = t >= 0 && t <= 60;
    const bool may_charge = vbus && (ctrl0 & kCtrl0Chg) && !hiz && in_.battery_present && ts_ok &&
                            !terminated_ && fet_on;
    uint8_t chg_stat = terminated_ ? 7 : 0;
    bool input_limited = false;
    double i = 0;
    if (may_charge) {
        // What the input leaves for the battery, at the battery's terminal voltage.
        const double i_guess = std::max(0.0, std::min(ichg, p_avail / std::max(ocv, 1.0)));
        const double i_power = p_avail / std::max(ocv + i_guess * r, 1.0);
        const double i_cv = (vreg - ocv) / r;
        // Picks the phase: precharge below 71.4 % of VREG (about 6.0 V for 8.4 V), constant
        // voltage once the current that reaches VREG is the smallest limit, otherwise constant
        // current. A negative i_power makes the battery discharge to help the input.
        if (ocv < 0.714 * vreg) {
            i = std::min(iprechg, i_power);
            chg_stat = 2;
        } else if (i_cv <= std::min(ichg, i_power)) {
            i = std::max(i_cv, 0.0);
            chg_stat = 4;
        } else {
            i = std::min(ichg, i_power);
            chg_stat = 3;
        }
        input_limited = i_power < std::min(ichg, i_cv);
        // Termination counts only in constant voltage, so a current held low by a weak input does
        // not end the charge.
        if (chg_stat == 4 && (ctrl0 & kCtrl0Term) && i < iterm) {
            terminated_ = true;
            chg_stat = 7;
            i = 0;
        }
    }
    if (!may_charge || chg_stat == 7) {
        // With an input, the battery covers only the shortfall: 2.3 W available against a 10 W
        // load at 7.4 V gives -7.7 / 7.4 = -1.04 A. Without one it carries the whole load. The 1.0
        // V floor avoids dividing by zero.
        i = vbus && !hiz ? std::min(0.0, p_avail / std::max(ocv, 1.0))
                         : -in_.system_load_w / std::max(ocv, 1.0);
        input_limited = vbus && p_avail < 0;
    }
    if (!fet_on || !in_.battery_present) {
        i = 0;
    }
    out_.battery_a = i;
    out_.vbat_v = in_.battery_present ? ocv + i * r : 0;
    out_.system_powered = (vbus && !hiz) || (fet_on && in_.battery_present);
    // With an input, the system rail is held at VSYSMIN or just above the battery, whichever is
    // higher: 0x12 gives 2.5 + 18 x 0.25 = 7.0 V. On battery alone it follows the battery and may
    // drop below that.
    const double vsysmin = 2.5 + (regs_[0x00] & 0x3F) * 0.25;
    out_.vsys_v = !out_.system_powered ? 0
                  : (vbus && !hiz)     ? std::max(vsysmin, out_.vbat_v + 0.05)
                                       : out_.vbat_v;
    out_.input_a = vbus && !hiz
                       ? (in_.system_load_w + std::max(i, 0.0) * out_.vbat_v) / kEfficiency /
                             in_.vbus_v
                       : 0;

    std::array<uint8_t, 7> status{};
    status[0] = static_cast<uint8_t>((vbus ? 0x0B : 0) | (host_mode_ ? 0 : 0x20) |
                                     (input_limited ? 0x80 : 0));
    const uint8_t vbus_stat = vbus ? ((regs_[kCtrl2] & 0x40) ? 3 : 5) : 0;
    const uint8_t ico_stat = !vbus || !(ctrl0 & kCtrl0Ico) ? 0 : (ico_done_ ? 2 : 1);
    status[1] = static_cast<uint8_t>(chg_stat << 5 | vbus_stat << 1 | (vbus ? 1 : 0));
    status[2] = static_cast<uint8_t>(ico_stat << 6 | (in_.battery_present ? 1 : 0));
    // Bit 0x20 is set by refresh_adc() and must be carried over, because set_status() overwrites
    // the register.
    status[3] = static_cast<uint8_t>((regs_[0x1E] & 0x20) | (out_.vsys_v < vsysmin ? 0x10 : 0));
    status[4] = static_cast<uint8_t>((t > 60 ? 0x01 : 0) | (t > 45 && t <= 60 ? 0x02 : 0) |
                                     (t >= 0 && t < 10 ? 0x04 : 0) | (t < 0 ? 0x08 : 0));
    set_status(status);

    // The pending event guards against queuing a second run, as evaluate() is called many times
    // during one.
    if (ico_stat == 1 && !ico_event_) {
        schedule_ico();
    }
    if (ico_stat != 2 && !ico_event_) {
        regs_[kIcoHi] = regs_[kIindpmHi];
        regs_[kIcoHi + 1] = regs_[kIindpmHi + 1];
    }
}

// The new status is stored before flags are raised, so an interrupt listener that reads the
// registers at once sees the state that caused the pulse.
void Bq2579xModel::set_status(const std::array<uint8_t, 7>& s) {
    std::array<uint8_t, 7> old;
    std::copy(regs_.begin() + kStatus0, regs_.begin() + kStatus0 + 7, old.begin());
    std::copy(s.begin(), s.end(), regs_.begin() + kStatus0);
    raise_flags(0, static_cast<uint8_t>(old[0] ^ s[0]));
    uint8_t f1 = 0;
    if ((s[1] & 1) && !(old[1] & 1)) {
        f1 |= 0x01;  // BC1.2 done
    }
    if ((old[2] ^ s[2]) & 0x01) {
        f1 |= 0x02;
    }
    if ((old[2] ^ s[2]) & 0x04) {
        f1 |= 0x04;
    }
    if ((old[1] ^ s[1]) & 0x1E) {
        f1 |= 0x10;
    }
    if ((old[2] ^ s[2]) & 0xC0) {
        f1 |= 0x40;
    }
    if ((old[1] ^ s[1]) & 0xE0) {
        f1 |= 0x80;
    }
    raise_flags(1, f1);
    // The 0x10 bit flags both edges; the 0x20 bit flags only when it becomes set.
    raise_flags(2, static_cast<uint8_t>(((old[3] ^ s[3]) & 0x10) | (s[3] & ~old[3] & 0x20)));
    raise_flags(3, static_cast<uint8_t>((old[4] ^ s[4]) & 0x1F));
}

// A masked bit still latches in its flag register; the mask suppresses only the pulse. An event
// whose flag is already set pulses again.
void Bq2579xModel::raise_flags(unsigned index, uint8_t bits) {
    if (!bits) {
        return;
    }
    regs_[kFlag0 + index] |= bits;
    if (bits & ~regs_[kMask0 + index]) {
        pulse_int();
    }
}

void Bq2579xModel::pulse_int() {
    int_pulses_++;
    if (!on_int_) {
        return;
    }
    // A new event during a pulse restarts the release timer, so the line stays asserted for 256 us
    // after the latest event.
    if (int_release_event_) {
        simcore::cancel(int_release_event_);
    }
    on_int_(true);
    int_release_event_ = simcore::schedule_in(kIntPulseUs, [this, alive = alive_] {
        if (!*alive) {
            return;
        }
        int_release_event_ = 0;
        on_int_(false);
    });
}

void Bq2579xModel::refresh_adc() {
    const bool vbus = in_.vbus_v > kVbusPresentV;
    if (!vbus && in_.battery_ocv_v < 2.9) {
        return;  // no valid supply: the conversion waits
    }
    // A set bit in the disable registers leaves that channel's last result in place. Voltages and
    // currents are stored in mV and mA, negative values in two's complement.
    const uint8_t off = regs_[kAdcDis0];
    auto put = [this](uint8_t a, int value) {
        const auto v = static_cast<uint16_t>(value);
        regs_[a] = static_cast<uint8_t>(v >> 8);
        regs_[a + 1] = static_cast<uint8_t>(v);
    };
    const double vbus_v = vbus ? in_.vbus_v - out_.input_a * 0.05 : 0;
    if (!(off & 0x80)) put(0x31, static_cast<int>(std::lround(out_.input_a * 1000)));
    if (!(off & 0x40)) put(0x33, static_cast<int>(std::lround(out_.battery_a * 1000)));
    if (!(off & 0x20)) put(0x35, static_cast<int>(std::lround(vbus_v * 1000)));
    if (!(regs_[0x30] & 0x10)) put(0x37, static_cast<int>(std::lround(vbus_v * 1000)));
    if (!(off & 0x10)) put(0x3B, static_cast<int>(std::lround(out_.vbat_v * 1000)));
    if (!(off & 0x08)) put(0x3D, static_cast<int>(std::lround(out_.vsys_v * 1000)));
    if (!(off & 0x04)) put(0x3F, static_cast<int>(std::lround(ts_percent(in_.thermistor_c) / 0.0976563)));
    if (!(off & 0x02)) put(0x41, static_cast<int>(std::lround(in_.die_c * 2)));
    const uint8_t s3 = regs_[0x1E];
    regs_[0x1E] = static_cast<uint8_t>(s3 | 0x20);
    raise_flags(2, static_cast<uint8_t>(~s3 & 0x20));
    // One-shot mode clears the enable bit, so update() stops refreshing until the host sets it
    // again.
    if (regs_[kAdcCtrl] & kAdcOneShot) {
        regs_[kAdcCtrl] &= static_cast<uint8_t>(~kAdcEnable);
    }
}

void Bq2579xModel::schedule_ico() {
    ico_event_ = simcore::schedule_in(kIcoUs, [this, alive = alive_] {
        if (!*alive) {
            return;
        }
        ico_event_ = 0;
        // VBUS may have gone or the optimizer been disabled while the event was pending; the
        // result is then dropped.
        if (in_.vbus_v <= kVbusPresentV || !(regs_[kCtrl0] & kCtrl0Ico)) {
            return;
        }
        const double iindpm = (reg16(kIindpmHi) & 0x1FF) * 0.010;
        // In 10 mA steps: a 3 A limit on a source good for 1.5 A gives 150, stored as 0x00 0x96.
        const auto code = static_cast<uint16_t>(
            std::lround(std::min(iindpm, in_.source_limit_a) * 100.0));
        regs_[kIcoHi] = static_cast<uint8_t>(code >> 8);
        regs_[kIcoHi + 1] = static_cast<uint8_t>(code);
        ico_done_ = true;
        evaluate();
    });
}

// Restarts the full period, or just stops the timer when the selected code is 0.
void Bq2579xModel::schedule_watchdog() {
    if (watchdog_event_) {
        simcore::cancel(watchdog_event_);
        watchdog_event_ = 0;
    }
    const uint32_t ms = kWatchdogMs[regs_[kCtrl1] & 7];
    if (ms == 0) {
        return;
    }
    watchdog_event_ = simcore::schedule_in(uint64_t{ms} * 1000, [this, alive = alive_] {
        if (!*alive) {
            return;
        }
        watchdog_event_ = 0;
        // Back to default mode: the ADC stops and the limits return to their power-on values.
        host_mode_ = false;
        regs_[kAdcCtrl] = 0x30;
        for (uint8_t a : {kIchgHi, uint8_t(kIchgHi + 1), kIindpmHi, uint8_t(kIindpmHi + 1)}) {
            for (auto [pa, v] : kPowerOn) {
                if (pa == a) {
                    regs_[a] = v;
                }
            }
        }
        evaluate();
    });
}

void Bq2579xModel::apply_power_switch() {
    const uint8_t sdrv = (regs_[kCtrl2] >> 1) & 3;
    const bool vbus = in_.vbus_v > kVbusPresentV;
    // Testing shipped_ reports the power loss only once. evaluate() runs before the callback so
    // that the outputs already show the battery disconnected.
    if ((sdrv == 1 || sdrv == 2) && !vbus && !shipped_) {
        shipped_ = true;
        evaluate();
        if (on_power_) {
            on_power_(PowerEvent::Off);
        }
    }
}

void Bq2579xModel::write_reg(uint8_t a, uint8_t v) {
    // Parts whose information bits 5-3 read 001 ignore writes to register 0x15.
    if (a >= kRegisters || read_only(a) || (a == kMppt && (config_.part_information & 0x38) == 0x08)) {
        return;
    }
    const uint8_t old = regs_[a];
    switch (a) {
    case kTermination:
        // Register reset: the rest of the written value is dropped. host_mode_ is set again
        // because reset_registers() cleared it, although this write came from the host.
        if (v & 0x40) {
            reset_registers();
            host_mode_ = true;
            regs_[kTermination] = static_cast<uint8_t>(regs_[kTermination]);
            evaluate();
            return;
        }
        regs_[a] = v;
        break;
    case kCtrl1:
        regs_[a] = static_cast<uint8_t>(v & ~0x08);  // WD_RST self-clears
        break;
    case kCtrl0:
        regs_[a] = static_cast<uint8_t>(v & ~kCtrl0ForceIco);
        // Forcing a run or toggling the enable bit discards the old result; the evaluate() below
        // then starts a new run if VBUS is present and the optimizer enabled.
        if ((v & kCtrl0ForceIco) || ((v ^ old) & kCtrl0Ico)) {
            ico_done_ = false;
        }
        break;
    case kCtrl2:
        regs_[a] = static_cast<uint8_t>(v & ~0x80);
        // Code 3 asks for a power cycle: the field clears itself and only the listener is told,
        // with the registers kept.
        if (((v >> 1) & 3) == 3) {
            regs_[a] = static_cast<uint8_t>(regs_[a] & ~0x06);
            if (on_power_) {
                on_power_(PowerEvent::Cycle);
            }
        } else if (((v >> 1) & 3) != 0 && !(v & 0x01)) {
            // With bit 0 clear the write does not switch off by itself. The callback reads the
            // register and VBUS again, so a request withdrawn by then has no effect; with bit 0
            // set the switch happens within the write.
            simcore::schedule_in(kShipDelayUs, [this, alive = alive_] {
                if (*alive) {
                    apply_power_switch();
                }
            });
            evaluate();
            return;
        }
        break;
    default:
        regs_[a] = v;
        break;
    }
    evaluate();
    if (a == kCtrl2) {
        apply_power_switch();
    }
    if (a == kAdcCtrl && (v & kAdcEnable) && !(old & kAdcEnable)) {
        simcore::schedule_in(50'000, [this, alive = alive_] {
            if (*alive && (regs_[kAdcCtrl] & kAdcEnable)) {
                refresh_adc();
            }
        });
    }
}

bool Bq2579xModel::i2c_address(bool read, bool repeated) {
    (void)repeated;
    // Applies only to field value 1; a chip switched off with value 2 still answers.
    if (shipped_ && (regs_[kCtrl2] & 0x06) == 0x02) {
        return false;  // shutdown mode: I2C is off
    }
    // A read address keeps the pointer, so a write of the register number followed by a repeated
    // start reads from there.
    expect_pointer_ = !read;
    return true;
}

bool Bq2579xModel::i2c_write(uint8_t byte) {
    if (expect_pointer_) {
        expect_pointer_ = false;
        pointer_ = byte;
        return true;
    }
    const bool first_write = !host_mode_;
    host_mode_ = true;
    const uint8_t a = pointer_++;
    write_reg(a, byte);
    // Only the write that enters host mode and writes to kCtrl1 restart the watchdog. The extra
    // evaluate() refreshes the host mode status bit even when write_reg() ignored the address.
    if (first_write || a == kCtrl1) {
        schedule_watchdog();
        evaluate();
    }
    return true;
}

uint8_t Bq2579xModel::i2c_read() {
    const uint8_t a = pointer_++;
    if (a >= kRegisters) {
        return 0xFF;
    }
    const uint8_t v = regs_[a];
    // Flag registers clear when read, and the pointer moves on, so a burst read collects and
    // clears them in turn.
    if (a >= kFlag0 && a <= 0x27) {
        regs_[a] = 0;
    }
    return v;
}

// Two hex digits per register, a space, then four 0/1 digits. Inputs, outputs, the bus pointer and
// pending events are not saved.
std::string Bq2579xModel::serialize() const {
    std::string out;
    char buf[8];
    for (uint8_t v : regs_) {
        snprintf(buf, sizeof buf, "%02x", v);
        out += buf;
    }
    snprintf(buf, sizeof buf, " %d%d%d%d", host_mode_, shipped_, terminated_, ico_done_);
    return out + buf;
}

bool Bq2579xModel::deserialize(const std::string& text) {
    if (text.size() < kRegisters * 2 + 5) {
        return false;
    }
    // Parsed into a local array so that malformed text leaves the model unchanged.
    std::array<uint8_t, kRegisters> regs{};
    for (size_t i = 0; i < kRegisters; i++) {
        unsigned v = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) {
            return false;
        }
        regs[i] = static_cast<uint8_t>(v);
    }
    const char* f = text.c_str() + kRegisters * 2 + 1;
    regs_ = regs;
    host_mode_ = f[0] == '1';
    shipped_ = f[1] == '1';
    terminated_ = f[2] == '1';
    ico_done_ = f[3] == '1';
    return true;
}

}  // namespace sim
