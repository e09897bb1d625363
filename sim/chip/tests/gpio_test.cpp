// Nets and the GPIO bank: wired-AND open drain, pulls, outside drivers, edge detection.
#include <sim/chip/gpio_bank.h>

#include <kernel/simcore.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CoreReady {
    CoreReady() { simcore::init({}); }
};

class GpioBankTest : public ::testing::Test {
protected:
    CoreReady core;  // before the bank: the bank raises interrupt lines
    sim::GpioBank bank;
};

TEST_F(GpioBankTest, NetResolutionTable) {
    // Drivers on one net: any low wins, then any high, then pulls, else the level is kept.
    struct Case {
        sim::Drive a, b;
        sim::Pull pull;
        bool want;
    } cases[] = {
        {sim::Drive::Release, sim::Drive::Release, sim::Pull::Up, true},
        {sim::Drive::Release, sim::Drive::Release, sim::Pull::Down, false},
        {sim::Drive::Low, sim::Drive::Release, sim::Pull::Up, false},
        {sim::Drive::High, sim::Drive::Release, sim::Pull::Down, true},
        {sim::Drive::High, sim::Drive::Low, sim::Pull::Up, false},
        {sim::Drive::Low, sim::Drive::Low, sim::Pull::Up, false},
    };
    sim::Net net("test");
    auto a = net.add_driver("a");
    auto b = net.add_driver("b");
    for (const Case& c : cases) {
        net.set_external_pull(c.pull);
        net.drive(a, c.a);
        net.drive(b, c.b);
        EXPECT_EQ(net.level(), c.want);
        EXPECT_EQ(net.contention(), c.a != c.b && c.a != sim::Drive::Release &&
                                        c.b != sim::Drive::Release);
    }
    // Floating: the last level stays.
    net.set_external_pull(sim::Pull::None);
    net.drive(b, sim::Drive::Release);
    net.drive(a, sim::Drive::High);
    net.drive(a, sim::Drive::Release);
    EXPECT_TRUE(net.level());
    net.drive(b, sim::Drive::Low);
    net.drive(b, sim::Drive::Release);
    EXPECT_FALSE(net.level());
}

TEST_F(GpioBankTest, WatchersChangedWhileALevelChangeIsReported) {
    // A watcher that unwatches itself and another, and watches a new one: every watcher there at
    // the change hears of it, the new one only from the next change, the unwatched never again.
    sim::Net net("test");
    const auto d = net.add_driver("d");
    std::vector<std::string> heard;
    unsigned first = 0, second = 0;
    first = net.watch([&](bool level) {
        heard.push_back(std::string("first ") + (level ? "1" : "0"));
        net.unwatch(first);
        net.unwatch(second);
        net.watch([&](bool l) { heard.push_back(std::string("new ") + (l ? "1" : "0")); });
    });
    second = net.watch([&](bool level) {
        heard.push_back(std::string("second ") + (level ? "1" : "0"));
    });
    const unsigned third = net.watch([&](bool level) {
        heard.push_back(std::string("third ") + (level ? "1" : "0"));
        if (!level) {
            net.drive(d, sim::Drive::High);  // answering an edge: reported after this round
        }
    });
    net.drive(d, sim::Drive::High);
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 1", "third 1"}));
    heard.clear();
    net.drive(d, sim::Drive::Low);
    EXPECT_EQ(heard, (std::vector<std::string>{"third 0", "new 0", "third 1", "new 1"}));
    heard.clear();
    net.unwatch(third);
    net.drive(d, sim::Drive::Low);
    EXPECT_EQ(heard, (std::vector<std::string>{"new 0"}));
}

