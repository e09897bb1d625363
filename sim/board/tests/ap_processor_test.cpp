// The application processor's model: when it powers up, what it reports over the CPU bus and
// when, the maskrom boot, the frame stream and its control, and a loss of power.
#include <sim/board/board.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include <kernel/simcore.h>
#include <sim/screen/screen.h>

#include "test_slave.h"

namespace sim {
namespace {

class ApProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        simcore::init({});
        chip = std::make_unique<Chip>();
        chip->prepare_boot();
        board = Board::attach(*chip, BoardConfig{});
        testing::boot_idle_core(*chip, &slave);
        // Chip select counted at the receiver's end of the link (its pull-up when released).
        chip->gpio.net(25).set_external_pull(Pull::Up);
        chip->gpio.net(25).watch([this](bool high) {
            if (high) {
                cs_rises.push_back(simcore::now_us());
            }
        });
    }
    void TearDown() override { board.reset(); }  // its lines change as it goes: watched here
    // The main expander's outputs (port 1), as the firmware's power sequences write them.
    void outputs(uint16_t word) {
        simcore::post([this, word] {
            for (const std::vector<uint8_t>& bytes :
                 {std::vector<uint8_t>{0x02, static_cast<uint8_t>(word),
                                       static_cast<uint8_t>(word >> 8)},
                  std::vector<uint8_t>{0x06, 0xFF, 0x00}}) {
                chip->bus_main.start();
                chip->bus_main.address(0x20, false);
                for (uint8_t b : bytes) {
                    chip->bus_main.write(b);
                }
                chip->bus_main.stop();
            }
        });
        run_for(1);
    }
    static void run_for(uint64_t us) {
        const uint64_t end = simcore::now_us() + us;
        testing::run_until([end] { return simcore::now_us() >= end; }, us + 1);
    }
    ApProcessor& ap() { return board->ap(); }

    testing::TestSlave slave;
    std::unique_ptr<Chip> chip;
    std::unique_ptr<Board> board;
    std::vector<uint64_t> cs_rises;
};

