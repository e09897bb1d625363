/*
 * Checks that option lists are parsed into the right fields and that to_arguments writes them back
 * without loss. The round-trip tests parse a list, turn the result into arguments, parse those and
 * compare fields. A restart depends on this, since the new process takes its options from such a
 * list.
 */
#include <gtest/gtest.h>
#include <sim/program/options.h>

using sim::parse_duration_us;
using sim::parse_options;

// A bare number counts as seconds, so "7" gives 7000000 us, and "2m" is 2 x 60 x 1000000. Bad text
// gives nullopt, which stays distinct from a zero duration.
TEST(SimOptions, Durations) {
    struct Case {
        const char* text;
        std::optional<uint64_t> us;
    } cases[] = {
        {"5s", 5000000}, {"250ms", 250000}, {"100us", 100}, {"2m", 120000000}, {"7", 7000000},
        {"", std::nullopt}, {"s", std::nullopt}, {"5h", std::nullopt}, {"-1s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_duration_us(c.text), c.us) << c.text;
    }
}

TEST(SimOptions, ParsesAndRoundTrips) {
    std::string error;
    auto o = parse_options({"--virtual", "--run-for", "5s", "--state", "/tmp/s", "--run-dir", "r"},
                           &error);
    // ASSERT ends the test here, because the lines below dereference the optional.
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->virtual_time);
    EXPECT_EQ(o->run_for_us, 5000000u);
    EXPECT_EQ(o->state_dir, "/tmp/s");
    EXPECT_EQ(o->run_dir, "r");
    auto again = parse_options(sim::to_arguments(*o), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->run_for_us, o->run_for_us);
    EXPECT_EQ(again->state_dir, o->state_dir);
}

// A restart hands the recording (or the replay and the run of it reached) to the new process.
TEST(SimOptions, RecordAndReplayRoundTrip) {
    std::string error;
    // The parser accepts both options together; run_simulator is what refuses the pair.
    auto o = parse_options({"--record", "a.rec", "--replay", "b.rec", "--segment", "3"}, &error);
    ASSERT_TRUE(o) << error;
    auto again = parse_options(sim::to_arguments(*o), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->record_path, "a.rec");
    EXPECT_EQ(again->replay_path, "b.rec");
    EXPECT_EQ(again->segment, 3u);
    EXPECT_FALSE(parse_options({"--segment", "x"}, &error));
    EXPECT_FALSE(parse_options({"--record"}, &error));
}

TEST(SimOptions, DevicePagePortRoundTrips) {
    std::string error;
    auto o = parse_options({}, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->page);
    EXPECT_EQ(o->page_port, 0u);
    o = parse_options({"--page-port", "8025"}, &error);
    ASSERT_TRUE(o) << error;
    auto again = parse_options(sim::to_arguments(*o), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->page_port, 8025u);
    EXPECT_TRUE(again->page);
    // If to_arguments dropped this, the default would turn the page back on after a restart.
    o = parse_options({"--no-page"}, &error);
    ASSERT_TRUE(o) << error;
    again = parse_options(sim::to_arguments(*o), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_FALSE(again->page);
    // 65536 is one past the largest 16-bit port, and "80x" shows that trailing characters are
    // refused.
    for (const char* bad : {"65536", "-1", "", "80x"}) {
        EXPECT_FALSE(parse_options({"--page-port", bad}, &error)) << bad;
    }
}

TEST(SimOptions, RejectsMistakes) {
    std::string error;
    EXPECT_FALSE(parse_options({"--run-for"}, &error));
    EXPECT_NE(error.find("needs a value"), std::string::npos);
    EXPECT_FALSE(parse_options({"--run-for", "soon"}, &error));
    EXPECT_FALSE(parse_options({"--bogus"}, &error));
    EXPECT_NE(error.find("unknown option"), std::string::npos);
}
