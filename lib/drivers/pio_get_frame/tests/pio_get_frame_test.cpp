// The frame receiver on the simulated chip, fed by the application processor's frame sender
// over the three link nets (every clock edge) and over the byte-level fast path.
#include <pio_get_frame/pio_get_frame.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <platform/rp2350/pio.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/chip/pio_frame_rx.h>
#include <sim/devices/frame_link.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;
using Path = sim::FrameLinkSender::Path;

constexpr GpioPin kCs = {25}, kSck = {26}, kData = {28};
constexpr size_t kFrame = PIO_GET_FRAME_SIZE;

// What the callback saw: each call's pointer and size, and a copy of the bytes.
struct Received {
    std::vector<const uint8_t*> pointers;
    std::vector<size_t> sizes;
    std::vector<std::vector<uint8_t>> frames;
};

void on_frame(const uint8_t* data, size_t size, void* context) {
    auto* r = static_cast<Received*>(context);
    r->pointers.push_back(data);
    r->sizes.push_back(size);
    r->frames.emplace_back(data, data + size);
}

// A frame whose every byte depends on its position and on the frame's number, so a byte moved,
// lost or taken from another frame shows.
std::vector<uint8_t> pattern(size_t size, unsigned number) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8) * 7 + number * 101 + 1);
    }
    return bytes;
}

struct Link {
    explicit Link(Path path) : chip(std::make_unique<sim::Chip>()) {
        chip->prepare_boot();
        sender = std::make_unique<sim::FrameLinkSender>(chip->gpio);
        sender->set_path(path);
        molt_thread_init();
    }
    ~Link() { sender.reset(); }

    // Sends one chip-select period and waits until it is over and the interrupt ran.
    void send(std::vector<uint8_t> bytes, std::vector<size_t> extra_clocks = {}) {
        const uint64_t us = sender->duration_us(bytes.size());
        ASSERT_TRUE(sender->send(std::move(bytes), {}, std::move(extra_clocks)));
        molt_delay_ms(static_cast<uint32_t>(us / 1000 + 2));
        ASSERT_FALSE(sender->busy());
    }

    std::unique_ptr<sim::Chip> chip;
    std::unique_ptr<sim::FrameLinkSender> sender;
};

class PioGetFrameTest : public ::testing::TestWithParam<Path> {};

TEST_P(PioGetFrameTest, AWholeFrameIsDeliveredExactlyAndTheNextFillsTheOtherBuffer) {
    run_ok([] {
        Link link(GetParam());
        molt_hal_gpio_interrupt_init();
        link.sender->set_powered(true);
        PioGetFrame* f = pio_get_frame_init(&kCs, &kSck, &kData);
        ASSERT_EQ(pio_get_frame_instance, f);
        Received r;
        pio_get_frame_set_callback_rx(f, &on_frame, &r);

        const std::vector<uint8_t> first = pattern(kFrame, 1), second = pattern(kFrame, 2);
        link.send(first);
        ASSERT_EQ(r.sizes.size(), 1u);
        EXPECT_EQ(r.sizes[0], kFrame);
        EXPECT_TRUE(r.frames[0] == first) << "first byte " << int(r.frames[0][0]) << " last "
                                          << int(r.frames[0][kFrame - 1]);
        link.send(second);
        ASSERT_EQ(r.sizes.size(), 2u);
        EXPECT_TRUE(r.frames[1] == second);
        EXPECT_NE(r.pointers[0], r.pointers[1]);
        // The first frame is still intact while the second one is being shown.
        EXPECT_EQ(std::memcmp(r.pointers[0], first.data(), kFrame), 0);
        // The third goes back into the first buffer.
        link.send(pattern(kFrame, 3));
        ASSERT_EQ(r.sizes.size(), 3u);
        EXPECT_EQ(r.pointers[2], r.pointers[0]);
        EXPECT_TRUE(r.frames[2] == pattern(kFrame, 3));
        EXPECT_EQ(std::memcmp(r.pointers[1], second.data(), kFrame), 0);

        const sim::PioFrameRxModel& model = sim::PioFrameRxModel::instance();
        if (GetParam() == Path::Pins) {
            EXPECT_GE(model.pin_bits(), 3 * kFrame * 8);
        } else {
            EXPECT_GE(model.fast_bytes(), 3 * kFrame);
        }
        pio_get_frame_deinit(f);
        EXPECT_EQ(pio_get_frame_instance, nullptr);
    });
}

