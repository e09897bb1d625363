// The whole register map from the application processor's side: keys, touch and headphones
// raise interrupts and fill their registers; LED, backlight, haptic, CPU state and updater
// registers act on the board; an update over the modelled 1 MHz link, and its throughput.
#include <gtest/gtest.h>

#include <fwimage/fwimage.h>
#include <i2c_negotiator/i2c_negotiator.h>
#include <input/input.h>
#include <kernel/krn.h>
#include <led/led.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <sim/chip/boot_rom.h>
#include <updater/crc16.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "system_fixture.h"

namespace {

constexpr uint8_t kAddress = 0x69;
using sim::ApI2cMaster;

struct Link {
    system_test::Device& device;

    std::optional<ApI2cMaster::Result> run(const std::vector<ApI2cMaster::Segment>& segments) {
        std::optional<ApI2cMaster::Result> result;
        device.board().ap().master().run(ApI2cMaster::transaction(kAddress, segments), true,
                                          [&result](const ApI2cMaster::Result& r) { result = r; });
        simcore::run_until_condition([&result] { return result.has_value(); }, 2'000'000, 50);
        return result;
    }
    uint16_t read(uint16_t reg) {
        const auto r = run({{false, {uint8_t(reg >> 8), uint8_t(reg)}, 0}, {true, {}, 2}});
        EXPECT_TRUE(r && r->status == ApI2cMaster::Status::Ok) << "read " << reg;
        if (!r || r->status != ApI2cMaster::Status::Ok) {
            return 0xDEAD;
        }
        const auto& o = r->ops;
        return static_cast<uint16_t>(o[o.size() - 3].byte | o[o.size() - 2].byte << 8);
    }
    void write(uint16_t reg, uint16_t value) {
        const auto r =
            run({{false, {uint8_t(reg >> 8), uint8_t(reg), uint8_t(value), uint8_t(value >> 8)}, 0}});
        EXPECT_TRUE(r && r->status == ApI2cMaster::Status::Ok)
            << "write " << reg << " " << (r ? int(r->status) : -1) << " " << simcore::halt_message();
        device.run_for(2'000);  // the negotiator's thread acts on it
    }
    bool line() { return device.board().ap().interrupt_asserted(); }
    // The slave answers once every service the map needs has its record (the haptic service
    // calibrates first).
    bool wait_ready() {
        for (int i = 0; i < 100; i++) {
            const auto r = run({{false, {0x00, 0x80}, 0}, {true, {}, 2}});
            if (r && r->status == ApI2cMaster::Status::Ok) {
                return true;
            }
            device.run_for(100'000);
        }
        return false;
    }
};

// The headphone service's channel: a firmware task publishes one status on it as the service
// does (the record is the service's own; without that service the task creates it).
struct HeadphonesChannel {
    KrnTcb tcb;
    uint32_t stack[1024];
    MoltPubSub* pubsub = nullptr;
    volatile int to_publish = -1;
};
HeadphonesChannel g_headphones;

void start_headphones_channel() {
    krn_task_create_static(
        [](void*) {
            if (molt_record_exists("headphones")) {
                g_headphones.pubsub = static_cast<MoltPubSub*>(molt_record_open("headphones"));
            } else {
                g_headphones.pubsub = molt_pubsub_alloc();
                molt_record_create("headphones", g_headphones.pubsub);
            }
            for (;;) {
                if (g_headphones.to_publish >= 0) {
                    const uint8_t event[4] = {static_cast<uint8_t>(g_headphones.to_publish), 0, 0, 0};
                    g_headphones.to_publish = -1;
                    molt_pubsub_publish(g_headphones.pubsub, event);
                }
                krn_delay(1);
            }
        },
        "Headphones", 1024, nullptr, 10, g_headphones.stack, &g_headphones.tcb);
}

}  // namespace

TEST(HostLinkMap, InputRegistersRaiseTheirInterrupts) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    simcore::post([] { start_headphones_channel(); });
    device.run_for(1'200'000);  // the negotiator joins the channel within a second
    Link link{device};
    ASSERT_TRUE(link.wait_ready());
    EXPECT_EQ(link.read(0x0080), 1);
    EXPECT_EQ(link.read(0x020A), 0);
    EXPECT_EQ(link.read(0x0000), 0);
    EXPECT_FALSE(link.line());

