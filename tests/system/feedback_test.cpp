// The status LEDs, the backlight and the haptic driver as a user meets them: the whole firmware
// boots, `led` commands are typed on the USB command line and the WS2812 string models show the
// colours (also through the control endpoint's "leds"), the backlight goes off after its
// time-out and comes back with a key or a touch, and the haptic driver's start-up and
// calibration appear on the control bus.
#include <gtest/gtest.h>

#include <sim/endpoints/control_endpoint.h>
#include <sim/devices/iqs7211e.h>

#include <string>
#include <vector>

#include "system_fixture.h"
#include "usb_terminal.h"

namespace {

using Terminal = system_test::UsbTerminal;

std::string leds(system_test::Device& device) {
    sim::ControlEndpoint endpoint(device.chip(), &device.board(), nullptr, "");
    std::string reply;
    endpoint.handle_line("leds", [&](const std::string& line) { reply = line; });
    return reply;
}

TEST(Feedback, LedCommandsShowOnTheStringsAndInLeds) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    device.usb().host_open(true);
    Terminal terminal{device, {}};
    ASSERT_TRUE(terminal.wait_for(">: ")) << terminal.text;
    sim::Feedback& f = device.board().feedback();

    ASSERT_TRUE(terminal.command("led 4 0")) << terminal.text;  // Power red
    device.run_for(20'000);
    EXPECT_EQ(f.led_color(4), 0x7F0000u);
    EXPECT_EQ(device.board().led_power_lines(), 0x4000u);
    ASSERT_TRUE(terminal.command("led 5 5"));  // BatteryOutline light blue: (9, 102, 106)
    ASSERT_TRUE(terminal.command("led 0 4"));  // Net orange: (127, 82, 0)
    device.run_for(20'000);
    EXPECT_EQ(f.led_color(5), 0x09666Au);
    EXPECT_EQ(f.led_color(6), 0x09666Au);
    EXPECT_EQ(f.led_color(0), 0x7F5200u);
    const std::string reply = leds(device);
    EXPECT_NE(reply.find("led 0 Net 7f5200 on; "), std::string::npos) << reply;
    EXPECT_NE(reply.find("led 4 Power 7f0000 on; led 5 BatteryOutline1 09666a on; "
                         "led 6 BatteryOutline2 09666a on; led 7 BatteryWatt1 000000 off"),
              std::string::npos)
        << reply;

    ASSERT_TRUE(terminal.command("led 3 8"));
    EXPECT_NE(terminal.text.find("Usage: led <LED_TYPE> <COLOR>\r\n"), std::string::npos)
        << terminal.text;
    ASSERT_TRUE(terminal.command("led 16"));
    device.run_for(20'000);
    for (unsigned p = 0; p < sim::Feedback::kLedCount; p++) {
        EXPECT_EQ(f.led_color(p), 0u) << p;
    }
    EXPECT_EQ(device.board().led_power_lines(), 0u);
    EXPECT_FALSE(device.halted());
}

TEST(Feedback, BacklightGoesOffAfterItsTimeoutAndComesBackWithAKeyOrATouch) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    sim::Feedback& f = device.board().feedback();
    EXPECT_EQ(f.backlight_level(), 26u);
    EXPECT_EQ(f.backlight_period(), 257u);
    // Ten seconds after the LED service started (well before "Startup complete" plus 10 s).
    device.run_for(9'000'000);
    device.run_for(1'100'000);
    EXPECT_EQ(f.backlight_level(), 0u);

    device.board().set_key(9, true);  // OK
    device.run_for(100'000);
    device.board().set_key(9, false);
    device.run_for(100'000);
    EXPECT_EQ(f.backlight_level(), 26u);
    device.run_for(9'500'000);
    EXPECT_EQ(f.backlight_level(), 26u);  // the release restarted the time-out
    device.run_for(600'000);
    EXPECT_EQ(f.backlight_level(), 0u);

    sim::Iqs7211e& pad = device.board().touchpad();
    pad.touch_start(0, 400, 300, 1200);
    device.run_for(50'000);
    pad.touch_end(0);
    device.run_for(50'000);
    EXPECT_EQ(f.backlight_level(), 26u);
    device.run_for(10'100'000);
    EXPECT_EQ(f.backlight_level(), 0u);
    EXPECT_FALSE(device.halted());
}

TEST(Feedback, HapticStartUpCalibratesOnTheControlBus) {
    system_test::Device device;
    // The calibration runs on after the start-up: its 600 ms window and the bus time.
    ASSERT_TRUE(device.boot_until("Saved haptic calibration data to NVM", 3'000'000))
        << device.log();
    const std::string log = device.log();
    EXPECT_NE(log.find("No haptic calibration data in NVM"), std::string::npos) << log;
    EXPECT_NE(log.find("Saved haptic calibration data to NVM"), std::string::npos) << log;
    // The register writes to 0x5A in order: reset, the board's settings, the calibration inputs.
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    std::vector<uint8_t> bytes;
    bool ours = false, read = false;
    for (const sim::I2cLogEntry& e : device.chip().bus_control.log()) {
        if (e.kind == sim::I2cLogEntry::Kind::Address) {
            ours = e.address == 0x5A && e.ack;
            read = e.read;
            bytes.clear();
        } else if (e.kind == sim::I2cLogEntry::Kind::Write && ours && !read) {
            bytes.push_back(e.data);
        } else if (e.kind == sim::I2cLogEntry::Kind::Stop && ours && bytes.size() == 2) {
            writes.emplace_back(bytes[0], bytes[1]);
        }
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {0x01, 0x80}, {0x03, 0x06}, {0x1B, 0x93}, {0x1C, 0xB5}, {0x1D, 0x80},
        {0x1E, 0x20}, {0x16, 0x53}, {0x17, 0xA0}, {0x1A, 0xB6}, {0x01, 0x07}, {0x0C, 0x01}};
    EXPECT_EQ(writes, expected);
    sim::Drv2605l& chip = device.board().feedback().haptic();
    EXPECT_EQ(chip.calibrations(), 1u);
    EXPECT_FALSE(chip.enabled());
    EXPECT_FALSE(device.halted());
}

}  // namespace
