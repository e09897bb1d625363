// The command "power": the power hardware's state, the consumption of the application processor's
// rails, and switching the device off, into ship mode, rebooting it or restarting the
// microcontroller into its boot ROM.
#include <power/power_cli.h>

#include <ina4230/ina4230.h>
#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <molt_hal/i2c.h>
#include <molt_hal/power.h>
#include <pd/pd.h>
#include <power/power.h>
#include <toolbox/property.h>

#include <cli/cli_args.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer on the caller's stack and hands the bytes to the thread's standard
// output. One call can emit at most 255 characters, escape sequences included; anything beyond
// that is dropped, so long output has to be split over several calls.
void print(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would have had, not the length it stored. A
    // 300-character result leaves 255 characters and the terminator in the buffer, so the length
    // written below is capped at 255. A negative value means a formatting error, and then nothing
    // is written.
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n > 0) {
        molt_thread_stdout_write(buffer, static_cast<size_t>(n) < sizeof(buffer)
                                             ? static_cast<size_t>(n)
                                             : sizeof(buffer) - 1);
    }
}

// " NAME" for every set bit with a name, in bit order; `none` when nothing was printed.
void print_bits(uint32_t value, const char* const* names, unsigned count, const char* none) {
    bool any = false;
    for (unsigned bit = 0; bit < count; bit++) {
        // A set bit whose entry is null is skipped silently. With kStatus0 the value 0x09 has bits
        // 0 and 3 set and prints " VBUS_PRESENT PG".
        if ((value >> bit & 1) && names[bit] != nullptr) {
            print(" %s", names[bit]);
            any = true;
        }
    }
    // This also covers a value whose set bits all lack a name. Callers that print more text on the
    // same line pass null to get no placeholder.
    if (!any && none != nullptr) {
        print("%s", none);
    }
}

// Output callback for property_value_out in "info": one line per property, with the key padded to
// 30 columns so the values line up. Lines do not depend on each other, so the last-item flag and
// the context are ignored.
void property_out(const char* key, const char* value, bool, void*) {
    print("%-30s: %s\r\n", key, value);
}

