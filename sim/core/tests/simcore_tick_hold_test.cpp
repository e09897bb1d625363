// The tick held off: while it is held the ticks that fall are counted, not delivered, and the
// kernel gets them in one call, with their number, once it is let in again; a held tick holds
// back no line.
#include <sim/core/simcore.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
    std::vector<uint64_t> tick_calls;  // elapsed count of each tick call
    std::vector<uint64_t> tick_at;     // time of each tick call
    uint64_t line_at = 0;
    uint64_t released_at = 0;
};
Seen g_seen;

void on_tick(uint64_t ticks) {
    g_seen.tick_calls.push_back(ticks);
    g_seen.tick_at.push_back(simcore::now_us());
}

void on_line() { g_seen.line_at = simcore::now_us(); }

TEST(SimcoreTickHold, HeldTicksAreCountedAndDeliveredTogetherOnRelease) {
    simcore::init({});
    simcore::KernelPort port{};
    port.tick = on_tick;
    simcore::set_kernel_port(port);
    simcore::boot([] {
        simcore::irq_set_handler(3, on_line);
        simcore::irq_set_enabled(3, true);
        simcore::tick_start();
        simcore::busy_wait_us(2500);  // ticks at 1 ms and 2 ms, one each
        simcore::tick_hold(true);
        EXPECT_TRUE(simcore::tick_is_held());
        const uint64_t held_at = simcore::now_us();
        simcore::schedule_at(held_at + 1200, [] { simcore::irq_raise(3); });
        simcore::busy_wait_us(5000);  // five ticks fall while held
        g_seen.released_at = simcore::now_us();
        simcore::tick_hold(false);
        EXPECT_FALSE(simcore::tick_is_held());
        simcore::busy_wait_us(1000);
        simcore::halt("done");
    });
    const uint64_t start = simcore::now_us();
    EXPECT_FALSE(simcore::run_for(20'000));
    EXPECT_EQ(simcore::halt_message(), "done");
    const std::vector<uint64_t> expected = {1, 1, 5, 1};
    EXPECT_EQ(g_seen.tick_calls, expected);
    ASSERT_EQ(g_seen.tick_at.size(), 4u);
    EXPECT_EQ(g_seen.tick_at[2], g_seen.released_at) << "the held ticks come at the release";
    EXPECT_EQ(g_seen.line_at, start + 2500 + 1200) << "a line is not held with the tick";
}

}  // namespace
