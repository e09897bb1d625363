// The power path as a user lives it, in virtual time: on battery, a 5 V 3 A source plugged in
// (the charger's interrupt lines in the log, ICO, charging), the application processor's load,
// the constant-voltage phase to "charged", a hot battery, a headset inserted, a key, removal,
// and ship mode: the command waits for the unplug, the board loses its power, and a plug wakes
// it again. Each boot runs in a child process (one boot per process), the board's state
// passes between them through the state directory as it does in tern-sim.
#include <gtest/gtest.h>
#include <kernel/simcore.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/usb/usb_port.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

// Runs the simulated firmware in forked child processes and checks in the parent what they
// recorded. Inside a child, steps drive the board's power model and the UART command line and
// store their findings as strings in a Report; the child writes that map to a file, and the parent
// reads it back and makes the assertions, because a test failure recorded in a child would be lost
// with its process. The two boots share only the state directory, so the first has to save the
// board before it ends. The second boot's battery charge is compared with the first report.
extern "C" void molt_firmware_main(void);

namespace {

using Report = std::map<std::string, std::string>;

// mkdtemp fills in the X's in place, so the template has to be a writable array. On failure the
// result is empty, which the test asserts against before it builds any path from it.
std::string temp_dir() {
    char path[] = "/tmp/tern-power-XXXXXX";
    return mkdtemp(path) ? path : "";
}

// Writes one "key=value" line for each entry. Command output spans many lines, so newlines are
// swapped for the byte 0x1F to keep an entry on one line; carriage returns pass through unchanged.
// A value that already held 0x1F would come back with a newline in its place.
void write_report(const std::string& path, const Report& r) {
    std::ofstream out(path);
    for (const auto& [k, v] : r) {
        std::string flat = v;
        for (char& c : flat) {
            if (c == '\n') {
                c = '\x1f';
            }
        }
        out << k << '=' << flat << '\n';
    }
}

// Reverses write_report. A file that cannot be opened gives an empty map, and the at() calls in
// the test then throw on the first missing key.
Report read_report(const std::string& path) {
    Report r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may contain '=' but a key must not:
        // "limits=865 300 300" gives the key "limits" and the value "865 300 300".
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            std::string v = line.substr(eq + 1);
            for (char& c : v) {
                if (c == '\x1f') {
                    c = '\n';
                }
            }
            r[line.substr(0, eq)] = v;
        }
    }
    return r;
}

// The firmware as the steps see it: the debug log, the UART command line, the board.
struct Session {
    // The members refer to objects inside boot_in_child, so a Session must not be kept after the
    // steps return. The log and uart strings grow while the core runs; steps note their size
    // before an action and later cut out what was added.
    sim::Chip& chip;
    sim::Board& board;
    std::string& log;
    std::string& uart;
    Report& report;