// Text of a reading for "info": its value, or "unknown" when the read failed (a value that was
// never read is never shown).
struct Reading {
    // The default text stays in place unless set() is called with ok true. The buffer holds 23
    // characters and a terminator.
    char text[24] = "unknown";
    // The attribute counts the implicit `this` as argument 1, which makes the format argument 3
    // and the first variable argument 4.
    __attribute__((format(printf, 3, 4))) void set(bool ok, const char* format, ...) {
        if (!ok) {
            return;
        }
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
};

// Takes the readings first and formats them afterwards from local copies. The readings are
// separate requests to the power service, so they are taken one after another and are not a
// snapshot of one instant. It returns true even when reads failed, because a failed read shows up
// as "unknown" and not as a usage error.
bool power_cli_info(PipeSide*, MoltString*) {
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    Bq2579xChargerStatusReg status{};
    Bq2579xFaultStatusReg fault{};
    bool enabled = false;
    uint8_t level = 0;
    float voltage = 0, temperature = 0, die = 0;
    int16_t current = 0, ibus = 0;
    uint16_t vbus = 0, ico = 0, ichg = 0;
    // The success flag of a read is kept next to its value, since a zero in the variable could be
    // a real reading or one that never arrived.
    const bool status_ok = power_bq2579x_get_charger_status(power, &status);
    (void)power_bq2579x_get_charger_fault(power, &fault);
    const bool enabled_ok = power_bq2579x_charge_is_enabled(power, &enabled);
    const bool level_ok = power_bq28z620_get_relative_state_of_charge(power, &level);
    const bool voltage_ok = power_bq28z620_get_voltage(power, &voltage);
    const bool current_ok = power_bq28z620_get_current(power, &current);
    const bool temperature_ok = power_bq28z620_get_temperature(power, &temperature);
    const bool vbus_ok = power_bq2579x_get_vbus_mv(power, &vbus);
    const bool ibus_ok = power_bq2579x_get_ibus_ma(power, &ibus);
    const bool ico_ok = power_bq2579x_get_ico_current_limit_ma(power, &ico);
    const bool ichg_ok = power_bq2579x_get_charge_current_limit_ma(power, &ichg);
    const bool die_ok = power_bq2579x_get_charger_temperature(power, &die);
    // Nothing below touches the service, so the record is released before the formatting starts.
    molt_record_close(RECORD_POWER);

    Reading r_state, r_level, r_voltage, r_current, r_ntc, r_vbus, r_ibus, r_ico, r_enabled,
        r_ichg, r_die;
    // Only the two ends of the charge state are told apart: 0 is "discharging", 7 is "charged",
    // and 1 to 6 are all "charging". A state of 4, the taper phase in kChgText, therefore reads
    // "charging".
    r_state.set(status_ok, "%s",
                status.chg_stat == 0   ? "discharging"
                : status.chg_stat == 7 ? "charged"
                                       : "charging");
    r_level.set(level_ok, "%u%%", level);
    // The gauge reports volts as a float: 8.25 becomes "8250 mV". The charger's bus voltage
    // further down is already in millivolts and is not scaled.
    r_voltage.set(voltage_ok, "%.0f mV", static_cast<double>(voltage) * 1000);
    // Both currents are signed: the battery's is negative while it discharges, the input's
    // while the charger feeds the port (OTG).
    r_current.set(current_ok, "%d mA", current);
    r_ntc.set(temperature_ok, "%.1fC", static_cast<double>(temperature));
    r_vbus.set(vbus_ok, "%.0f mV", static_cast<double>(vbus));
    r_ibus.set(ibus_ok, "%d mA", ibus);
    r_ico.set(ico_ok, "%u mA", ico);
    r_enabled.set(enabled_ok, "%u", enabled ? 1u : 0u);
    r_ichg.set(ichg_ok, "%u mA", ichg);
    r_die.set(die_ok, "%.1fC", static_cast<double>(die));

    // The two strings are owned by this function and are freed after the last property.
    PropertyValueContext p = {molt_string_alloc(), molt_string_alloc(), property_out, '.', false,
                              nullptr};
    // The number is the count of key parts that follow: one here, two for "BAT" and "level". With
    // a null format the last argument is finished text.
    property_value_out(&p, nullptr, 1, "state", r_state.text);
    property_value_out(&p, nullptr, 2, "BAT", "level", r_level.text);
    property_value_out(&p, nullptr, 2, "BAT", "voltage", r_voltage.text);
    property_value_out(&p, nullptr, 2, "BAT", "current", r_current.text);
    property_value_out(&p, nullptr, 2, "BAT", "NTC", r_ntc.text);
    property_value_out(&p, nullptr, 2, "USB", "voltage", r_vbus.text);
    property_value_out(&p, nullptr, 2, "USB", "current", r_ibus.text);
    property_value_out(&p, nullptr, 2, "USB", "current_limit", r_ico.text);
    property_value_out(&p, nullptr, 2, "charger", "enabled", r_enabled.text);
    property_value_out(&p, "%lu%%", 2, "charger", "level_limit", 255ul);
    property_value_out(&p, nullptr, 2, "charger", "current_limit", r_ichg.text);
    // Must be set just before the final property, so a property appended later has to go above
    // this line.
    p.last = true;
    property_value_out(&p, nullptr, 2, "charger", "temperature", r_die.text);
    molt_string_free(p.key);
    molt_string_free(p.value);
    return true;
}

// Measures the rails with driver instances of its own on the main I2C bus, without going through
// the power service. It sets the chips up once, redraws the table about twice a second until the
// pipe breaks or Ctrl+C (ETX) arrives, then releases the drivers.
bool power_consumption_cli(PipeSide* pipe, MoltString*) {
    Ina4230* chips[INA4230_RAIL_CHIPS] = {};
    for (unsigned n = 0; n < INA4230_RAIL_CHIPS; n++) {
        chips[n] = ina4230_init(&molt_hal_i2c_handle_main, ina4230_rail_addresses[n]);
        // A chip that does not initialize keeps its null entry. The loop below uses that to print
        // a failure line for it, while the other chips are still shown.
        if (chips[n] != nullptr) {
            for (uint8_t ch = 0; ch < 4; ch++) {
                // The rail table is indexed by chip and then channel, in the same order as the
                // address table, so both tables must be changed together. The shunt resistance and
                // the maximum current are handed to the driver before the first reading is taken.
                const Ina4230Rail& r = ina4230_rails[n][ch];
                ina4230_set_config_channel(chips[n], ch, r.name, r.shunt_om, r.max_current_a);
            }
        }
    }
    // Clears the screen once. Each pass then only moves the cursor to the top left corner and
    // writes over the old text, which avoids the flicker of clearing every time.
    print("\x1b[2J");
    // The pipe is checked once per pass, so a key press takes effect after the current pass and
    // its 500 ms delay.
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        print("\x1b[1;1H");
        for (long n = 0; n < INA4230_RAIL_CHIPS; n++) {
            print("INA4230 %ld\r\n", n);
            if (chips[n] == nullptr) {
                print("Failed to initialize INA4230 %ld\r\n", n);
                continue;
            }
            // The loop counter is a long to match %ld in the format; the driver takes the channel
            // as a uint8_t, hence the second variable.
            for (long ch = 0; ch < 4; ch++) {
                const auto c = static_cast<uint8_t>(ch);
                print("Channel %ld (%s): \tBus Voltage: %.3f V, \tShunt Voltage: %.3f mV, "
                      "\tCurrent: %.3f A, \tPower: %.3f W\r\n",
                      ch, ina4230_get_channel_name(chips[n], c),
                      static_cast<double>(ina4230_get_bus_voltage_v(chips[n], c)),
                      static_cast<double>(ina4230_get_shunt_voltage_mv(chips[n], c)),
                      static_cast<double>(ina4230_get_current_a(chips[n], c)),
                      static_cast<double>(ina4230_get_power_w(chips[n], c)));
            }
        }
        molt_delay_ms(500);
    }
    // The drivers were created for this run of the command, so they are released when it ends.
    for (Ina4230* chip : chips) {
        ina4230_free(chip);
    }
    return true;
}

