// The UART command line has no flow control: bytes that arrive while its receive FIFO is full
// are lost. The firmware counts each such overrun and says so in the log, and the command line
// goes on working; a burst it keeps up with loses nothing and logs nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kernel/simcore.h>

#include "system_fixture.h"

namespace {

constexpr unsigned kUart1Irq = 34;
constexpr const char* kOverrun = "[W][CliUart] Receive overrun: input lost";

int count_lines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& line : lines) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Runs until a line of the log (colours and ticks taken out) contains `text`.
bool run_until_line(system_test::Device& device, const std::string& text) {
    return simcore::run_until_condition(
        [&] { return count_lines(device.log_lines(), text) > 0; }, 1'000'000, 1000);
}

struct UartLine {
    system_test::Device& device;
    std::string received;
    explicit UartLine(system_test::Device& d) : device(d) {
        device.chip().uart_1.set_instant(false);  // bytes take their time at 1500000 baud
        device.chip().uart_1.set_tx_sink(
            [this](uint8_t b) { received.push_back(static_cast<char>(b)); });
    }
    void type(const std::string& text) {
        device.chip().uart_1.inject_rx(std::vector<uint8_t>(text.begin(), text.end()));
    }
    bool wait_for(const std::string& text, uint64_t timeout_us = 2'000'000) {
        return simcore::run_until_condition(
            [&] { return received.find(text) != std::string::npos; }, timeout_us, 1000);
    }
};

TEST(UartOverrun, IsCountedAndLoggedAndTheLineGoesOn) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    UartLine line(device);
    line.type("\r");  // the banner went out before anyone listened: a fresh prompt
    ASSERT_TRUE(line.wait_for("control>: ")) << line.received;

    // A burst far longer than the FIFO, at the line's full rate: the firmware keeps up.
    std::string burst;
    for (int i = 0; i < 40; i++) {
        burst += "help_me_not_a_command_" + std::to_string(i) + "\x03";
    }
    line.type(burst);
    ASSERT_TRUE(line.wait_for("help_me_not_a_command_39^C")) << line.received;
    EXPECT_EQ(count_lines(device.log_lines(), kOverrun), 0) << device.log();

    // The firmware held off its UART interrupt while 48 bytes arrive: 16 of them are lost.
    simcore::irq_set_enabled(kUart1Irq, false);
    line.type(std::string(48, 'x'));
    device.run_for(1'000);
    simcore::irq_set_enabled(kUart1Irq, true);
    ASSERT_TRUE(run_until_line(device, kOverrun)) << device.log();
    EXPECT_EQ(count_lines(device.log_lines(), std::string(kOverrun) + " (1 new, 1 in all)"), 1)
        << device.log();
    ASSERT_TRUE(line.wait_for(std::string(32, 'x'))) << line.received;

    // A second time: counted on.
    simcore::irq_set_enabled(kUart1Irq, false);
    line.type("\x03" + std::string(40, 'y'));
    device.run_for(1'000);
    simcore::irq_set_enabled(kUart1Irq, true);
    ASSERT_TRUE(run_until_line(device, std::string(kOverrun) + " (1 new, 2 in all)"))
        << device.log();

    // The command line goes on working.
    line.received.clear();
    line.type("\x03help\r");
    ASSERT_TRUE(line.wait_for("Available commands:")) << line.received;
    EXPECT_FALSE(device.halted());
}

}  // namespace
