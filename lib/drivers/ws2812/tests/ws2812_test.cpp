// The WS2812 driver on the simulated chip: the PIO program's waveform as WS2812 string models
// decode it, the reset gap between transfers, and a transfer when no alarm can be had.
#include <ws2812/ws2812.h>

#include <gtest/gtest.h>

#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <platform/rp2350/timer.h>
#include <sim/chip/chip.h>
#include <sim/chip/pio_ws2812.h>
#include <sim/devices/ws2812.h>

#include <array>
#include <memory>
#include <vector>

namespace {

using molt::testing::run;
using molt::testing::run_crash;
using molt::testing::run_ok;

constexpr uint32_t kPins[3] = {29, 30, 31};

// The chip and one string model per pin (4, 7 and 6 LEDs), powered.
struct Strings {
    Strings() : chip(std::make_unique<sim::Chip>()) {
        chip->prepare_boot();
        const unsigned counts[3] = {4, 7, 6};
        for (unsigned s = 0; s < 3; s++) {
            strings[s] = std::make_unique<sim::Ws2812String>("s", counts[s]);
            strings[s]->set_power(true);
        }
        listener = sim::PioWs2812Model::instance().add_listener(
            [this](unsigned pin, const std::vector<sim::PinEdge>& edges) {
                for (unsigned s = 0; s < 3; s++) {
                    if (pin == kPins[s]) {
                        strings[s]->line(edges);
                        starts[s].push_back(edges.front().time_ns);
                        ends[s].push_back(edges.back().time_ns);
                    }
                }
            });
        molt_thread_init();
    }
    ~Strings() { sim::PioWs2812Model::instance().remove_listener(listener); }

