// The IQS7211E model from the bus and its RDY pin: windows, registers, resets.
#include <sim/devices/iqs7211e.h>

#include <gtest/gtest.h>

#include <kernel/krn.h>
#include <kernel/simcore.h>

#include <vector>

namespace sim {
namespace {

struct Pad {
    I2cBus bus{"test"};
    Net rdy{"rdy"};
    Net::DriverId mcu = rdy.add_driver("mcu");
    Iqs7211e chip;
    Pad() {
        rdy.set_external_pull(Pull::Up);
        bus.attach(0x56, &chip);
        chip.connect_rdy(rdy);
        chip.power_on();
    }
    // Register read: pointer write, repeated start, `words` words; a stop at the end.
    std::vector<int> read(uint8_t reg, size_t words) {
        std::vector<int> out;
        bus.start();
        if (bus.address(0x56, false) != I2cResult::Ack) {
            bus.stop();
            return {};
        }
        bus.write(reg);
        bus.start();
        bus.address(0x56, true);
        for (size_t i = 0; i < words; i++) {
            uint8_t lo = 0, hi = 0;
            bus.read(&lo, true);
            bus.read(&hi, i + 1 < words);
            out.push_back(lo | hi << 8);
        }
        bus.stop();
        return out;
    }
    void write(uint8_t reg, uint16_t value) {
        bus.start();
        bus.address(0x56, false);
        bus.write(reg);
        bus.write(static_cast<uint8_t>(value));
        bus.write(static_cast<uint8_t>(value >> 8));
        bus.stop();
    }
};

void run(std::function<void()> body) {
    const auto r = simcore::run_task(std::move(body));
    EXPECT_TRUE(r.finished) << r.message;
}

TEST(Iqs7211eModel, StreamsWindowsAfterResetAStopOrItsTimeOutClosesThem) {
    run([] {
        Pad p;
        krn_delay(5);
        ASSERT_TRUE(p.chip.running());
        EXPECT_TRUE(p.chip.window_open());
        EXPECT_FALSE(p.rdy.level());
        EXPECT_EQ(p.read(0x00, 3), (std::vector<int>{0x0458, 1, 1}));
        EXPECT_FALSE(p.chip.window_open());
        EXPECT_TRUE(p.rdy.level());
        EXPECT_EQ(p.read(0x0F, 1), (std::vector<int>{0x0080}));  // Show Reset, outside a window
        EXPECT_EQ(p.chip.transactions_outside_window(), 1u);
        krn_delay(10);
        EXPECT_TRUE(p.chip.window_open());  // the next cycle, 10 ms report rate
        krn_delay(101);                      // nobody serves it: the I2C time-out closes it
        EXPECT_GE(p.chip.windows_timed_out(), 1u);
        // Ack Reset clears Show Reset; event mode then opens windows only for finger events.
        p.write(0x33, 0x0080);
        p.write(0x34, 0x0500);
        const unsigned windows = p.chip.windows_opened();
        krn_delay(100);
        EXPECT_LE(p.chip.windows_opened(), windows + 1);
        p.chip.touch_start(0, 123, 456, 789);
        krn_delay(11);
        EXPECT_TRUE(p.chip.window_open());
        EXPECT_EQ(p.read(0x0E, 10),
                  (std::vector<int>{0, 0x0100, 123, 456, 789, 6, 0xFFFF, 0xFFFF, 0, 0}));
    });
}

TEST(Iqs7211eModel, RdyHeldLowFromOutsideResetsTheChipAndNackOutsideWindowsIsAnOption) {
    run([] {
        Pad p;
        krn_delay(5);
        p.write(0x33, 0x0080);
        p.write(0x28, 55);
        EXPECT_FALSE(p.chip.show_reset());
        p.rdy.drive(p.mcu, Drive::Low);
        krn_delay(1);
        EXPECT_FALSE(p.chip.running());
        EXPECT_TRUE(p.read(0x00, 1).empty());  // no answer while held in reset
        krn_delay(50);
        EXPECT_FALSE(p.chip.window_open());
        p.rdy.drive(p.mcu, Drive::Release);
        krn_delay(5);
        EXPECT_TRUE(p.chip.running());
        EXPECT_TRUE(p.chip.show_reset());
        EXPECT_EQ(p.read(0x28, 1), (std::vector<int>{10}));  // settings back to power-on
        p.chip.set_nack_outside_window(true);
        EXPECT_TRUE(p.read(0x00, 1).empty());
        krn_delay(11);
        EXPECT_EQ(p.read(0x00, 1), (std::vector<int>{0x0458}));  // inside the next window
        // SW Reset takes effect when the window closes.
        const unsigned resets = p.chip.resets();
        krn_delay(11);
        p.write(0x33, 0x0200);
        EXPECT_EQ(p.chip.resets(), resets + 1);
    });
}

}  // namespace
}  // namespace sim
