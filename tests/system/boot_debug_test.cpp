// The boot at log level Debug: every service of the service table is started in table order,
// then every autorun application, each with its line.
#include <gtest/gtest.h>

#include <applications/applications.h>
#include <firmware.h>

#include <string>
#include <vector>

#include "system_fixture.h"

namespace {

// Where `text` is among the lines from `from` on; lines.size() when it is not.
size_t find_line(const std::vector<std::string>& lines, const std::string& text, size_t from) {
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return lines.size();
}

TEST(BootAtDebugLevel, StartsEveryServiceThenEveryAutorunAppInTableOrder) {
    system_test::Device device;
    molt_firmware_set_log_level(MoltLogLevelDebug);
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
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
    size_t at = find_line(lines, "Init task started", 0);
    ASSERT_LT(at, lines.size()) << device.log();
    for (const std::string& line : expected) {
        const size_t next = find_line(lines, line, at);
        ASSERT_LT(next, lines.size()) << line << " after line " << at << "\n" << device.log();
        at = next;
    }
    EXPECT_LT(find_line(lines, "Startup complete", at), lines.size());
    size_t starts = 0;
    for (const std::string& line : lines) {
        starts += line.find("] Starting service ") != std::string::npos ||
                  line.find("] Starting autorun app ") != std::string::npos;
    }
    EXPECT_EQ(starts, expected.size());

    // The tables hold their rows in the order of the full system's tables; rows whose module is
    // not part of this firmware are the only ones missing.
    const char* const kServiceOrder[] = {
        "HapticSrv",  "InputSrv", "PowerSrv",   "PdSrv",          "InputTouchSrv",
        "I2CIntercomSrv", "I2CNegotiatorSrv", "GuiSrv", "DesktopSrv", "LedSrv",
        "UsbSrv",     "CliUartSrv", "UpdaterSrv", "CliVcpSrv", "HeadphonesSrv",
        "UsbMuxSrv",  "CpuModeSrv"};
    size_t row = 0;
    for (const char* name : kServiceOrder) {
        if (row < QUARLO_SERVICES_COUNT && std::string(QUARLO_SERVICES[row].name) == name) {
            row++;
        }
    }
    EXPECT_EQ(row, QUARLO_SERVICES_COUNT) << "a service row out of order: "
                                          << QUARLO_SERVICES[row < QUARLO_SERVICES_COUNT ? row : 0].name;
    const char* const kAutorunOrder[] = {"Dmesg", "Self Check", "CliOnSystemStart",
                                         "RpcOnSystemStart"};
    row = 0;
    for (const char* name : kAutorunOrder) {
        if (row < QUARLO_AUTORUN_APPS_COUNT && std::string(QUARLO_AUTORUN_APPS[row].name) == name) {
            row++;
        }
    }
    EXPECT_EQ(row, QUARLO_AUTORUN_APPS_COUNT);
    const char* const kCommandOrder[] = {"power",  "led",     "uart_echo",       "dmesg",
                                         "input",  "unit_tests", "saradc",       "desktop",
                                         "load_image_test", "hmi_test"};
    row = 0;
    for (const char* name : kCommandOrder) {
        if (row < QUARLO_CLI_COMMANDS_COUNT && std::string(QUARLO_CLI_COMMANDS[row].name) == name) {
            EXPECT_EQ(QUARLO_CLI_COMMANDS[row].flags, CliCommandFlagParallelSafe) << name;
            row++;
        }
    }
    EXPECT_EQ(row, QUARLO_CLI_COMMANDS_COUNT);
    EXPECT_FALSE(device.halted());
}

}  // namespace