// Waits until no USB input is present, then asks for the power switch.
bool power_switch_after_unplug(const char* message, Bq2579xPowerSwitch power_switch) {
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    print("%s\r\n", message);
    molt_delay_ms(100);
    // Has to start as false. Without a charger the request returns without touching it, so the
    // loop ends after one pass and the power switch request below then fails in turn.
    bool connected = false;
    // The delay comes after the check, so even with no USB input the command waits one second
    // before it switches, and an unplugged cable is noticed within about a second.
    do {
        (void)power_bq2579x_usb_is_connected(power, &connected);
        molt_delay_ms(1000);
    } while (connected);
    // The result goes back through the command to power_cli, which prints the command's usage line
    // when it is false.
    const bool ok = power_bq2579x_set_power_switch(power, power_switch);
    molt_record_close(RECORD_POWER);
    return ok;
}

// Differs from ship mode only in the message and the requested switch state; the waiting and the
// request are shared.
bool power_cli_off(PipeSide*, MoltString*) {
    return power_switch_after_unplug("Disconnect USB for shutdown\r", Bq2579xPowerShutdown);
}

bool power_cli_ship_mode(PipeSide*, MoltString*) {
    return power_switch_after_unplug("Disconnect USB for Ship Mode\r", Bq2579xPowerShipMode);
}

// Brings the PD controller and then the charger back to their configured defaults before the
// microcontroller restarts. The results are ignored on purpose: a chip that does not answer must
// not keep the device from rebooting. Each record is held only for its own call.
void reset_controllers() {
    auto* pd = static_cast<Pd*>(molt_record_open(RECORD_PD));
    (void)pd_reset_config(pd);
    molt_record_close(RECORD_PD);
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    (void)power_bq2579x_reset_config(power);
    molt_record_close(RECORD_POWER);
}

// Attempts at the charger's system power reset before the microcontroller resets itself.
constexpr int kRebootAttempts = 3;

// Tries the widest reset first and falls back to a narrower one. There is no return statement, so
// the function relies on molt_hal_power_reset not coming back.
bool power_cli_reboot(PipeSide*, MoltString*) {
    reset_controllers();
    molt_delay_ms(100);
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    // The charger's reset cuts power to everything; without a charger that answers the request
    // keeps failing, so after a few tries only the microcontroller restarts.
    for (int attempt = 0; attempt < kRebootAttempts; attempt++) {
        // Success only means that the charger took the request. If the system is still running a
        // second later, the loop is left and the microcontroller resets itself. If the request
        // fails all three times, that point is reached after about three seconds.
        if (power_bq2579x_set_power_switch(power, Bq2579xPowerReset)) {
            molt_delay_ms(1000);
            break;
        }
        molt_delay_ms(1000);
    }
    molt_record_close(RECORD_POWER);
    print("The charger did not reset the system: resetting the MCU\r\n");
    // Output still buffered would be lost in the reset, so it is flushed and given a few
    // milliseconds to leave.
    molt_thread_stdout_flush();
    molt_delay_ms(10);
    molt_hal_power_reset();
}

