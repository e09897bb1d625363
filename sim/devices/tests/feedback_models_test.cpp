// The WS2812 string and DRV2605L models on their own, driven the way the chip's pins and bus
// would drive them.
#include <gtest/gtest.h>

#include <kernel/simcore.h>
#include <sim/devices/drv2605l.h>
#include <sim/devices/ws2812.h>

#include <functional>
#include <vector>

namespace {

// The edges of one 24-bit word at 800 kbit/s from `t` (ns): a 1 is high 750 ns, a 0 375 ns.
void word(std::vector<sim::PinEdge>& edges, uint64_t& t, uint32_t grb, uint32_t high1 = 750,
          uint32_t high0 = 375) {
    for (int bit = 23; bit >= 0; bit--) {
        const uint32_t high = (grb >> bit) & 1 ? high1 : high0;
        edges.push_back({t + 500, true});
        edges.push_back({t + 500 + high, false});
        t += 1250;
    }
}

uint64_t now_ns() { return simcore::now_us() * 1000; }

// Runs a test body on a simulated core, where model events happen as time passes.
void on_core(std::function<void()> body) {
    const simcore::TaskRun run = simcore::run_task(std::move(body));
    EXPECT_TRUE(run.finished) << run.message;
}

TEST(FeedbackModels, Ws2812LatchesFullLedsAfterTheResetTimeOnly) {
    on_core([] {
        sim::Ws2812String s("s", 3);
        s.set_power(true);
        std::vector<sim::PinEdge> e;
        uint64_t t = now_ns();
        word(e, t, 0xFF0000);  // green
        word(e, t, 0x00FF01);  // red, blue 1
        word(e, t, 0x000080);
        s.line(e);
        EXPECT_EQ(s.color(0), 0u);  // nothing before the latch
        simcore::busy_wait_us(279);
        EXPECT_EQ(s.color(0), 0u);
        simcore::busy_wait_us(100);
        EXPECT_EQ(s.color(0), 0x00FF00u);
        EXPECT_EQ(s.color(1), 0xFF0001u);
        EXPECT_EQ(s.color(2), 0x000080u);
        EXPECT_EQ(s.flags().frames, 1u);
        // A frame with one LED's bits: only the first LED changes.
        e.clear();
        t = now_ns();
        word(e, t, 0x123456);
        s.line(e);
        simcore::busy_wait_us(400);
        EXPECT_EQ(s.color(0), 0x341256u);
        EXPECT_EQ(s.color(1), 0xFF0001u);
        // Widths between the windows are flagged; too many bits fall out of the end.
        e.clear();
        t = now_ns();
        for (int i = 0; i < 4; i++) {
            word(e, t, 0xFFFFFF, 540, 375);  // nearer the 1 window
        }
        s.line(e);
        simcore::busy_wait_us(400);
        EXPECT_EQ(s.flags().bad_pulses, 96u);
        EXPECT_EQ(s.flags().overflow_bits, 24u);
        EXPECT_EQ(s.color(2), 0xFFFFFFu);
    });
}

TEST(FeedbackModels, Ws2812FramesCloserThanTheResetTimeRunTogether) {
    on_core([] {
        sim::Ws2812String s("s", 2);
        s.set_power(true);
        std::vector<sim::PinEdge> e;
        uint64_t t = now_ns();
        word(e, t, 0xFF0000);
        word(e, t, 0xFF0000);
        t += 150'000;  // a 150 us gap: not a latch for a 280 us part
        word(e, t, 0x00FF00);
        word(e, t, 0x00FF00);
        s.line(e);
        simcore::busy_wait_us(1000);
        EXPECT_EQ(s.flags().ambiguous_gaps, 1u);
        EXPECT_EQ(s.color(0), 0x00FF00u);  // green: the first frame, the second fell out
        EXPECT_EQ(s.flags().overflow_bits, 48u);
    });
}

TEST(FeedbackModels, Ws2812IsDarkAndDeafWithoutPower) {
    on_core([] {
        sim::Ws2812String s("s", 1);
        std::vector<sim::PinEdge> e;
        uint64_t t = now_ns();
        word(e, t, 0xFFFFFF);
        s.line(e);
        simcore::busy_wait_us(400);
        EXPECT_EQ(s.color(0), 0u);
        s.set_power(true);
        e.clear();
        t = now_ns();
        word(e, t, 0xFFFFFF);
        s.line(e);
        simcore::busy_wait_us(400);
        EXPECT_EQ(s.color(0), 0xFFFFFFu);
        s.set_power(false);
        EXPECT_EQ(s.color(0), 0u);
        s.set_power(true);
        EXPECT_EQ(s.color(0), 0u);  // the colour is gone with the supply
    });
}

struct Bus {
    sim::Drv2605l& chip;
    bool write(uint8_t reg, std::vector<uint8_t> values) {
        if (!chip.i2c_address(false, false)) {
            return false;
        }
        chip.i2c_write(reg);
        for (uint8_t v : values) {
            chip.i2c_write(v);
        }
        chip.i2c_stop();
        return true;
    }
    std::vector<uint8_t> read(uint8_t reg, size_t n) {
        chip.i2c_address(false, false);
        chip.i2c_write(reg);
        chip.i2c_stop();
        chip.i2c_address(true, false);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; i++) {
            out.push_back(chip.i2c_read());
        }
        chip.i2c_stop();
        return out;
    }
};