TEST_F(ApProcessorTest, BootsAt0x1900ReportsItsStatesInOrderThenStreams) {
    outputs(0x0800);
    run_for(4'000'000);
    EXPECT_FALSE(ap().powered());
    EXPECT_TRUE(ap().state_reports().empty());
    EXPECT_TRUE(cs_rises.empty());

    const uint64_t on = simcore::now_us();
    outputs(0x1900);
    ASSERT_TRUE(ap().powered());
    EXPECT_EQ(ap().stage(), ApProcessor::Stage::Booting);
    run_for(3'010'000);
    ASSERT_EQ(ap().state_reports().size(), 3u);
    const uint64_t expected_us[] = {300'000, 1'500'000, 3'000'000};
    for (unsigned i = 0; i < 3; i++) {
        const ApProcessor::StateReport& r = ap().state_reports()[i];
        EXPECT_EQ(r.state, i + 1);
        EXPECT_TRUE(r.acked);
        // Each write is one short transaction at 1 MHz after its moment.
        EXPECT_GE(r.time_us - on, expected_us[i]);
        EXPECT_LT(r.time_us - on, expected_us[i] + 1'000);
    }
    EXPECT_EQ(slave.memory[0x0040], 3);
    EXPECT_EQ(slave.memory[0x0041], 0);
    EXPECT_EQ(ap().stage(), ApProcessor::Stage::Online);

    // 20 frames per second from Online on.
    cs_rises.clear();
    run_for(1'000'000);
    EXPECT_GE(cs_rises.size(), 19u);
    EXPECT_LE(cs_rises.size(), 21u);
    EXPECT_GE(ap().frames_sent(), 19u);
    EXPECT_EQ(ap().next_frame_number(), ap().frames_sent() + (ap().link().busy() ? 1 : 0));
}

TEST_F(ApProcessorTest, MaskromBootsNothingAndAPowerCutStopsEverything) {
    outputs(0x9900);
    ASSERT_TRUE(ap().powered());
    EXPECT_TRUE(ap().booted_maskrom());
    EXPECT_EQ(ap().stage(), ApProcessor::Stage::Maskrom);
    run_for(5'000'000);
    EXPECT_TRUE(ap().state_reports().empty());
    EXPECT_TRUE(cs_rises.empty());
    EXPECT_FALSE(ap().report_state(9));
    outputs(0x1900);  // the strap released while running: still in its boot ROM
    run_for(4'000'000);
    EXPECT_TRUE(ap().state_reports().empty());

    // Off and on again without the strap: a normal boot, cut in the middle of a frame.
    outputs(0x0800);
    EXPECT_EQ(ap().stage(), ApProcessor::Stage::Off);
    outputs(0x1900);
    run_for(3'010'000);
    ASSERT_EQ(ap().stage(), ApProcessor::Stage::Online);
    ASSERT_TRUE(testing::run_until([&] { return ap().link().busy(); }));
    run_for(3'000);
    const size_t rises = cs_rises.size();
    const uint64_t sent = ap().frames_sent();
    EXPECT_FALSE(chip->gpio.net(25).level());
    outputs(0x0800);
    EXPECT_TRUE(chip->gpio.net(25).level()) << "the frame ends with chip select high";
    EXPECT_EQ(cs_rises.size(), rises + 1);
    EXPECT_FALSE(ap().link().busy());
    run_for(2'000'000);
    EXPECT_EQ(cs_rises.size(), rises + 1);
    EXPECT_EQ(ap().frames_sent(), sent);
    EXPECT_EQ(ap().state_reports().size(), 3u);
}

TEST_F(ApProcessorTest, ReportedStatesQueueAndAnUnansweredWriteIsTriedThreeTimes) {
    outputs(0x1900);
    run_for(3'100'000);
    ASSERT_EQ(ap().state_reports().size(), 3u);
    EXPECT_TRUE(ap().report_state(7));
    EXPECT_TRUE(ap().report_state(9));
    run_for(10'000);
    ASSERT_EQ(ap().state_reports().size(), 5u);
    EXPECT_EQ(ap().state_reports()[3].state, 7);
    EXPECT_EQ(ap().state_reports()[4].state, 9);
    EXPECT_EQ(slave.memory[0x0040], 9);

    // The microcontroller does not answer: three tries, 50 ms apart, then it gives up.
    simcore::post([this] { chip->bus_cpu.set_fault(0x69, I2cFault{I2cFault::Kind::Absent}); });
    run_for(1);
    const unsigned before = slave.transactions;
    EXPECT_TRUE(ap().report_state(4));
    run_for(200'000);
    ASSERT_EQ(ap().state_reports().size(), 6u);
    EXPECT_FALSE(ap().state_reports()[5].acked);
    EXPECT_EQ(slave.memory[0x0040], 9);
    EXPECT_EQ(slave.transactions, before + 3) << "three tries";
    EXPECT_GE(ap().state_reports()[5].time_us - ap().state_reports()[4].time_us, 100'000u);
}

TEST_F(ApProcessorTest, FrameModesAndRates) {
    EXPECT_FALSE(ap().set_fps(0));
    EXPECT_FALSE(ap().set_fps(61));
    EXPECT_TRUE(ap().set_fps(10));
    outputs(0x1900);
    run_for(3'000'000);
    cs_rises.clear();
    run_for(1'000'000);
    EXPECT_GE(cs_rises.size(), 9u);
    EXPECT_LE(cs_rises.size(), 11u);

    ASSERT_TRUE(ap().set_frames(ApProcessor::Frames::Off));
    run_for(100'000);
    cs_rises.clear();
    run_for(1'000'000);
    EXPECT_TRUE(cs_rises.empty());

    // A PNG directory: the files that can be read, in name order; an empty one is refused.
    const std::string dir = ::testing::TempDir() + "ap_png_frames";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string error;
    EXPECT_FALSE(ap().set_frames(ApProcessor::Frames::Png, dir, &error));
    EXPECT_NE(error.find("no readable PNG"), std::string::npos) << error;
    std::vector<uint8_t> small(4 * 2, 0);
    small[0] = 200;  // the top-left quarter of the frame after scaling
    ASSERT_TRUE(screen::write_png(dir + "/b.png", small, 4, 2, &error)) << error;
    FILE* junk = fopen((dir + "/a.png").c_str(), "w");
    ASSERT_NE(junk, nullptr);
    fputs("not a picture", junk);
    fclose(junk);
    EXPECT_TRUE(ap().set_frames(ApProcessor::Frames::Png, dir, &error)) << error;
    EXPECT_EQ(ap().frames(), ApProcessor::Frames::Png);
    EXPECT_NE(ap().info().find("frames png fps 10"), std::string::npos) << ap().info();
    std::filesystem::remove_all(dir);
}

TEST(ApFrames, NumberedFramesCarryTheirNumber) {
    for (uint32_t n : {0u, 1u, 41u, 999999u, 0xFFFFFFFEu}) {
        const std::vector<uint8_t> f = ApProcessor::numbered_frame(n);
        ASSERT_EQ(f.size(), ApProcessor::kFrameSize);
        uint32_t read = 0;
        ASSERT_TRUE(ApProcessor::frame_number(f.data(), f.size(), &read));
        EXPECT_EQ(read, n);
        EXPECT_NE(f, ApProcessor::numbered_frame(n + 1));
    }
    const std::vector<uint8_t> p = ApProcessor::pattern_frame(3);
    EXPECT_FALSE(ApProcessor::frame_number(p.data(), p.size(), nullptr));
    EXPECT_NE(p, ApProcessor::pattern_frame(4));
}

}  // namespace
}  // namespace sim