// Resets the controllers as "reboot" does, then goes to the boot ROM without asking the charger
// for a power reset. Here too there is no return statement: the last call must not come back.
bool power_cli_boot(PipeSide*, MoltString*) {
    reset_controllers();
    molt_hal_power_enter_bootsel();
}

// Tables for print_bits are indexed by bit number, starting at bit 0, so the order of the names is
// the register layout. A null entry keeps its place for a bit that is not shown.
const char* const kStatus0[] = {"VBUS_PRESENT", "AC1_PRESENT", "AC2_PRESENT", "PG",
                                "POORSRC",      "WD",          "VINDPM",      "IINDPM"};
const char* const kStatus3[] = {nullptr,   "PRECHG_TMR", "TRICHG_TMR", "CHG_TMR",
                                "VSYS",    "ADC_DONE",   "ACRB1",      "ACRB2"};
// Only bits 0 to 4 have names; the caller passes a count of 5, which must follow the length of
// this table.
const char* const kStatus4[] = {"TS_HOT", "TS_WARM", "TS_COOL", "TS_COLD", "VBATOTG_LOW"};
const char* const kFault0[] = {"VAC1_OVP", "VAC2_OVP", "CONV_OCP", "IBAT_OCP",
                               "IBUS_OCP", "VBAT_OVP", "VBUS_OVP", "IBAT_REG"};
// Bits 0, 1 and 3 have no name. A value of 0x0B would show its hex digits followed by the " ---"
// placeholder.
const char* const kFault1[] = {nullptr,   nullptr,   "TSHUT",   nullptr,
                               "OTG_UVP", "OTG_OVP", "VSYS_OVP", "VSYS_SHORT"};
// Indexed by the value of vbus_stat, not by bit. It has twelve entries, and show_once checks for
// values below 12 before it looks one up.
const char* const kVbusText[] = {"No Input",
                                 "USB SDP (500mA)",
                                 "USB CDP (1.5A)",
                                 "USB DCP (3.25A)",
                                 "DCP (HVDCP) (1.5A)",
                                 "Unknown adaptor (3A)",
                                 "Non-Standard Adapter (1A/2A/2.1A/2.4A)",
                                 "In OTG mode",
                                 "Not qualified adaptor",
                                 "Unknown",
                                 "Unknown",
                                 "Device directly powered from VBUS"};
// Indexed by chg_stat without a range check, so there must be an entry for every value the field
// can hold. The same goes for kIcoText with ico_stat and kSecurity with sec.
const char* const kChgText[] = {"Not Charging",           "Trickle Charge", "Pre-charge",
                                "Fast charge (CC mode)",  "Taper Charge (CV mode)", "Unknown",
                                "Top-off Timer Active Charging", "Charge Termination Done"};
const char* const kIcoText[] = {"ICO disabled", "ICO optimization in progress",
                                "Maximum input current detected", "Unknown"};
// Covers bits 0 to 12, matching the count of 13 passed in show_once. The two security bits above
// them are printed separately as text.
const char* const kControl[] = {"QMAX", "VOK", "R_DIS", "LDMD", nullptr, nullptr, nullptr,
                                nullptr, nullptr, "CHECKSUM_VALID", nullptr, nullptr, "AUTHCALM"};
// The low four bits hold the error code, a number and not flags, so they are null here and are
// decoded through kErrorCode. A raw value of 0x00C0 prints " DISCHARGING INITIALIZATION".
const char* const kBattery[] = {nullptr, nullptr, nullptr, nullptr, "FULLY_DISCHARGED",
                                "FULLY_CHARGED", "DISCHARGING", "INITIALIZATION",
                                "REMAINING_TIME_ALARM", "REMAINING_CAPACITY_ALARM", nullptr,
                                "TERMINATE_DISCHARGE_ALARM", "OVERTEMPERATURE_ALARM", nullptr,
                                "TERMINATE_CHARGE_ALARM", "OVERCHARGED_ALARM"};
const char* const kErrorCode[] = {"OK",         "Busy",         "Reserved Command",
                                  "Unsupported Command", "AccessDenied", "Overflow/Underflow",
                                  "BadSize",    "UnknownError"};