    sim::PowerWorld& world() { return board.power(); }
    bool run_until(const std::function<bool()>& done, uint64_t timeout_us) {
        return simcore::run_until_condition(done, timeout_us, 10'000);
    }
    // Pass the log size noted before an action as `from`, or an older occurrence of the same text
    // would satisfy the search.
    bool log_has(const std::string& text, size_t from = 0) const {
        return log.find(text, from) != std::string::npos;
    }
    // Types a command line on UART1 and runs until `until` appears in what it printed.
    std::string command(const std::string& line, const std::string& until, uint64_t timeout_us) {
        // Noted before the line is typed, so output of an earlier command cannot end the wait.
        // "power info" is run three times with the same marker, and each call has to wait for its
        // own.
        const size_t start = uart.size();
        std::vector<uint8_t> bytes(line.begin(), line.end());
        bytes.push_back('\r');
        chip.uart_1.inject_rx(bytes);
        // The result of the wait is not used: on a timeout the caller gets whatever was printed so
        // far, and the parent's check of that text fails. The wait ends once the marker is seen,
        // so text that comes long after it is not in the returned string.
        run_until([&] { return uart.find(until, start) != std::string::npos; }, timeout_us);
        return uart.substr(start);
    }
};

// Boots the firmware in a child with the board from `state_dir` (chips kept when `mcu_reset`),
// runs `before_boot` and `steps`, and writes the report and the log.
bool boot_in_child(const std::string& state_dir, bool mcu_reset, const std::string& report_path,
                   const std::function<bool(sim::Board&, Report&)>& before_boot,
                   const std::function<void(Session&)>& steps) {
    const pid_t pid = fork();
    if (pid == 0) {
        // These outlive the inner block on purpose: the chip's sinks hold references to the
        // strings, and the chip, board and USB port are destroyed at the end of that block.
        Report report;
        std::string log, uart;
        {
            // The core is set up before the chip, whose models need one.
            simcore::Config config;
            config.mode = simcore::TimeMode::Virtual;
            simcore::init(config);
            sim::ChipConfig chip_config;
            chip_config.state_dir = state_dir;
            chip_config.uart_instant = true;
            sim::Chip chip(chip_config);
            // Both sinks are in place before the firmware starts, so the logs hold its output from
            // the first byte.
            chip.set_debug_log_sink([&log](uint8_t b) { log.push_back(static_cast<char>(b)); });
            chip.uart_1.set_tx_sink([&uart](uint8_t b) { uart.push_back(static_cast<char>(b)); });
            chip.prepare_boot(mcu_reset ? sim::ResetKind::Watchdog : sim::ResetKind::PowerOn);
            sim::BoardConfig board_config;
            board_config.state_dir = state_dir;
            // Goes together with the reset kind above: a watchdog reset keeps the chips' state, a
            // power-on does not. Both boots of this test pass false, and the second still expects
            // the battery charge and the lost board power to come from the state directory.
            board_config.restore_state = mcu_reset;
            std::unique_ptr<sim::Board> board = sim::Board::attach(chip, board_config);
            sim::usb::UsbPort::Options usb_options;
            usb_options.create_pty = false;
            // The scenario starts on battery, so the USB port must not begin as connected.
            usb_options.plugged = false;
            sim::usb::UsbPort usb(usb_options);
            // The board exists here but the firmware has not run yet, so this is the place to set
            // the battery or plug a source. Returning false skips the boot, and the report then
            // has no "startup" entry.
            if (before_boot(*board, report)) {
                simcore::boot([] { molt_firmware_main(); });
                const bool up = simcore::run_until_condition(
                    [&log] { return log.find("Startup complete") != std::string::npos; },
                    10'000'000, 10'000);
                report["startup"] = up ? "yes" : "no";
                report["startup_halt"] = simcore::halted() ? simcore::halt_message() : "";
                if (up) {
                    Session s{chip, *board, log, uart, report};
                    steps(s);
                }
            }
            // Stored whether or not the start succeeded, so the parent can show the log of a boot
            // that failed.
            report["log"] = log;
            report["uart"] = uart;
            write_report(report_path, report);
        }
        // Leaves without returning into the test runner, which would otherwise go on in the child
        // as a second copy. Status 0 means only that the child got this far; the outcome is in the
        // report.
        _exit(0);
    }
    int status = 0;
    // This limit is real time, while the limits inside the child are virtual time. The charging
    // phase alone may cover two virtual hours.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    // Polls instead of blocking so that a child that hangs can be killed; the second waitpid then
    // collects it and leaves no zombie.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        usleep(10000);
    }
    // A child that died from a signal, for example in a crash, counts as a failure here even if it
    // had already written its report.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string yes(bool b) { return b ? "yes" : "no"; }

// Each steps block only records; the checks follow after the child has ended. A key read with at()
// below has to be stored under the same name in the block, or the test stops with an exception.
TEST(PowerScenario, FromBatteryThroughChargingToShipModeAndBack) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string state = dir + "/state";
    std::filesystem::create_directories(state);

    ASSERT_TRUE(boot_in_child(
        state, false, dir + "/first.txt",
        [](sim::Board& board, Report&) {
            // The 60% that "power info" and "power show" are expected to print below comes from
            // this value.
            board.power().set_battery_charge(0.60);
            return true;
        },
        [](Session& s) {
            sim::PowerWorld& w = s.world();
            simcore::run_for(1'000'000);  // the power service's configuration chain
            // A negative battery current flows out of the battery; the charging steps below expect
            // a positive one.
            s.report["on_battery"] = yes(w.charger().outputs().battery_a < 0 && !w.usb().present);
            // The second boot builds the same string from the same registers, and both are
            // compared with "865 300 300".
            s.report["limits"] = std::to_string(w.charger().reg16(0x01)) + " " +
                                 std::to_string(w.charger().reg16(0x03)) + " " +
                                 std::to_string(w.charger().reg16(0x06));
            s.report["info_battery"] = s.command("power info", "charger.temperature", 5'000'000);
            s.report["usage"] = s.command("power", "Boot MCU to bootloader", 2'000'000);
            s.report["usage_unknown"] = s.command("power sleep", "Boot MCU to bootloader", 2'000'000);
            // The rails, with the third monitor missing; Ctrl-C ends the display.
            s.chip.bus_main.set_fault(0x46, {sim::I2cFault::Kind::Absent});
            // With the load on, the rails carry current, so the monitors have something other than
            // zero to report.
            w.set_ap_load(true);
            s.report["consumption"] = s.command("power consumption", "Channel 3 (VDDA0V85_DDR_PLL_S0)", 3'000'000);
            simcore::run_for(1'000'000);  // the monitors' first cycle with calibration: 563 ms
            // Skips the screens printed before the calibrated cycle ended, whose current and power
            // figures are not the ones to check.
            const size_t later = s.uart.size();
            simcore::run_for(600'000);
            s.report["consumption_later"] = s.uart.substr(later);
            // 0x03 is Ctrl-C. The second that follows lets the display end before the next command
            // is typed.
            s.chip.uart_1.inject_rx(std::vector<uint8_t>{0x03});
            simcore::run_for(1'000'000);
            // The load and the fault are taken back so that the first charging current is measured
            // without the load; it is the reference for the measurement with the load on.
            w.set_ap_load(false);
            s.chip.bus_main.clear_fault(0x46);
            s.report["show"] = s.command("power show", "Battery Status:", 3'000'000);
            s.chip.uart_1.inject_rx(std::vector<uint8_t>{0x03});
            simcore::run_for(1'000'000);

            // A 5 V 3 A source.
            const size_t plug_at = s.log.size();
            w.usb_plug(5.0, 3.0);
            simcore::run_for(1'000'000);
            s.report["plug_log"] = s.log.substr(plug_at);
            // The low nine bits count steps of 10 mA: a reading of 300 gives the expected 3000 mA.
            s.report["ico_ma"] = std::to_string((w.charger().reg16(0x19) & 0x1FF) * 10);
            simcore::run_for(2'000'000);
            // Rounded to whole milliamperes so that the parent can read it back with stoi.
            s.report["charging_ma"] = std::to_string(std::lround(w.charger().outputs().battery_a * 1000));
            s.report["charge_state"] = std::to_string(w.charger().charge_state());
            s.report["info_charging"] = s.command("power info", "charger.temperature", 5'000'000);

            // The application processor's load takes its share of the input.
            w.set_ap_load(true);
            simcore::run_for(2'000'000);
            s.report["charging_with_ap_ma"] =
                std::to_string(std::lround(w.charger().outputs().battery_a * 1000));

            // Near full: constant voltage, then termination.
            w.set_battery_charge(0.96);
            bool saw_cv = false;
            // At most 720 steps of 10 s, which is two hours of virtual time; state 7 is "charged"
            // and ends the loop early.
            for (int n = 0; n < 2 * 360 && w.charger().charge_state() != 7; n++) {
                simcore::run_for(10'000'000);
                // State 4 is the constant-voltage phase. It is sampled once every 10 s, so a phase
                // shorter than a step could go unnoticed.
                saw_cv = saw_cv || w.charger().charge_state() == 4;
            }
            s.report["saw_cv"] = yes(saw_cv);
            s.report["charged"] = yes(w.charger().charge_state() == 7);
            s.report["info_charged"] = s.command("power info", "charger.temperature", 5'000'000);

            // A hot battery.
            const size_t hot_at = s.log.size();
            w.set_battery_temperature(65);
            s.run_until([&] { return s.log_has("TS_HOT", hot_at); }, 2'000'000);
            s.report["hot_log"] = s.log.substr(hot_at);
            // Back to a normal temperature, with a second to settle, before the headset's part of
            // the log begins.
            w.set_battery_temperature(25);
            simcore::run_for(1'000'000);

            // The headset.
            const size_t headset_at = s.log.size();
            w.headset().insert();
            // Long enough for both stages of detection: the log first shows 00000001, then
            // 00000011 with the microphone.
            simcore::run_for(2'500'000);
            // The pressed key shows up as one more bit, 00001011 instead of 00000011; press(0)
            // lets it go again.
            w.headset().press(2);
            simcore::run_for(1'000'000);
            w.headset().press(0);
            simcore::run_for(1'000'000);
            w.headset().remove();
            simcore::run_for(1'000'000);
            s.report["headset_log"] = s.log.substr(headset_at);

            // Ship mode: the command waits while USB is connected.
            w.set_ap_load(false);
            const std::string ship = s.command("power ship", "Disconnect USB for Ship Mode", 2'000'000);
            s.report["ship_prompt"] = ship;
            simcore::run_for(5'000'000);
            // Five seconds after the prompt the firmware must still be running and the board still
            // powered, which shows that the command really waits for the unplug.
            s.report["waits_while_plugged"] = yes(!simcore::halted() && w.board_powered());
            w.usb_unplug();
            // Losing the board's power stops the core, so the halt is the sign that ship mode was
            // entered.
            s.run_until([] { return simcore::halted(); }, 5'000'000);
            s.report["halt"] = simcore::halted() ? simcore::halt_message() : "running";
            s.report["board_powered"] = yes(w.board_powered());
            const double charge = w.battery().charge_mah;
            // Has to happen before the child ends: the second boot learns from the saved state
            // that the board is without power and how much charge is left.
            s.report["saved"] = yes(s.board.save_state());
            s.report["charge_mah"] = std::to_string(charge);
        }));
    const Report first = read_report(dir + "/first.txt");
    // Printed ahead of the assertions, so the output is there even when one of them ends the test.
    if (getenv("TERN_SCENARIO_SHOW") != nullptr) {  // what a user would have seen
        for (const auto& [k, v] : first) {
            fprintf(stderr, "---- %s\n%s\n", k.c_str(), v.c_str());
        }
    }
    const std::string& log = first.at("log");
    // Has to be an ASSERT: the entries read below exist only if the firmware started and the steps
    // ran.
    ASSERT_EQ(first.at("startup"), "yes") << first.at("startup_halt") << "\n" << log;
    EXPECT_EQ(first.at("on_battery"), "yes");
    EXPECT_EQ(first.at("limits"), "865 300 300");
    EXPECT_NE(first.at("info_battery").find("state                         : discharging\r\n"),
              std::string::npos)
        << first.at("info_battery");
    const std::string& usage = first.at("usage");
    EXPECT_NE(usage.find("Usage:\r\npower <cmd>\r\nCmd list:\r\r\n\tinfo  - Show power info\r\n"
                         "\tshow  - Show power status\r\n\tconsumption  - Show power consumption\r\n"
                         "\toff  - Power off the device, WARNING: Powers on only when connected via "
                         "USB.\r\n\tship  - Enter ship mode\r\n\treboot  - Reboot the device\r\n"
                         "\tboot  - Boot MCU to bootloader\r\n"),
              std::string::npos)
        << usage;
    // An unknown subcommand prints the same help as none at all.
    EXPECT_NE(first.at("usage_unknown").find("Cmd list:"), std::string::npos);
    const std::string& rails = first.at("consumption");
    // The monitors are numbered from 0, so "INA4230 2" is the third one, made absent above. The
    // line for number 3 right after it shows that one missing monitor does not stop the others.
    EXPECT_NE(rails.find("INA4230 2\r\nFailed to initialize INA4230 2\r\nINA4230 3\r\n"),
              std::string::npos)
        << rails;
    EXPECT_NE(rails.find("Channel 1 (VCC3V3_CONTROL     ): \tBus Voltage: 3.30"), std::string::npos)
        << rails;
    // Once a conversion cycle with the calibration has ended: 6 W x 5 % / 3.3 V on that rail.
    EXPECT_NE(first.at("consumption_later").find("Channel 1 (VCC3V3_CONTROL     ): \tBus Voltage: 3.301 V, \tShunt Voltage: 0.910 mV, \tCurrent: 0.091 A, \tPower: 0.29"),
              std::string::npos)
        << first.at("consumption_later");
    const std::string& show = first.at("show");
    // Only the whole volts are matched, so the decimals of the reading may vary.
    EXPECT_NE(show.find("\x1b[2KINA219:\r\n\x1b[2K  VSYS:  7."), std::string::npos) << show;
    EXPECT_NE(show.find("\x1b[2K  Status0: 0x00 ---\r\n"), std::string::npos) << show;
    // The display was taken before the source was plugged in, so both status bytes are zero.
    EXPECT_NE(show.find("\x1b[2K  Status1: 0x00 VBUS: \"No Input\" CHG: \"Not Charging\"\r\n"),
              std::string::npos)
        << show;
    EXPECT_NE(show.find("\x1b[2K  Fault0:  0x00 ---\r\n"), std::string::npos) << show;
    EXPECT_NE(show.find("\x1b[2K  SoC:                60%\r\n"), std::string::npos) << show;
    EXPECT_NE(show.find("SEC: Sealed"), std::string::npos) << show;
    EXPECT_NE(first.at("info_battery").find("BAT.level                     : 60%\r\n"),
              std::string::npos)
        << first.at("info_battery");
    // The interrupt lines of the plug: VBUS, AC1 and power good, the input type and the charge
    // state, then ICO.
    const std::string& plug = first.at("plug_log");
    // Power good at once, with the input current limit reached (3 A of charge current wants more
    // than the source gives); the input type, ICO starting and the charge state; ICO done.
    EXPECT_NE(plug.find("[I][Power] \033[0m  IRQ0:    0x8B  VBUS_PRESENT AC1_PRESENT PG IINDPM\r\n"),
              std::string::npos)
        << plug;
    // 0xD1 has bits 0, 4, 6 and 7 set, and the names are printed from the lowest bit up, so ICO is
    // bit 6. The 0x40 checked next is that bit alone.
    EXPECT_NE(plug.find("[I][Power] \033[0m  IRQ1:    0xD1  BC1.2_DONE VBUS ICO CHG\r\n"),
              std::string::npos)
        << plug;
    EXPECT_NE(plug.find("[I][Power] \033[0m  IRQ1:    0x40  ICO\r\n"), std::string::npos) << plug;
    EXPECT_NE(plug.find(" ICO"), std::string::npos) << plug;
    EXPECT_NE(plug.find(" CHG"), std::string::npos) << plug;
    EXPECT_EQ(first.at("ico_ma"), "3000");
    EXPECT_EQ(first.at("charge_state"), "3");
    EXPECT_GT(std::stoi(first.at("charging_ma")), 1000);
    EXPECT_NE(first.at("info_charging").find("state                         : charging\r\n"),
              std::string::npos)
        << first.at("info_charging");
    EXPECT_NE(first.at("info_charging").find("USB.current_limit             : 3000 mA\r\n"),
              std::string::npos)
        << first.at("info_charging");
    // The input is limited to 3 A, so what the application processor draws is missing from the
    // battery's charge current.
    EXPECT_LT(std::stoi(first.at("charging_with_ap_ma")), std::stoi(first.at("charging_ma")));
    EXPECT_EQ(first.at("saw_cv"), "yes");
    EXPECT_EQ(first.at("charged"), "yes");
    EXPECT_NE(first.at("info_charged").find("state                         : charged\r\n"),
              std::string::npos)
        << first.at("info_charged");
    EXPECT_NE(first.at("hot_log").find("  IRQ3:    0x01  TS_HOT\r\n"), std::string::npos)
        << first.at("hot_log");
    const std::string& headset = first.at("headset_log");
    const size_t present = headset.find("Headphones status changed: 00000001\r\n");
    const size_t mic = headset.find("Headphones status changed: 00000011\r\n");
    const size_t key = headset.find("Headphones status changed: 00001011\r\n");
    // The text is the same as for the microphone stage, so the search starts at the key press;
    // from the beginning it would find the earlier line again.
    const size_t released = headset.find("Headphones status changed: 00000011\r\n", key);
    const size_t gone = headset.find("Headphones status changed: 00000000\r\n");
    EXPECT_NE(present, std::string::npos) << headset;
    // npos is the largest size_t, so this chain also fails when a line before the last is missing.
    // Only the last one, `gone`, would pass as npos and needs its own check.
    EXPECT_LT(present, mic);
    EXPECT_LT(mic, key);
    EXPECT_LT(key, released);
    EXPECT_NE(released, std::string::npos);
    EXPECT_LT(released, gone);
    EXPECT_NE(gone, std::string::npos) << headset;
    EXPECT_NE(first.at("ship_prompt").find("Disconnect USB for Ship Mode\r"), std::string::npos);
    EXPECT_EQ(first.at("waits_while_plugged"), "yes");
    EXPECT_EQ(first.at("halt"), "reset: power cut");
    EXPECT_EQ(first.at("board_powered"), "no");
    EXPECT_EQ(first.at("saved"), "yes");

    // The board has no power: nothing boots until a source is plugged in; then the firmware
    // starts from power-on and the charger takes its working limits again.
    ASSERT_TRUE(boot_in_child(
        state, false, dir + "/second.txt",
        [](sim::Board& board, Report& r) {
            // Read before the source is plugged in, as plugging it in powers the board.
            r["unpowered_at_start"] = yes(!board.power().board_powered());
            r["charge_mah"] = std::to_string(board.power().battery().charge_mah);
            board.power().usb_plug(5.0, 3.0);
            r["powered_after_plug"] = yes(board.power().board_powered());
            // If the plug did not wake the board, the firmware is not started.
            return board.power().board_powered();
        },
        [](Session& s) {
            simcore::run_for(2'000'000);
            s.report["limits"] = std::to_string(s.world().charger().reg16(0x01)) + " " +
                                 std::to_string(s.world().charger().reg16(0x03)) + " " +
                                 std::to_string(s.world().charger().reg16(0x06));
        }));
    const Report second = read_report(dir + "/second.txt");
    EXPECT_EQ(second.at("unpowered_at_start"), "yes");
    // The charge goes through the saved state and a decimal string, so it is compared within 1 mAh
    // and not exactly.
    EXPECT_NEAR(std::stod(second.at("charge_mah")), std::stod(first.at("charge_mah")), 1.0);
    EXPECT_EQ(second.at("powered_after_plug"), "yes");
    EXPECT_EQ(second.at("startup"), "yes") << second.at("log");
    EXPECT_NE(second.at("log").find("Detected BQ25798, revision 1"), std::string::npos);
    EXPECT_EQ(second.at("limits"), "865 300 300");
    // Reached only when no ASSERT has failed; a failed one returns earlier and leaves the
    // directory with its reports in place.
    std::filesystem::remove_all(dir);
}

}  // namespace
