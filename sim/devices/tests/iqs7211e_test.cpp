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

// Streaming windows follow the report rate of the mode; without a touch the modes step down on
// their time-outs, and a finger brings Active back.
TEST(Iqs7211eModel, ReportRatesAndModesComeFromTheSettings) {
    run([] {
        Pad p;
        krn_delay(5);
        // Report rates Active 10, Idle-Touch 50, Idle 20, LP1 40, LP2 160 ms; time-outs 1 s.
        const uint16_t rates[] = {10, 50, 20, 40, 160};
        for (uint8_t i = 0; i < 5; i++) {
            p.write(0x28 + i, rates[i]);
        }
        for (uint8_t i = 0; i < 4; i++) {
            p.write(0x2D + i, 1);
        }
        struct Window {
            uint64_t at_ms;
            unsigned mode;
        };
        std::vector<Window> windows;
        for (int ms = 0; ms < 3600; ms++) {
            if (p.chip.window_open()) {
                const std::vector<int> flags = p.read(0x0F, 1);  // the stop closes the window
                windows.push_back({simcore::now_us() / 1000, static_cast<unsigned>(flags[0] & 7)});
            }
            if (ms == 3000) {
                p.chip.touch_start(0, 10, 10);
            }
            krn_delay(1);
        }
        // The interval before each window, by the mode it reported.
        std::vector<std::vector<uint64_t>> gaps(5);
        for (size_t i = 1; i < windows.size(); i++) {
            if (windows[i].mode == windows[i - 1].mode) {
                gaps[windows[i].mode].push_back(windows[i].at_ms - windows[i - 1].at_ms);
            }
        }
        for (unsigned mode : {0u, 2u, 3u}) {
            ASSERT_FALSE(gaps[mode].empty()) << mode;
            for (uint64_t gap : gaps[mode]) {
                EXPECT_NEAR(static_cast<double>(gap), rates[mode], 1.0) << "mode " << mode;
            }
        }
        // Active, then Idle after 1 s, LP1 after 2 s, LP2 after 3 s... until the finger at 3 s.
        EXPECT_EQ(windows.front().mode, 0u);
        EXPECT_EQ(windows.back().mode, 0u);
        bool saw_idle = false, saw_lp1 = false;
        for (const Window& w : windows) {
            saw_idle = saw_idle || w.mode == 2;
            saw_lp1 = saw_lp1 || w.mode == 3;
        }
        EXPECT_TRUE(saw_idle);
        EXPECT_TRUE(saw_lp1);
    });
}

}  // namespace
}  // namespace sim
