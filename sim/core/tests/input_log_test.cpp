// Recording and replay of outside input on a bare core (no kernel): what a channel posts is
// written when the core takes it, with its take moment and time; a replay hands recorded input
// over at the recorded take moment and does not hear the live source; recordings of another
// format, with damaged data or without the segment asked for are refused.
#include <sim/core/input_log.h>
#include <sim/core/simcore.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using simcore::input_log::Channel;

std::string temp_path(const char* name) {
    return std::string("/tmp/simcore_input_log_") + std::to_string(getpid()) + "_" + name;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Firmware that passes a switch point every 10 us of simulated time.
void spin() {
    for (;;) {
        simcore::switch_point();
        simcore::busy_wait_us(10);
    }
}

struct Taken {
    uint64_t index;
    uint64_t time_us;
    std::string data;
};

TEST(InputLog, RecordsEachInputWhenTakenWithItsMomentAndTime) {
    simcore::init({});
    const std::string path = temp_path("record");
    std::string error;
    simcore::input_log::Segment segment;
    ASSERT_TRUE(simcore::input_log::start_recording(path, false, segment, &error)) << error;
    std::vector<Taken> taken;
    Channel channel("uart9", [&](const std::string& data) {
        taken.push_back({simcore::input_take_index() - 1, simcore::now_us(), data});
    });
    simcore::boot(spin);
    ASSERT_TRUE(simcore::run_for(1000));
    EXPECT_TRUE(channel.post(std::string("a\0b", 3)));
    ASSERT_TRUE(simcore::run_for(1000));
    EXPECT_TRUE(channel.post(""));
    EXPECT_TRUE(channel.post("\xff\n"));
    ASSERT_TRUE(simcore::run_for(1000));
    simcore::input_log::end_segment("stop " + std::to_string(simcore::now_us()));
    ASSERT_EQ(taken.size(), 3u);
    std::ostringstream expected;
    expected << "tern-sim recording 1\nboot virtual 0 power-on\n";
    const char* hex[] = {"610062", "-", "ff0a"};
    for (size_t i = 0; i < taken.size(); i++) {
        expected << "in " << taken[i].index << ' ' << taken[i].time_us << " uart9 " << hex[i]
                 << '\n';
    }
    expected << "stop " << simcore::now_us() << '\n';
    EXPECT_EQ(read_all(path), expected.str());
    EXPECT_GT(taken[0].index, 0u);
    EXPECT_LT(taken[0].index, taken[1].index);
    EXPECT_LE(taken[1].index, taken[2].index);
    unlink(path.c_str());
}

TEST(InputLog, ReplayHandsInputOverAtItsTakeMomentAndIgnoresTheLiveSource) {
    simcore::init({});
    const std::string path = temp_path("replay");
    {
        std::ofstream out(path);
        out << "tern-sim recording 1\n"
               "boot virtual 0 power-on\n"
               "in 5 0 other 00\n"
               "stop 0\n"
               "boot virtual 0 watchdog reboot\n"
               "in 40 0 uart9 6869\n"
               "in 40 0 uart9 -\n"
               "in 77 0 uart9 21\n"
               "in 78 0 gone 21\n"
               "reset 0 watchdog reboot\n";
    }
    std::string error;
    ASSERT_TRUE(simcore::input_log::start_replay(path, 1, &error)) << error;
    EXPECT_TRUE(simcore::input_log::replaying());
    EXPECT_EQ(simcore::input_log::replay_stop_us(), UINT64_MAX);  // it ended in a reset
    std::vector<Taken> taken;
    Channel channel("uart9", [&](const std::string& data) {
        taken.push_back({simcore::input_take_index() - 1, simcore::now_us(), data});
    });
    EXPECT_FALSE(channel.post("live"));
    simcore::boot(spin);
    ASSERT_TRUE(simcore::run_for(5000));
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].index, 40u);
    EXPECT_EQ(taken[0].data, "hi");
    EXPECT_EQ(taken[1].index, 40u);
    EXPECT_EQ(taken[1].data, "");
    EXPECT_EQ(taken[2].index, 77u);
    EXPECT_EQ(taken[2].data, "!");
    EXPECT_EQ(simcore::input_log::replay_remaining(), 0u);  // "gone" has no channel: dropped
    unlink(path.c_str());
}

// Two sources of the same name (two runs of a test, say): each one's live input reaches its own
// handler, and input of a source that went away before it was taken is dropped.
TEST(InputLog, LiveInputReachesTheChannelThatPostedIt) {
    simcore::init({});
    std::string first, second;
    auto a = std::make_unique<Channel>("usb", [&](const std::string& d) { first += d; });
    Channel b("usb", [&](const std::string& d) { second += d; });
    simcore::boot(spin);
    EXPECT_TRUE(a->post("1"));
    EXPECT_TRUE(b.post("2"));
    ASSERT_TRUE(simcore::run_for(100));
    EXPECT_EQ(first, "1");
    EXPECT_EQ(second, "2");
    EXPECT_TRUE(a->post("3"));
    a.reset();
    ASSERT_TRUE(simcore::run_for(100));
    EXPECT_EQ(first, "1");
    EXPECT_EQ(second, "2");
}

TEST(InputLog, RefusesOtherFormatsDamagedDataAndMissingSegments) {
    simcore::init({});
    struct Case {
        const char* text;
        unsigned segment;
        const char* error;
    };
    const Case cases[] = {
        {"tern-sim recording 2\nboot virtual 0 power-on\n", 0, "recording format 2"},
        {"some other file\n", 0, "not a tern-sim recording"},
        {"tern-sim recording 1\nboot virtual 0 power-on\nin 1 2 usb 6g\n", 0, "not hex"},
        {"tern-sim recording 1\nboot virtual 0 power-on\nin 1 2 usb 616\n", 0, "not hex"},
        {"tern-sim recording 1\nboot virtual 0 power-on\nstop 5\n", 1, "no segment 1"},
    };
    const std::string path = temp_path("bad");
    for (const Case& c : cases) {
        {
            std::ofstream out(path);
            out << c.text;
        }
        std::string error;
        EXPECT_FALSE(simcore::input_log::start_replay(path, c.segment, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(simcore::input_log::replaying());
    }
    std::string error;
    EXPECT_FALSE(simcore::input_log::start_replay(path + ".none", 0, &error));
    unlink(path.c_str());
}

}  // namespace