TEST_F(GpioBankTest, OpenDrainPinReadsTheBusLevel) {
    const unsigned pin = 35;
    bank.net(pin).set_external_pull(sim::Pull::Up);
    bank.set_function(pin, sim::kFuncSio);
    // Open drain as the firmware sets it: output forced low, output enable inverted.
    bank.set_overrides(pin, sim::Override::Low, sim::Override::Invert, sim::Override::Normal,
                       sim::Override::Normal);
    bank.set_sio(pin, true, true);  // oe 1 -> inverted -> released
    EXPECT_TRUE(bank.input(pin));
    EXPECT_EQ(bank.pad_drive(pin), sim::Drive::Release);
    // Another device pulls the line low: the pin reads the bus, not its latch.
    auto other = bank.net(pin).add_driver("application processor");
    bank.net(pin).drive(other, sim::Drive::Low);
    EXPECT_FALSE(bank.input(pin));
    bank.net(pin).drive(other, sim::Drive::Release);
    EXPECT_TRUE(bank.input(pin));
    bank.set_sio(pin, true, false);  // oe 0 -> inverted -> drives low
    EXPECT_EQ(bank.pad_drive(pin), sim::Drive::Low);
    EXPECT_FALSE(bank.input(pin));
    EXPECT_FALSE(bank.net(pin).contention());
}

TEST_F(GpioBankTest, PadPullsAndInputEnable) {
    const unsigned pin = 9;
    EXPECT_FALSE(bank.input(pin));  // reset: input buffer off, isolated
    bank.set_function(pin, sim::kFuncSio);
    sim::PadState pad = bank.pad(pin);
    pad.pull_down = false;
    pad.pull_up = true;
    bank.set_pad(pin, pad);
    EXPECT_TRUE(bank.input(pin));
    pad.pull_up = false;
    pad.pull_down = true;
    bank.set_pad(pin, pad);
    EXPECT_FALSE(bank.input(pin));
    // An external pull beats the pad's own.
    bank.net(pin).set_external_pull(sim::Pull::Up);
    EXPECT_TRUE(bank.input(pin));
    pad.input_enable = false;
    bank.set_pad(pin, pad);
    EXPECT_FALSE(bank.input(pin));
}

TEST_F(GpioBankTest, EdgesLatchAndRaiseIoBank0WhenEnabled) {
    const unsigned pin = 46;
    bank.set_function(pin, sim::kFuncSio);
    auto drv = bank.net(pin).add_driver("expander INT");
    bank.net(pin).drive(drv, sim::Drive::High);
    bank.irq_acknowledge(pin, 0xF);
    bank.irq_set_enable(pin, sim::kGpioEdgeFall, true);
    EXPECT_FALSE(simcore::irq_is_pending(sim::kIrqIoBank0));
    bank.net(pin).drive(drv, sim::Drive::Low);
    EXPECT_TRUE(bank.irq_status(pin) & sim::kGpioEdgeFall);
    EXPECT_TRUE(simcore::irq_is_pending(sim::kIrqIoBank0));
    // The edge stays latched after the line goes back until acknowledged.
    bank.net(pin).drive(drv, sim::Drive::High);
    EXPECT_TRUE(bank.irq_status(pin) & sim::kGpioEdgeRise);
    bank.irq_acknowledge(pin, sim::kGpioEdgeFall | sim::kGpioEdgeRise);
    EXPECT_FALSE(simcore::irq_is_pending(sim::kIrqIoBank0));
    // Rising edges are not enabled: no interrupt.
    bank.net(pin).drive(drv, sim::Drive::Low);
    bank.irq_acknowledge(pin, sim::kGpioEdgeFall);
    bank.net(pin).drive(drv, sim::Drive::High);
    EXPECT_FALSE(simcore::irq_is_pending(sim::kIrqIoBank0));
    // Level interrupts follow the line.
    bank.irq_set_enable(pin, sim::kGpioLevelLow, true);
    EXPECT_FALSE(simcore::irq_is_pending(sim::kIrqIoBank0));
    bank.net(pin).drive(drv, sim::Drive::Low);
    bank.irq_acknowledge(pin, 0xC);
    EXPECT_TRUE(simcore::irq_is_pending(sim::kIrqIoBank0));
}

TEST_F(GpioBankTest, PeripheralFunctionDrivesThePadOnlyWhenSelected) {
    const unsigned pin = 6;
    bank.set_function_output(pin, sim::kFuncPwm, true, true);
    EXPECT_EQ(bank.pad_drive(pin), sim::Drive::Release);
    bank.set_function(pin, sim::kFuncPwm);
    EXPECT_EQ(bank.pad_drive(pin), sim::Drive::High);
    bank.set_function(pin, sim::kFuncSio);
    EXPECT_EQ(bank.pad_drive(pin), sim::Drive::Release);
}

}  // namespace