    std::unique_ptr<sim::Chip> chip;
    std::array<std::unique_ptr<sim::Ws2812String>, 3> strings;
    std::array<std::vector<uint64_t>, 3> starts, ends;  // per word: first rise, last fall (ns)
    unsigned listener = 0;
};

uint32_t rgb(unsigned r, unsigned g, unsigned b) { return r << 16 | g << 8 | b; }

TEST(Ws2812, WordsGoOutAsGrbBitsAndLatchAfterTheGap) {
    run_ok([] {
        Strings s;
        Ws2812* w = ws2812_init(kPins, 3);
        EXPECT_EQ(ws2812_urgb_u32(0x12, 0x34, 0x56), 0x34125600u);
        static uint32_t words[4];
        words[0] = ws2812_urgb_u32(255, 0, 0);
        words[1] = ws2812_urgb_u32(0, 255, 0);
        words[2] = ws2812_urgb_u32(0, 0, 255);
        words[3] = ws2812_urgb_u32(0xA5, 0x5A, 0x81);
        ws2812_write_buffer_dma(w, 0, words, 4);
        molt_delay_ms(2);
        EXPECT_EQ(s.strings[0]->color(0), rgb(255, 0, 0));
        EXPECT_EQ(s.strings[0]->color(1), rgb(0, 255, 0));
        EXPECT_EQ(s.strings[0]->color(2), rgb(0, 0, 255));
        EXPECT_EQ(s.strings[0]->color(3), rgb(0xA5, 0x5A, 0x81));
        const auto& f = s.strings[0]->flags();
        EXPECT_EQ(f.frames, 1u);
        EXPECT_EQ(f.bad_pulses, 0u);
        EXPECT_EQ(f.ambiguous_gaps, 0u);
        EXPECT_EQ(f.overflow_bits, 0u);
        // 800 kbit/s: the four words back to back, 30 us each.
        ASSERT_EQ(s.starts[0].size(), 4u);
        EXPECT_NEAR(static_cast<double>(s.ends[0][3] - s.starts[0][0]), 4 * 30000.0 - 500, 1000);
        // The other strings saw nothing.
        EXPECT_TRUE(s.starts[1].empty());
        EXPECT_TRUE(s.starts[2].empty());
    });
}

// The DMA channel is done as soon as the last word is in the joined FIFO, long before the bits
// have left: a second frame on the same string must still start only after the bits and the
// full reset gap, or the LEDs take it as part of the first frame.
TEST(Ws2812, ASecondFrameOnTheSameStringWaitsForTheBitsAndTheGap) {
    run_ok([] {
        Strings s;
        Ws2812* w = ws2812_init(kPins, 3);
        static uint32_t red[7], green[7], blue[6];
        for (auto& v : red) v = ws2812_urgb_u32(200, 0, 0);
        for (auto& v : green) v = ws2812_urgb_u32(0, 200, 0);
        for (auto& v : blue) v = ws2812_urgb_u32(0, 0, 200);
        const uint64_t t0 = time_us_64();
        ws2812_write_buffer_dma(w, 1, red, 7);
        ws2812_write_buffer_dma(w, 1, green, 7);
        const uint64_t second = time_us_64();
        ws2812_write_buffer_dma(w, 2, blue, 6);
        molt_delay_ms(3);
        for (unsigned i = 0; i < 7; i++) {
            EXPECT_EQ(s.strings[1]->color(i), rgb(0, 200, 0)) << i;
        }
        for (unsigned i = 0; i < 6; i++) {
            EXPECT_EQ(s.strings[2]->color(i), rgb(0, 0, 200)) << i;
        }
        EXPECT_EQ(s.strings[1]->flags().ambiguous_gaps, 0u);
        EXPECT_EQ(s.strings[1]->flags().frames, 2u);
        EXPECT_GE(second - t0, 7u * 30 + 400);
        // On the line: at least 400 us low between the first frame's last bit and the second's
        // first.
        ASSERT_EQ(s.starts[1].size(), 14u);
        EXPECT_GE(s.starts[1][7] - s.ends[1][6], 400'000u);
    });
}

int64_t never(alarm_id_t, void*) { return 0; }

// Every alarm of the pool is taken: the transfer still ends, the next one still waits for the
// gap, and nothing blocks for ever.
TEST(Ws2812, WithoutAFreeAlarmTheNextTransferStillComesAfterTheGap) {
    const auto r = run(
        [] {
            Strings s;
            Ws2812* w = ws2812_init(kPins, 3);
            int taken = 0;
            while (add_alarm_in_ms(1'000'000, never, nullptr, false) > 0) {
                taken++;
            }
            EXPECT_GT(taken, 0);
            static uint32_t a[4], b[4];
            for (auto& v : a) v = ws2812_urgb_u32(1, 2, 3);
            for (auto& v : b) v = ws2812_urgb_u32(4, 5, 6);
            ws2812_write_buffer_dma(w, 0, a, 4);
            ws2812_write_buffer_dma(w, 0, b, 4);
            ws2812_write_buffer_dma(w, 0, a, 4);
            molt_delay_ms(3);
            EXPECT_EQ(s.strings[0]->color(3), rgb(1, 2, 3));
            EXPECT_EQ(s.strings[0]->flags().frames, 3u);
            EXPECT_EQ(s.strings[0]->flags().ambiguous_gaps, 0u);
            ASSERT_EQ(s.starts[0].size(), 12u);
            EXPECT_GE(s.starts[0][4] - s.ends[0][3], 400'000u);
        },
        molt::testing::kDefaultPriority, 2'000'000);
    EXPECT_TRUE(r.finished) << "a transfer blocked for ever\n" << r.log;
    EXPECT_FALSE(r.halted) << r.message;
}

TEST(Ws2812, MisuseIsFatal) {
    run_crash(
        [] {
            Strings s;
            Ws2812* w = ws2812_init(kPins, 3);
            static uint32_t words[1];
            ws2812_write_buffer_dma(w, 0, words, 0);
        },
        "molt_check failed");
    run_crash(
        [] {
            Strings s;
            ws2812_init(kPins, 3);
            ws2812_init(kPins, 3);
        },
        "molt_check failed");
}

}  // namespace