    // A key: pressed, the line falls; 0x0100 reads bit 0 once and clears; released, again.
    device.board().set_key(9, true);  // OK
    device.run_for(100'000);
    EXPECT_TRUE(link.line());
    EXPECT_EQ(link.read(0x0000), 1);
    EXPECT_EQ(link.read(0x0200), 512);
    EXPECT_EQ(link.read(0x0100), 1);
    EXPECT_EQ(link.read(0x0100), 0);
    EXPECT_FALSE(link.line());
    device.board().set_key(9, false);
    device.run_for(100'000);
    EXPECT_TRUE(link.line());
    EXPECT_EQ(link.read(0x0200), 0);
    EXPECT_EQ(link.read(0x0100), 1);
    EXPECT_FALSE(link.line());

    // Touch: coordinates and pressure; masked, the line stays up while the registers follow.
    sim::Iqs7211e& pad = device.board().touchpad();
    pad.touch_start(0, 400, 300, 1200);
    device.run_for(100'000);
    EXPECT_TRUE(link.line());
    EXPECT_EQ(link.read(0x0202), 400);
    EXPECT_EQ(link.read(0x0204), 300);
    EXPECT_EQ(link.read(0x0206), 1200);
    EXPECT_EQ(link.read(0x0100), 2);
    link.write(0x0180, 2);
    EXPECT_EQ(link.read(0x0180), 2);
    pad.touch_move(0, 420, 310);
    device.run_for(100'000);
    EXPECT_EQ(link.read(0x0202), 420);
    EXPECT_FALSE(link.line());
    pad.touch_end(0);
    device.run_for(100'000);
    EXPECT_EQ(link.read(0x0206), 0);
    EXPECT_EQ(link.read(0x0202), 420) << "an end leaves the coordinates";
    EXPECT_FALSE(link.line());
    link.write(0x0180, 0);

    // Headphones: the status and bit 2, even when unchanged.
    for (int round = 0; round < 2; round++) {
        g_headphones.to_publish = 3;
        device.run_for(10'000);
        EXPECT_TRUE(link.line()) << round;
        EXPECT_EQ(link.read(0x0208), 3);
        EXPECT_EQ(link.read(0x0100), 4);
    }
    EXPECT_FALSE(link.line());
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}

TEST(HostLinkMap, OutputRegistersActOnTheBoard) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    device.run_for(3'000'000);  // the haptic start-up calibration
    Link link{device};
    ASSERT_TRUE(link.wait_ready());
    sim::Feedback& f = device.board().feedback();

    // Group brightness, then link LED 1 in RGB565 without rounding: 0xFFFF is (248, 252, 248).
    link.write(0x0300, 255);
    EXPECT_EQ(link.read(0x0300), 255);
    link.write(0x0310, 0xFFFF);
    device.run_for(20'000);
    // The strings show the colour at the group's brightness, on the LED service's own scale.
    const auto shown = [](uint8_t r, uint8_t g, uint8_t b) {
        return uint32_t{led_scale_channel(r, 255)} << 16 | uint32_t{led_scale_channel(g, 255)} << 8 |
               led_scale_channel(b, 255);
    };
    EXPECT_EQ(f.led_color(0), shown(248, 252, 248));
    link.write(0x0316, 0xF800);  // LED 4 (Eth1): red
    device.run_for(20'000);
    EXPECT_EQ(f.led_color(3), shown(248, 0, 0));
    link.write(0x0302, 40);
    link.write(0x0304, 50);
    EXPECT_EQ(link.read(0x0302), 40);
    EXPECT_EQ(link.read(0x0304), 50);

    // Backlight: brightness, a 60 s time-out (600), always on.
    link.write(0x0350, 200);
    device.run_for(20'000);
    EXPECT_EQ(link.read(0x0350), 200);
    EXPECT_EQ(f.backlight_level(), 200u);
    link.write(0x0352, 600);
    EXPECT_EQ(link.read(0x0352), 600);
    device.run_for(61'000'000);
    EXPECT_EQ(f.backlight_level(), 0u) << "off after its 60 s";
    link.write(0x0354, 2);  // ping
    device.run_for(20'000);
    EXPECT_EQ(f.backlight_level(), 200u);
    link.write(0x0354, 1);  // always on
    device.run_for(70'000'000);
    EXPECT_EQ(f.backlight_level(), 200u);

    // Haptic: 0x8102 plays effect 1; an id above 123 (0x7F00, 0xFC00) only logs, even a stop.
    sim::Drv2605l& motor = f.haptic();
    const size_t played = motor.playback().size();
    link.write(0x0400, 0x8102);
    device.run_for(50'000);
    ASSERT_GT(motor.playback().size(), played);
    EXPECT_EQ(motor.playback().back().effect, 1);
    link.write(0x0400, 0x8001 | (124 << 8));
    link.write(0x0400, 0x7F00);
    device.run_for(50'000);
    const auto lines = device.rtt_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E][I2CNegotiator] Invalid haptic effect ID: 124"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E][I2CNegotiator] Invalid haptic effect ID: 127"), 1);
    EXPECT_FALSE(device.halted()) << simcore::halt_message();

    // CPU state: kept, read back; 10 is refused by the CPU mode service.
    link.write(0x0040, 3);
    EXPECT_EQ(link.read(0x0040), 3);
    link.write(0x0040, 10);
    device.run_for(10'000);
    const auto after = device.rtt_lines();
    EXPECT_NE(std::find(after.begin(), after.end(), "[E][CpuMode] Invalid CPU state from I2C: 10"),
              after.end());
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}

namespace {

// A GUI as the negotiator will meet it: it hands over the presses no view consumed, and its view
// consumes every release (the application processor saw the press, a view takes the release).
struct ConsumingGui {
    KrnTcb tcb;
    uint32_t stack[1024];
    volatile unsigned presses = 0;
};
ConsumingGui g_gui;

void start_consuming_gui() {
    krn_task_create_static(
        [](void*) {
            i2c_negotiator_attach_gui();
            auto* events = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
            molt_pubsub_subscribe(
                events,
                [](const void* message, void*) {
                    const auto* event = static_cast<const InputEvent*>(message);
                    if (event->type == InputTypePress) {
                        g_gui.presses = g_gui.presses + 1;
                        (void)i2c_negotiator_unhandled_key(event, nullptr);
                    }
                },
                nullptr);
            for (;;) {
                krn_delay(1000);
            }
        },
        "FakeGui", 1024, nullptr, 10, g_gui.stack, &g_gui.tcb);
}

}  // namespace

// A key whose press went to the application processor and whose release a view consumed is not
// held in 0x0200 for ever.
TEST(HostLinkMap, AKeyReleasedIntoAViewIsNotLeftHeld) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    Link link{device};
    ASSERT_TRUE(link.wait_ready());
    simcore::post([] { start_consuming_gui(); });
    device.run_for(10'000);
    device.board().set_key(9, true);  // OK
    device.run_for(100'000);
    EXPECT_EQ(g_gui.presses, 1u);
    EXPECT_EQ(link.read(0x0200), 512);
    EXPECT_EQ(link.read(0x0100), 1);
    device.board().set_key(9, false);
    device.run_for(100'000);
    EXPECT_EQ(link.read(0x0200), 0) << "the key stays held";
    EXPECT_EQ(link.read(0x0100), 1);
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}

namespace {

struct UpdateFigures {
    uint64_t start_us = 0, running_us = 0, done_us = 0;
    std::vector<uint64_t> block_us;
    uint16_t final_status = 0;
};

// The host procedure: parameters, start, frames of 260 bytes in one transaction each, the
// status polled until it leaves Busy.
UpdateFigures send_image(Link& link, const std::vector<uint8_t>& image) {
    UpdateFigures fig;
    const auto blocks = static_cast<uint16_t>(image.size() / 256);
    link.write(0xF020, fwimage::crc16(image));
    link.write(0xF022, blocks);
    fig.start_us = simcore::now_us();
    link.run({{false, {0xF0, 0x04, 1, 0}, 0}});
    uint16_t status;
    while (((status = link.read(0xF000)) & 0xFF) == 2) {
    }
    fig.running_us = simcore::now_us();
    for (uint16_t i = 0; i < blocks && (status & 0xFF) == 1; i++) {
        const uint64_t t0 = simcore::now_us();
        std::vector<uint8_t> frame = {0xF0, 0x40};
        frame.insert(frame.end(), image.begin() + i * 256, image.begin() + (i + 1) * 256);
        const uint16_t crc = updater_crc16_update(0, image.data() + i * 256, 256);
        frame.insert(frame.end(), {uint8_t(i), uint8_t(i >> 8), uint8_t(crc), uint8_t(crc >> 8)});
        link.run({{false, frame, 0}});
        while (((status = link.read(0xF000)) & 0xFF) == 2) {
        }
        fig.block_us.push_back(simcore::now_us() - t0);
    }
    fig.done_us = simcore::now_us();
    fig.final_status = status;
    return fig;
}

std::vector<uint8_t> payload(size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; i++) {
        p[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    }
    return p;
}

}  // namespace

// 1 MiB through the link: Done, and the boot ROM model starts the new slot at the next reset.
// The figures: simulated time from the start command, the block phase alone, per block, against
// the link's ceiling (a frame is 263 bytes of nine bit times at 1 MHz: 2367 us for 256 bytes).
TEST(HostLinkMap, AOneMebibyteUpdateOverTheLinkAndItsThroughput) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    device.run_for(3'000'000);
    Link link{device};
    ASSERT_TRUE(link.wait_ready());
    EXPECT_EQ(link.read(0xF002), sim::BootRom::kFactoryFirmwareVersion) << device.rtt();
    EXPECT_EQ(link.read(0xF000), 0);
    const auto image = fwimage::build(0x0101, 0, payload(1024 * 1024 - 32));
    ASSERT_EQ(image.size(), 1024u * 1024);
    const UpdateFigures fig = send_image(link, image);
    ASSERT_EQ(fig.final_status, 3) << "status " << fig.final_status;
    ASSERT_EQ(fig.block_us.size(), 4096u);

    std::vector<uint64_t> sorted = fig.block_us;
    std::sort(sorted.begin(), sorted.end());
    const double mib = 1024.0 * 1024.0;
    const double total_s = double(fig.done_us - fig.start_us) / 1e6;
    const double blocks_s = double(fig.done_us - fig.running_us) / 1e6;
    const double ceiling = 256.0 / 2367e-6 / 1000.0;
    std::printf("1 MiB update: %.2f s simulated in all (erase %.2f s), %.1f kB/s; block phase "
                "%.2f s, %.1f kB/s; per block min %llu us, median %llu us, max %llu us "
                "(%.1f / %.1f / %.1f kB/s); link ceiling %.1f kB/s\n",
                total_s, double(fig.running_us - fig.start_us) / 1e6, mib / total_s / 1000.0,
                blocks_s, mib / blocks_s / 1000.0, (unsigned long long)sorted.front(),
                (unsigned long long)sorted[sorted.size() / 2], (unsigned long long)sorted.back(),
                256.0 / double(sorted.back()) * 1000.0,
                256.0 / double(sorted[sorted.size() / 2]) * 1000.0,
                256.0 / double(sorted.front()) * 1000.0, ceiling);
    EXPECT_GE(sorted.front(), 2367u) << "faster than the wire";

    sim::BootRom rom;
    ASSERT_EQ(rom.choose_boot_partition(*device.chip().flash), 1);
    const auto info = sim::BootRom::find_image(*device.chip().flash, 1024 * 4096);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->major, 0x0101);
    // Abort returns the status to Idle; the running slot still answers its own version.
    link.write(0xF004, 2);
    EXPECT_EQ(link.read(0xF000), 0);
    EXPECT_EQ(link.read(0xF002), sim::BootRom::kFactoryFirmwareVersion);
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}

// Refusals as the application processor reads them in 0xF000: 63 blocks (SizeError, 2), a bad
// block CRC (3), block 1 first (4).
TEST(HostLinkMap, UpdateRefusalsReadBackWithTheirCodes) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    Link link{device};
    ASSERT_TRUE(link.wait_ready());
    link.write(0xF020, 0x1234);
    link.write(0xF022, 63);
    link.write(0xF004, 1);
    device.run_for(10'000);
    EXPECT_EQ(link.read(0xF000), 4 | 2 << 8);
    link.write(0xF004, 2);
    EXPECT_EQ(link.read(0xF000), 0);
    const auto image = fwimage::build(0x0101, 0, {});
    link.write(0xF020, fwimage::crc16(image));
    link.write(0xF022, 64);
    link.write(0xF004, 1);
    device.run_for(500'000);
    EXPECT_EQ(link.read(0xF000), 1);
    std::vector<uint8_t> frame = {0xF0, 0x40};
    frame.insert(frame.end(), image.begin() + 256, image.begin() + 512);
    const uint16_t crc = updater_crc16_update(0, image.data() + 256, 256);
    frame.insert(frame.end(), {1, 0, uint8_t(crc), uint8_t(crc >> 8)});
    link.run({{false, frame, 0}});
    device.run_for(10'000);
    EXPECT_EQ(link.read(0xF000), 4 | 4 << 8);
    link.write(0xF004, 2);
    link.write(0xF020, fwimage::crc16(image));
    link.write(0xF022, 64);
    link.write(0xF004, 1);
    device.run_for(500'000);
    frame[2 + 256] = 0;  // block 0, its CRC one off
    frame[2 + 258] ^= 1;
    link.run({{false, frame, 0}});
    device.run_for(10'000);
    EXPECT_EQ(link.read(0xF000), 4 | 3 << 8);
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}