TEST(FeedbackModels, Drv2605lResetValuesAutoIncrementAndReset) {
    on_core([] {
        sim::Drv2605l chip;
        chip.set_enable(true);
        Bus bus{chip};
        EXPECT_EQ(bus.read(0x00, 4), (std::vector<uint8_t>{0xE0, 0x40, 0x00, 0x01}));
        EXPECT_EQ(bus.read(0x16, 5), (std::vector<uint8_t>{0x3E, 0x8C, 0x0C, 0x6C, 0x36}));
        EXPECT_EQ(bus.read(0x1B, 6), (std::vector<uint8_t>{0x93, 0xF5, 0xA0, 0x20, 0x80, 0x33}));
        ASSERT_TRUE(bus.write(0x16, {0x53, 0xA0}));
        EXPECT_EQ(bus.read(0x16, 2), (std::vector<uint8_t>{0x53, 0xA0}));
        ASSERT_TRUE(bus.write(0x01, {0x80}));
        EXPECT_EQ(bus.read(0x16, 2), (std::vector<uint8_t>{0x3E, 0x8C}));
        EXPECT_EQ(bus.read(0x01, 1), (std::vector<uint8_t>{0x40}));  // standby again, reset bit clear
        EXPECT_EQ(bus.read(0x30, 1), (std::vector<uint8_t>{0x00}));
    });
}

TEST(FeedbackModels, Drv2605lWithEnLowKeepsItsRegistersAndIgnoresTheBus) {
    on_core([] {
        sim::Drv2605l chip;
        chip.set_enable(true);
        Bus bus{chip};
        ASSERT_TRUE(bus.write(0x03, {0x06}));
        chip.set_enable(false);
        EXPECT_TRUE(bus.write(0x03, {0x02}));  // acknowledged, swallowed
        EXPECT_EQ(chip.swallowed_writes(), 1u);
        EXPECT_EQ(bus.read(0x03, 1), (std::vector<uint8_t>{0x00}));
        chip.set_enable(true);
        EXPECT_EQ(bus.read(0x03, 1), (std::vector<uint8_t>{0x06}));
        sim::Drv2605l::Config quiet;
        quiet.ack_while_disabled = false;
        sim::Drv2605l other(quiet);
        Bus other_bus{other};
        EXPECT_FALSE(other_bus.write(0x03, {0x06}));
    });
}

TEST(FeedbackModels, Drv2605lCalibratesWithinItsWindowAndPlaysTheSequencer) {
    on_core([] {
        sim::Drv2605l chip;
        chip.set_enable(true);
        Bus bus{chip};
        ASSERT_TRUE(bus.write(0x1E, {0x20}));  // AUTO_CAL_TIME 2: 500-700 ms
        ASSERT_TRUE(bus.write(0x01, {0x07}));
        ASSERT_TRUE(bus.write(0x0C, {0x01}));
        simcore::busy_wait_us(499'000);
        EXPECT_EQ(bus.read(0x0C, 1)[0], 1);
        simcore::busy_wait_us(201'000);
        EXPECT_EQ(bus.read(0x0C, 1)[0], 0);
        const sim::Drv2605l::Actuator a;
        EXPECT_EQ(bus.read(0x18, 2), (std::vector<uint8_t>{a.comp, a.bemf}));
        EXPECT_EQ(bus.read(0x00, 1)[0] & 0x08, 0);
        // Not converging: DIAG_RESULT, cleared by the read that returns it.
        sim::Drv2605l::Actuator bad;
        bad.converges = false;
        chip.set_actuator(bad);
        ASSERT_TRUE(bus.write(0x0C, {0x01}));
        simcore::busy_wait_us(700'000);
        EXPECT_EQ(bus.read(0x00, 1)[0], 0xE8);
        EXPECT_EQ(bus.read(0x00, 1)[0], 0xE0);
        // Mode 0: slots until a zero, a wait slot in between; GO clears at the end.
        chip.set_effect_ms(20);
        ASSERT_TRUE(bus.write(0x01, {0x00}));
        ASSERT_TRUE(bus.write(0x04, {12, 0x83, 47, 0}));
        const uint64_t t0 = simcore::now_us();
        ASSERT_TRUE(bus.write(0x0C, {0x01}));
        simcore::busy_wait_us(60'000);
        EXPECT_EQ(bus.read(0x0C, 1)[0], 1);
        simcore::busy_wait_us(20'000);
        EXPECT_EQ(bus.read(0x0C, 1)[0], 0);
        ASSERT_EQ(chip.playback().size(), 2u);
        EXPECT_EQ(chip.playback()[0], (sim::Drv2605l::Playback{t0, 12}));
        EXPECT_EQ(chip.playback()[1], (sim::Drv2605l::Playback{t0 + 20'000 + 30'000, 47}));
        // Standby stops playback at once.
        ASSERT_TRUE(bus.write(0x0C, {0x01}));
        ASSERT_TRUE(bus.write(0x01, {0x40}));
        EXPECT_EQ(bus.read(0x0C, 1)[0], 0);
        EXPECT_FALSE(chip.playing());
    });
}

}  // namespace
