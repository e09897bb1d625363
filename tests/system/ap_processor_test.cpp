// The application processor beside the booted firmware: it powers up only when the firmware
// switches its supply on (main expander outputs 0x1900, not 0x0800), boots in simulated time and
// reports its CPU state to the firmware's CPU mode service over the host link (seen in the debug
// log and in register 0x0040), stays silent in maskrom, and stops when the supply goes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "system_fixture.h"
#include "usb_terminal.h"

namespace {

using sim::ApI2cMaster;
using sim::ApProcessor;

std::optional<uint16_t> read_register(system_test::Device& device, uint16_t reg) {
    std::optional<ApI2cMaster::Result> result;
    const auto ops = ApI2cMaster::transaction(
        0x69, {ApI2cMaster::Segment{false, {uint8_t(reg >> 8), uint8_t(reg & 0xFF)}, 0},
               ApI2cMaster::Segment{true, {}, 2}});
    device.board().ap().master().run(ops, true,
                                     [&result](const ApI2cMaster::Result& r) { result = r; });
    simcore::run_until_condition([&result] { return result.has_value(); }, 1'000'000, 100);
    if (!result || result->status != ApI2cMaster::Status::Ok) {
        return std::nullopt;
    }
    const auto& done = result->ops;
    return static_cast<uint16_t>(done[done.size() - 3].byte | (done[done.size() - 2].byte << 8));
}

struct Booted {
    system_test::Device device;
    system_test::UsbTerminal usb{device, {}};
    Booted() {
        EXPECT_TRUE(device.boot_until("Startup complete")) << device.log();
        EXPECT_TRUE(device.run_until_log("enabling I2C slave mode", 10'000'000)) << device.log();
        device.run_for(100'000);
        device.usb().host_open(true);
        EXPECT_TRUE(usb.wait_for(">: ")) << usb.text;
    }
    ApProcessor& ap() { return device.board().ap(); }
    // The live log at Debug level on the USB terminal, from now on.
    void follow_log() {
        usb.send("log debug");
        EXPECT_TRUE(usb.wait_for("Press CTRL+C to stop", 2'000'000, usb.text.size()));
    }
    void stop_log() {
        usb.send("\x03");
        EXPECT_TRUE(usb.wait_for(">: ", 2'000'000, usb.text.size()));
    }
};

TEST(ApProcessorOnTheDevice, PowersUpAt0x1900AndReportsItsStatesInOrder) {
    Booted b;
    EXPECT_EQ(b.device.board().main_outputs(), 0x0800);
    EXPECT_FALSE(b.ap().powered());
    ASSERT_TRUE(b.usb.command("expander_ext 0 1"));  // USB2.0_SEL: 0x0900
    b.device.run_for(4'000'000);
    EXPECT_EQ(b.device.board().main_outputs(), 0x0900);
    EXPECT_FALSE(b.ap().powered());
    EXPECT_EQ(read_register(b.device, 0x0040), 0u);

    ASSERT_TRUE(b.usb.command("expander_ext 4 1"));  // VCC5V0_SYS_S5_EN: 0x1900
    EXPECT_EQ(b.device.board().main_outputs(), 0x1900);
    ASSERT_TRUE(b.ap().powered());
    EXPECT_FALSE(b.ap().booted_maskrom());
    const uint64_t on = simcore::now_us();
    b.follow_log();
    const size_t from = b.usb.text.size();
    ASSERT_TRUE(b.usb.wait_for("CPU State: 3", 4'000'000, from)) << b.usb.text.substr(from);
    const size_t one = b.usb.text.find("CPU State: 1", from);
    const size_t two = b.usb.text.find("CPU State: 2", from);
    const size_t three = b.usb.text.find("CPU State: 3", from);
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_GE(simcore::now_us() - on, 3'000'000u);
    b.stop_log();
    EXPECT_EQ(read_register(b.device, 0x0040), 3u);
    ASSERT_EQ(b.ap().state_reports().size(), 3u);
    for (const ApProcessor::StateReport& r : b.ap().state_reports()) {
        EXPECT_TRUE(r.acked);
    }
    // Online: it streams frames, at 20 a second.
    const uint64_t sent = b.ap().frames_sent();
    b.device.run_for(1'000'000);
    EXPECT_GE(b.ap().frames_sent() - sent, 19u);

    // It reports powered off; with no CPU application running nothing is stopped.
    b.follow_log();
    const size_t off_from = b.usb.text.size();
    ASSERT_TRUE(b.ap().report_state(9));
    ASSERT_TRUE(b.usb.wait_for("CPU State: 9", 1'000'000, off_from));
    b.device.run_for(400'000);
    b.stop_log();
    EXPECT_EQ(b.usb.text.find("Cpu_app stopping", off_from), std::string::npos);
    EXPECT_EQ(read_register(b.device, 0x0040), 9u);

    // The supply goes: nothing more on the link.
    ASSERT_TRUE(b.usb.command("expander_ext 4 0"));
    EXPECT_FALSE(b.ap().powered());
    const uint64_t after = b.ap().frames_sent();
    b.device.run_for(1'000'000);
    EXPECT_EQ(b.ap().frames_sent(), after);
    EXPECT_FALSE(b.device.halted());
}

TEST(ApProcessorOnTheDevice, InMaskromItNeitherBootsNorStreams) {
    Booted b;
    ASSERT_TRUE(b.usb.command("expander_ext 7 1"));
    ASSERT_TRUE(b.usb.command("expander_ext 0 1"));
    ASSERT_TRUE(b.usb.command("expander_ext 4 1"));
    EXPECT_EQ(b.device.board().main_outputs(), 0x9900);
    ASSERT_TRUE(b.ap().powered());
    EXPECT_TRUE(b.ap().booted_maskrom());
    b.follow_log();
    const size_t from = b.usb.text.size();
    b.device.run_for(5'000'000);
    b.stop_log();
    EXPECT_EQ(b.usb.text.find("CPU State", from), std::string::npos);
    EXPECT_TRUE(b.ap().state_reports().empty());
    EXPECT_EQ(b.ap().frames_sent(), 0u);
    EXPECT_EQ(read_register(b.device, 0x0040), 0u);
}

}  // namespace