TEST_P(PioGetFrameTest, ShortNoClockAndOverlongPeriods) {
    run_ok([] {
        Link link(GetParam());
        molt_hal_gpio_interrupt_init();
        link.sender->set_powered(true);
        PioGetFrame* f = pio_get_frame_init(&kCs, &kSck, &kData);
        Received r;
        pio_get_frame_set_callback_rx(f, &on_frame, &r);

        // 100 bytes: nothing; chip select toggling with no clock: nothing.
        link.send(pattern(100, 9));
        link.sender->pulse_cs(5);
        molt_delay_ms(1);
        link.send({});
        EXPECT_TRUE(r.sizes.empty());

        // The next whole frame arrives as sent.
        link.send(pattern(kFrame, 4));
        ASSERT_EQ(r.sizes.size(), 1u);
        EXPECT_TRUE(r.frames[0] == pattern(kFrame, 4));

        // More than a frame in one period: the first 37152 bytes.
        std::vector<uint8_t> longer = pattern(kFrame + 300, 5);
        link.send(longer);
        ASSERT_EQ(r.sizes.size(), 2u);
        EXPECT_EQ(r.sizes[1], kFrame);
        longer.resize(kFrame);
        EXPECT_TRUE(r.frames[1] == longer);

        // And the receiver is not thrown off by it.
        link.send(pattern(kFrame, 6));
        ASSERT_EQ(r.sizes.size(), 3u);
        EXPECT_TRUE(r.frames[2] == pattern(kFrame, 6));
        pio_get_frame_deinit(f);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, PioGetFrameTest, ::testing::Values(Path::Pins, Path::Bytes),
                         [](const auto& info) {
                             return std::string(info.param == Path::Pins ? "Pins" : "Bytes");
                         });

TEST(PioGetFrame, AfterDeinitNothingArrivesAndInitWorksAgain) {
    run_ok([] {
        Link link(Path::Bytes);
        molt_hal_gpio_interrupt_init();
        link.sender->set_powered(true);
        Received r;
        PioGetFrame* f = pio_get_frame_init(&kCs, &kSck, &kData);
        pio_get_frame_set_callback_rx(f, &on_frame, &r);
        link.send(pattern(kFrame, 1));
        ASSERT_EQ(r.sizes.size(), 1u);
        pio_get_frame_deinit(f);
        EXPECT_EQ(pio_get_frame_instance, nullptr);
        EXPECT_FALSE(sim::PioFrameRxModel::instance().listening(kCs.pin));
        // The pins are plain inputs again, without pulls.
        EXPECT_EQ(link.chip->gpio.pin(kCs.pin).function, 31);
        EXPECT_FALSE(link.chip->gpio.pad(kSck.pin).pull_up);

        link.send(pattern(kFrame, 2));
        EXPECT_EQ(r.sizes.size(), 1u);

        Received again;
        f = pio_get_frame_init(&kCs, &kSck, &kData);
        pio_get_frame_set_callback_rx(f, &on_frame, &again);
        link.send(pattern(kFrame, 3));
        ASSERT_EQ(again.sizes.size(), 1u);
        EXPECT_TRUE(again.frames[0] == pattern(kFrame, 3));
        // Without a callback frames are received and dropped.
        pio_get_frame_set_callback_rx(f, nullptr, nullptr);
        link.send(pattern(kFrame, 4));
        EXPECT_EQ(again.sizes.size(), 1u);
        pio_get_frame_deinit(f);
    });
}

TEST(PioGetFrame, ASecondReceiverIsFatal) {
    run_crash(
        [] {
            Link link(Path::Bytes);
            molt_hal_gpio_interrupt_init();
            (void)pio_get_frame_init(&kCs, &kSck, &kData);
            (void)pio_get_frame_init(&kCs, &kSck, &kData);
        },
        "PioGetFrame already initialized");
}

TEST(PioGetFrame, MissingReceiverIsFatal) {
    run_crash([] { pio_get_frame_set_callback_rx(nullptr, nullptr, nullptr); },
              "molt_check failed");
}

namespace board_link {

// The whole board: the application processor boots when the main expander powers it and then
// streams numbered frames, which the receiver hands over byte for byte.
struct OnBoard {
    sim::Chip chip;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, sim::BoardConfig{});
    OnBoard() {
        molt_thread_init();
        molt_hal_gpio_interrupt_init();
    }
    // The main expander's outputs, as the firmware's power sequence sets them.
    void outputs(uint16_t word) {
        for (const std::vector<uint8_t>& bytes :
             {std::vector<uint8_t>{0x02, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)},
              std::vector<uint8_t>{0x06, 0xFF, 0x00}}) {
            chip.bus_main.start();
            chip.bus_main.address(0x20, false);
            for (uint8_t b : bytes) {
                chip.bus_main.write(b);
            }
            chip.bus_main.stop();
        }
    }
};

class ProcessorFramesTest : public ::testing::TestWithParam<Path> {};

TEST_P(ProcessorFramesTest, NumberedFramesArriveInOrderAndAPowerCutEndsTheFrame) {
    run_ok([] {
        OnBoard b;
        sim::ApProcessor& ap = b.board->ap();
        ap.link().set_path(GetParam());
        PioGetFrame* f = pio_get_frame_init(&kCs, &kSck, &kData);
        Received r;
        pio_get_frame_set_callback_rx(f, &on_frame, &r);

        b.outputs(0x0800);
        molt_delay_ms(4000);
        EXPECT_FALSE(ap.powered());
        EXPECT_TRUE(r.sizes.empty());

        b.outputs(0x1900);
        ASSERT_TRUE(ap.powered());
        molt_delay_ms(2900);
        EXPECT_TRUE(r.sizes.empty()) << "no frames before the processor is online";
        molt_delay_ms(100 + 3 * 50 + 20);  // online, then three frame periods
        ASSERT_GE(r.sizes.size(), 3u);
        uint32_t first = 0;
        ASSERT_TRUE(sim::ApProcessor::frame_number(r.frames[0].data(), r.sizes[0], &first));
        for (size_t i = 0; i < r.frames.size(); i++) {
            EXPECT_EQ(r.sizes[i], kFrame);
            EXPECT_TRUE(r.frames[i] == sim::ApProcessor::numbered_frame(first + i))
                << "frame " << i;
        }

        // Power goes while a frame is on the link: it ends there and is not delivered.
        const size_t before = r.sizes.size();
        while (!ap.link().busy()) {
            molt_delay_ms(1);
        }
        molt_delay_ms(2);
        b.outputs(0x0800);
        EXPECT_FALSE(ap.powered());
        EXPECT_FALSE(ap.link().busy());
        EXPECT_TRUE(b.chip.gpio.net(kCs.pin).level()) << "chip select high through the pull-up";
        molt_delay_ms(500);
        EXPECT_EQ(r.sizes.size(), before);
        pio_get_frame_deinit(f);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcessorFramesTest, ::testing::Values(Path::Pins, Path::Bytes),
                         [](const auto& info) {
                             return std::string(info.param == Path::Pins ? "Pins" : "Bytes");
                         });

}  // namespace board_link

}  // namespace
