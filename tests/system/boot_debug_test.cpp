// The boot at log level Debug: every service of the service table is started in table order,
// then every autorun application, each with its line.
#include <gtest/gtest.h>

#include <applications/applications.h>
#include <firmware.h>

#include <iterator>
#include <string>
#include <vector>

#include "system_fixture.h"

namespace {

// Where `text` is among the lines from `from` on; lines.size() when it is not.
size_t find_line(const std::vector<std::string>& lines, const std::string& text, size_t from) {
    // The search includes line `from` itself, so a caller that passes its last hit again asks for
    // "not before that line", not "strictly after it". A `from` at or past the end skips the loop
    // and gives lines.size().
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return lines.size();
}

// Builds the expected lines from the tables themselves, walks the log once with a cursor that only
// moves forward, then counts the start lines to rule out extras. What the tables hold is pinned
// separately by the Tables test.
TEST(BootAtDebugLevel, StartsEveryServiceThenEveryAutorunAppInTableOrder) {
    system_test::Device device;
    // Has to come before the boot: at the default level Info the "Starting ..." lines stay out of
    // the log, and the search for the first service would fail.
    molt_firmware_set_log_level(MoltLogLevelDebug);
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    // One snapshot of the log; `at` and `next` below are indexes into it.
    const std::vector<std::string> lines = device.log_lines();

    std::vector<std::string> expected;
    for (size_t i = 0; i < QUARLO_SERVICES_COUNT; i++) {
        expected.push_back(std::string("[D][MoltHalOs] Starting service ") +
                           QUARLO_SERVICES[i].name);
    }
    for (size_t i = 0; i < QUARLO_AUTORUN_APPS_COUNT; i++) {
        expected.push_back(std::string("[D][MoltHalOs] Starting autorun app ") +
                           QUARLO_AUTORUN_APPS[i].name);
    }
    // The cursor starts at the init task's line, so a start line logged earlier does not satisfy
    // the search.
    size_t at = find_line(lines, "Init task started", 0);
    ASSERT_LT(at, lines.size()) << device.log();
    // Each search begins at the previous hit. If the second service were logged before the first,
    // its line would lie behind the cursor, `next` would be lines.size(), and the test would stop
    // there.
    for (const std::string& line : expected) {
        const size_t next = find_line(lines, line, at);
        ASSERT_LT(next, lines.size()) << line << " after line " << at << "\n" << device.log();
        at = next;
    }
    EXPECT_LT(find_line(lines, "Startup complete", at), lines.size());
    // The walk above tolerates other lines between two hits, so a service started twice or one
    // outside the tables would slip through. Each matching line adds 1, and 17 services plus 4
    // autorun apps must give exactly 21.
    size_t starts = 0;
    for (const std::string& line : lines) {
        starts += line.find("] Starting service ") != std::string::npos ||
                  line.find("] Starting autorun app ") != std::string::npos;
    }
    EXPECT_EQ(starts, expected.size());
    // The loops above are bounded by these counts and would pass on empty tables; the fixed
    // numbers prevent that. They change together with the rows listed in the Tables test.
    EXPECT_EQ(QUARLO_SERVICES_COUNT, 17u);
    EXPECT_EQ(QUARLO_AUTORUN_APPS_COUNT, 4u);

    EXPECT_FALSE(device.halted());
}

// The expected values of one table row. Flags and entry point are left out because expect_table
// asks the same of every row.
struct Row {
    const char* name;
    const char* appid;
    size_t stack_size;
    const char* args;
};

void expect_table(const char* table, const QuarloInternalApplication* rows, size_t count,
                  const std::vector<Row>& expected) {
    // Keeps expected[i] in range below. A mismatch leaves only this helper; the calling test goes
    // on to its next check.
    ASSERT_EQ(count, expected.size()) << table;
    for (size_t i = 0; i < count; i++) {
        EXPECT_STREQ(rows[i].name, expected[i].name) << table << " row " << i;
        EXPECT_STREQ(rows[i].appid, expected[i].appid) << table << " row " << i;
        EXPECT_EQ(rows[i].stack_size, expected[i].stack_size) << table << " row " << i;
        EXPECT_EQ(rows[i].flags, QuarloInternalApplicationFlagDefault) << table << " row " << i;
        // A null `args` here means the row must hold a null pointer; an empty string would fail.
        if (expected[i].args) {
            EXPECT_STREQ(rows[i].args, expected[i].args) << table << " row " << i;
        } else {
            EXPECT_EQ(rows[i].args, nullptr) << table << " row " << i;
        }
        EXPECT_NE(rows[i].app, nullptr) << table << " row " << i;
    }
}

// Every table holds all its rows, in order.
TEST(Tables, EveryRowInTableOrder) {
    expect_table("services", QUARLO_SERVICES, QUARLO_SERVICES_COUNT,
                 {{"HapticSrv", "haptic_srv", 1024, nullptr},
                  {"InputSrv", "input_srv", 1152, nullptr},
                  {"PowerSrv", "power_srv", 2048, nullptr},
                  {"PdSrv", "pd_srv", 1024, nullptr},
                  {"InputTouchSrv", "input_touch_srv", 1024, nullptr},
                  {"I2CIntercomSrv", "i2c_intercom_srv", 1024, nullptr},
                  {"I2CNegotiatorSrv", "i2c_negotiator_srv", 4096, nullptr},
                  {"GuiSrv", "gui_srv", 16384, nullptr},
                  {"DesktopSrv", "desktop_srv", 16384, nullptr},
                  {"LedSrv", "led_srv", 1280, nullptr},
                  {"UsbSrv", "usb_srv", 1024, nullptr},
                  {"CliUartSrv", "cli_uart_srv", 2048, nullptr},
                  {"UpdaterSrv", "updater_srv", 4096, nullptr},
                  {"CliVcpSrv", "cli_vcp_srv", 2048, nullptr},
                  {"HeadphonesSrv", "headphones_srv", 1024, nullptr},
                  {"UsbMuxSrv", "usb_mux_srv", 1024, nullptr},
                  {"CpuModeSrv", "cpu_mode_srv", 1024, nullptr}});
    expect_table("applications", QUARLO_APPS, QUARLO_APPS_COUNT,
                 {{"Self Check", "self_check", 2048, nullptr},
                  {"Keypad Test", "keypad_test", 2048, nullptr},
                  {"Touchpad Test", "touchpad_test", 2048, nullptr},
                  {"Touchpad Test V2", "touchpad_test_v2", 2048, nullptr},
                  {"Haptic Test", "haptic_test", 2048, nullptr},
                  {"Font Test", "font_test", 2048, nullptr},
                  {"CPU App Start", "cpu_app_start", 4096, "start"},
                  {"CPU App Maskrom", "cpu_app_maskrom", 4096, "maskrom"},
                  {"Display Test", "display_test", 2048, nullptr}});
    // The two rows differ only in their names, ids and argument, "start" or "maskrom". The indexes
    // are positions in the list above and must follow if rows move.
    EXPECT_EQ(QUARLO_APPS[6].app, QUARLO_APPS[7].app) << "both CPU rows run one entry";
    expect_table("autorun", QUARLO_AUTORUN_APPS, QUARLO_AUTORUN_APPS_COUNT,
                 {{"Dmesg", "dmesg", 2048, nullptr},
                  {"Self Check", "self_check", 2048, nullptr},
                  {"CliOnSystemStart", "cli_on_system_start", 2048, nullptr},
                  {"RpcOnSystemStart", "rpc_on_system_start", 2048, nullptr}});
    EXPECT_EQ(QUARLO_AUTORUN_APPS[1].app, QUARLO_APPS[0].app) << "the self check, both times";

    const struct {
        const char* name;
        size_t stack_size;
    } commands[] = {{"power", 4096}, {"led", 1024},           {"uart_echo", 2048},
                    {"dmesg", 2048}, {"input", 2048},         {"unit_tests", 8192},
                    {"saradc", 2048}, {"desktop", 2048},      {"load_image_test", 4096},
                    {"hmi_test", 2048}};
    // Guards commands[i] in the loop: the table must have exactly as many rows as this list, ten.
    ASSERT_EQ(QUARLO_CLI_COMMANDS_COUNT, std::size(commands));
    for (size_t i = 0; i < QUARLO_CLI_COMMANDS_COUNT; i++) {
        EXPECT_STREQ(QUARLO_CLI_COMMANDS[i].name, commands[i].name) << "command row " << i;
        EXPECT_EQ(QUARLO_CLI_COMMANDS[i].stack_size, commands[i].stack_size) << commands[i].name;
        // Compares the whole flags value, so a command with a further flag set would fail too.
        EXPECT_EQ(QUARLO_CLI_COMMANDS[i].flags, CliCommandFlagParallelSafe) << commands[i].name;
        EXPECT_NE(QUARLO_CLI_COMMANDS[i].callback, nullptr) << commands[i].name;
    }
}

}  // namespace