const char* const kSecurity[] = {"Full_Access", "Reserved", "Unsealed", "Sealed"};

// Draws one screen of raw readings from the monitor, the charger and the gauge. Results of the
// reads are ignored: the variables start at zero, so a missing chip shows zeros here where "info"
// would say "unknown". Lines begin with the escape sequence that erases the line, so that a
// shorter value leaves nothing of the longer one from the previous pass.
void show_once(Power* power) {
    // The monitor's calls return the value itself, and 0 without the chip. The current comes in
    // amperes and is scaled for display: 0.35 prints as 350.00mA.
    print("\x1b[2KINA219:\r\n\x1b[2K  VSYS:  %.3fV\r\n\x1b[2K  ISYS:  %.2fmA\r\n\x1b[2K  Shunt: "
          "%.4fmV\r\n\x1b[2K  Power: %.2fW\r\n\r\n",
          static_cast<double>(power_ina219_get_voltage_v(power)),
          static_cast<double>(power_ina219_get_current_a(power)) * 1000,
          static_cast<double>(power_ina219_get_shunt_voltage_mv(power)),
          static_cast<double>(power_ina219_get_power_w(power)));
    uint16_t vsys = 0, vbus = 0, vbat = 0, iindpm = 0, vreg = 0, ichg = 0, ico = 0;
    int16_t ibus = 0, ibat = 0;
    float chg_temp = 0, bat_temp = 0;
    (void)power_bq2579x_get_vsys_mv(power, &vsys);
    (void)power_bq2579x_get_vbus_mv(power, &vbus);
    (void)power_bq2579x_get_ibus_ma(power, &ibus);
    (void)power_bq2579x_get_vbat_mv(power, &vbat);
    (void)power_bq2579x_get_ibat_ma(power, &ibat);
    (void)power_bq2579x_get_charger_temperature(power, &chg_temp);
    (void)power_bq2579x_get_temperature_battery_celsius(power, &bat_temp);
    (void)power_bq2579x_get_input_current_limit_ma(power, &iindpm);
    (void)power_bq2579x_get_charge_voltage_limit_ma(power, &vreg);
    (void)power_bq2579x_get_charge_current_limit_ma(power, &ichg);
    (void)power_bq2579x_get_ico_current_limit_ma(power, &ico);
    // The three voltages arrive in whole millivolts. Dividing by 1000.0 keeps the fraction, so
    // 8250 prints as 8.250V, where an integer division would give 8.
    print("\x1b[2KBQ2579X:\r\n\x1b[2K  VSYS:    %.3fV\r\n\x1b[2K  VBUS:    %.3fV\r\n\x1b[2K  "
          "IBUS:    %dmA\r\n\x1b[2K  VBAT:    %.3fV\r\n\x1b[2K  IBAT:    %dmA\r\n\x1b[2K  "
          "ChgTemp: %.2fC\r\n\x1b[2K  BatTemp: %.2fC\r\n\x1b[2K  IINDPM:  %dmA\r\n\x1b[2K  VREG:  "
          "  %dmV\r\n\x1b[2K  ICHG:    %dmA\r\n\x1b[2K  ICO:     %dmA\r\n\r\n",
          vsys / 1000.0, vbus / 1000.0, ibus, vbat / 1000.0, ibat, static_cast<double>(chg_temp),
          static_cast<double>(bat_temp), iindpm, vreg, ichg, ico);
    // Zeroed first, so without the charger the registers print as 0x00 with the " ---"
    // placeholder.
    Bq2579xChargerStatusReg s{};
    (void)power_bq2579x_get_charger_status(power, &s);
    print("\x1b[2K  Status0: 0x%02X", s.data[0]);
    print_bits(s.data[0], kStatus0, 8, " ---");
    // This register is printed twice over: as the raw byte and decoded through its fields. A
    // vbus_stat of 12 or more has no entry in the table and becomes "Unknown".
    print("\r\n\x1b[2K  Status1: 0x%02X VBUS: \"%s\" CHG: \"%s\"", s.data[1],
          s.vbus_stat < 12 ? kVbusText[s.vbus_stat] : "Unknown", kChgText[s.chg_stat]);
    if (s.bc12_done_stat) {
        print(" BC1.2_DONE");
    }
    print("\r\n\x1b[2K  Status2: 0x%02X ICO: \"%s\"", s.data[2], kIcoText[s.ico_stat]);
    if (s.vbat_present_stat) {
        print(" VBAT_PRESENT");
    }
    if (s.dpdm_stat) {
        print(" DPDM");
    }
    if (s.treg_stat) {
        print(" TREG");
    }
    print("\r\n\x1b[2K  Status3: 0x%02X", s.data[3]);
    print_bits(s.data[3], kStatus3, 8, " ---");
    print("\r\n\x1b[2K  Status4: 0x%02X", s.data[4]);
    print_bits(s.data[4], kStatus4, 5, " ---");
    print("\r\n\r\n");
    Bq2579xFaultStatusReg f{};
    (void)power_bq2579x_get_charger_fault(power, &f);
    print("\x1b[2K  Fault0:  0x%02X", f.data[0]);
    print_bits(f.data[0], kFault0, 8, " ---");
    print("\r\n\x1b[2K  Fault1:  0x%02X", f.data[1]);
    print_bits(f.data[1], kFault1, 8, " ---");
    print("\r\n\r\n");

    // The gauge's voltages are floats in volts, while currents and power are signed whole numbers,
    // since they can flow both ways. Capacities and times are unsigned.
    float voltage = 0, temp = 0, int_temp = 0, chg_volt = 0;
    int16_t current = 0, avg_curr = 0, avg_pwr = 0, chg_curr = 0, standby = 0, max_load = 0;
    uint16_t rem = 0, full = 0, cycles = 0, design = 0, tte = 0, atte = 0, ttf = 0, stte = 0,
             mltte = 0;
    uint8_t soc = 0, soh = 0;
    (void)power_bq28z620_get_voltage(power, &voltage);
    (void)power_bq28z620_get_current(power, &current);
    (void)power_bq28z620_get_temperature(power, &temp);
    (void)power_bq28z620_get_internal_temperature(power, &int_temp);
    (void)power_bq28z620_get_remaining_capacity(power, &rem);
    (void)power_bq28z620_get_full_charge_capacity(power, &full);
    (void)power_bq28z620_get_average_current(power, &avg_curr);
    (void)power_bq28z620_get_average_power(power, &avg_pwr);
    (void)power_bq28z620_get_cycle_count(power, &cycles);
    (void)power_bq28z620_get_relative_state_of_charge(power, &soc);
    (void)power_bq28z620_get_state_of_health(power, &soh);
    (void)power_bq28z620_get_charging_voltage(power, &chg_volt);
    (void)power_bq28z620_get_charging_current(power, &chg_curr);
    (void)power_bq28z620_get_design_capacity(power, &design);
    (void)power_bq28z620_get_time_to_empty(power, &tte);
    (void)power_bq28z620_get_average_time_to_empty(power, &atte);
    (void)power_bq28z620_get_average_time_to_full(power, &ttf);
    (void)power_bq28z620_get_standby_current(power, &standby);
    (void)power_bq28z620_get_standby_time_to_empty(power, &stte);
    (void)power_bq28z620_get_max_load_current(power, &max_load);
    (void)power_bq28z620_get_max_load_time_to_empty(power, &mltte);
    print("\x1b[2KBQ28Z620:\r\n");
    print("\x1b[2K  Voltage:            %.3fV\r\n", static_cast<double>(voltage));
    print("\x1b[2K  Current:            %dmA\r\n", current);
    print("\x1b[2K  Temp:               %.2fC\r\n", static_cast<double>(temp));
    print("\x1b[2K  IntTemp:            %.2fC\r\n", static_cast<double>(int_temp));
    print("\x1b[2K  RemCap:             %dmAh\r\n", rem);
    print("\x1b[2K  FullCap:            %dmAh\r\n", full);
    print("\x1b[2K  AvgCurr:            %dmA\r\n", avg_curr);
    print("\x1b[2K  AvgPwr:             %dmW\r\n", avg_pwr);
    print("\x1b[2K  CycleCt:            %d\r\n", cycles);
    print("\x1b[2K  SoC:                %d%%\r\n", soc);
    print("\x1b[2K  SoH:                %d%%\r\n", soh);
    print("\x1b[2K  ChgVolt:            %.3fV\r\n", static_cast<double>(chg_volt));
    print("\x1b[2K  ChgCurr:            %dmA\r\n", chg_curr);
    print("\x1b[2K  DesignCap:          %dmAh\r\n", design);
    print("\x1b[2K  TimeToEmpty:        %d min\r\n", tte);
    print("\x1b[2K  AvgTimeToEmpty:     %d min\r\n", atte);
    print("\x1b[2K  TimeToFull:         %d min\r\n", ttf);
    print("\x1b[2K  StandbyCurr:        %dmA\r\n", standby);
    print("\x1b[2K  StandbyTimeToEmpty: %d min\r\n", stte);
    print("\x1b[2K  MaxLoadCurr:        %dmA\r\n", max_load);
    print("\x1b[2K  MaxLoadTimeToEmpty: %d min\r\n", mltte);
    Bq28z620StdCmdControlStatusRegBits control{};
    (void)power_bq28z620_get_control_status(power, &control);
    print("\x1b[2K  Control Status: 0x%04X", control.raw);
    // No placeholder is wanted here, because the security state follows on the same line.
    print_bits(control.raw, kControl, 13, nullptr);
    print(" SEC: %s\r\n", kSecurity[control.sec]);
    Bq28z620StdCmdBatteryStatusRegBits battery{};
    (void)power_bq28z620_get_battery_status(power, &battery);
    print("\x1b[2K  Battery Status: 0x%04X", battery.raw);
    // The table has eight entries; codes from 8 up are printed as a number instead of being looked
    // up.
    if (battery.error_code < 8) {
        print(" ERROR_CODE: %s", kErrorCode[battery.error_code]);
    } else {
        print(" ERROR_CODE: Unknown(%d)", battery.error_code);
    }
    print_bits(battery.raw, kBattery, 16, nullptr);
    print("\r\n");
}

