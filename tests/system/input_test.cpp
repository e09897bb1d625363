// Keys and the touchpad as a user meets them: the whole firmware boots, "input dump" runs on the
// USB command line, keys are pressed on the control expander's lines and a finger moves on the
// trackpad model; the terminal shows the events.
#include <gtest/gtest.h>

#include <sim/devices/iqs7211e.h>

#include <string>
#include <vector>

#include "system_fixture.h"
#include "usb_terminal.h"

namespace {

using Terminal = system_test::UsbTerminal;

TEST(Input, KeysAndTouchesShowUpInInputDump) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("IQS7211E device ready at address 0x56")) << device.log();
    device.run_for(1'000'000);
    sim::Iqs7211e& pad = device.board().touchpad();
    ASSERT_TRUE(pad.event_mode_active()) << device.log();

    device.usb().host_open(true);
    Terminal terminal{device, {}};
    ASSERT_TRUE(terminal.wait_for(">: ")) << terminal.text;
    terminal.send("input dump");
    ASSERT_TRUE(terminal.wait_for("Press CTRL+C to stop\r\n")) << terminal.text;

    device.board().set_key(9, true);  // OK
    device.run_for(200'000);
    device.board().set_key(9, false);
    ASSERT_TRUE(terminal.wait_for("key: OK type: Release\r\n")) << terminal.text;

    pad.touch_start(0, 400, 300, 1200);
    device.run_for(30'000);
    pad.touch_move(0, 420, 310);
    device.run_for(30'000);
    pad.touch_end(0);
    ASSERT_TRUE(terminal.wait_for("touch: End")) << terminal.text;

    const std::string expected =
        "key: OK type: Press\r\n"
        "key: OK type: Short\r\n"
        "key: OK type: Release\r\n"
        "touch: Start x=400 y=300 p=1200\r\n"
        "touch: Move x=420 y=310 p=1200\r\n"
        "touch: End x=65535 y=65535 p=0\r\n";
    const size_t at = terminal.text.find("Press CTRL+C to stop\r\n");
    EXPECT_EQ(terminal.text.substr(at + 22), expected) << terminal.text;

    const uint8_t etx = 3;
    const size_t before = terminal.text.size();
    device.usb().host_send(&etx, 1);
    EXPECT_TRUE(terminal.wait_for(">: ", 1'000'000, before)) << terminal.text;
    EXPECT_EQ(device.log().find("[E][Input"), std::string::npos) << device.log();
    EXPECT_EQ(device.log().find("[E][Iqs7211e]"), std::string::npos) << device.log();
    EXPECT_FALSE(device.halted());
}

}  // namespace