// Repeats show_once about twice a second until the pipe breaks or Ctrl+C arrives. The record stays
// open for the whole loop and is closed once on the way out.
bool power_show_cli(PipeSide* pipe, MoltString*) {
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    print("\x1b[2J");
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        print("\x1b[1;1H");
        show_once(power);
        molt_delay_ms(500);
    }
    molt_record_close(RECORD_POWER);
    return true;
}

// One row of the command table. `execute` returns false to have the usage line printed, and it
// receives the arguments that are left after the command's own name.
struct PowerCmd {
    const char* name;
    const char* arg_spec;
    const char* description;
    bool (*execute)(PipeSide* pipe, MoltString* args);
};

// The order here is the order of the help text. The dispatcher and the help both walk this table,
// so a new command only needs a new row.
const PowerCmd power_cmds[] = {
    {"info", "", "Show power info", power_cli_info},
    {"show", "", "Show power status", power_show_cli},
    {"consumption", "", "Show power consumption", power_consumption_cli},
    {"off", "", "Power off the device, WARNING: Powers on only when connected via USB.",
     power_cli_off},
    {"ship", "", "Enter ship mode", power_cli_ship_mode},
    {"reboot", "", "Reboot the device", power_cli_reboot},
    {"boot", "", "Boot MCU to bootloader", power_cli_boot},
};

}  // namespace

// Entry point of the command. It takes the first word from the arguments, looks it up in
// power_cmds and runs the match; a missing or unknown word prints the list of commands instead.
extern "C" void power_cli(PipeSide* pipe, MoltString* args, void* context) {
    (void)context;
    MoltString* word = molt_string_alloc();
    const bool have_word = args_read_string_and_trim(args, word);
    const PowerCmd* found = nullptr;
    if (have_word) {
        for (const PowerCmd& c : power_cmds) {
            // The whole word has to match a name; abbreviations are not accepted.
            if (molt_string_equal_str(word, c.name)) {
                found = &c;
                break;
            }
        }
    }
    // Freed before the command runs, because "reboot" and "boot" do not come back. `found` points
    // into the static table and not into this string, so it stays valid.
    molt_string_free(word);
    if (found == nullptr) {
        print("Usage:\r\npower <cmd>\r\nCmd list:\r\r\n");
        for (const PowerCmd& c : power_cmds) {
            print("\t%s %s - %s\r\n", c.name, c.arg_spec, c.description);
        }
        return;
    }
    // False is the only failure signal a command has. "off" and "ship" return it when the charger
    // does not take the request, so the usage line can also follow a correctly typed command.
    if (!found->execute(pipe, args)) {
        print("usage: power %s %s\r\n", found->name, found->arg_spec);
    }
}
