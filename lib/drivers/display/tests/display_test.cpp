// The JD9853 driver against the panel's bit-level model behind the simulated HSTX block and
// DMA, in virtual time.
#include <display/display_jd9853_qspi.h>

#include <hal_fixture.h>

#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt_hal/gpio.h>
#include <molt_hal/resources.h>
#include <sim/devices/jd9853.h>

#include <algorithm>
#include <ostream>
#include <memory>
#include <vector>

namespace {

struct Expected {
    uint8_t command;
    std::vector<uint8_t> params;
};

// The table as the panel must receive it.
std::vector<Expected> table_commands() {
    std::vector<Expected> out;
    const uint8_t* t = jd9853_init_seq_2025_04_01_normal_white_mod;
    // Walks the entries as the driver's send_table does: length, delay, command, then length - 1
    // parameters, up to the zero length.
    for (size_t i = 0; t[i] != 0; i += t[i] + 2u) {
        out.push_back({t[i + 2], std::vector<uint8_t>(&t[i + 3], &t[i + 3] + (t[i] - 1))});
    }
    return out;
}

// Each row starts 258 x 7 + 13 = 1819 further on, which is 27 after the cast to a byte, so a frame
// shifted by a pixel or a row does not match. The seed tells frames apart.
std::vector<uint8_t> pattern(unsigned seed) {
    std::vector<uint8_t> frame(DISPLAY_JD9853_FRAME_SIZE);
    for (size_t i = 0; i < frame.size(); i++) {
        frame[i] = static_cast<uint8_t>(i * 7 + (i / DISPLAY_JD9853_WIDTH) * 13 + seed);
    }
    return frame;
}

// What the panel stores of a frame: six bits a byte, so 0x55 becomes 0x54.
std::vector<uint8_t> masked(std::vector<uint8_t> frame) {
    for (uint8_t& b : frame) {
        b &= 0xFC;
    }
    return frame;
}

struct DisplayTest : HalFixture {
    void SetUp() override {
        HalFixture::SetUp();
        // The panel model connects to the chip that the base class has just set up, so the base
        // SetUp has to run first.
        panel = std::make_unique<sim::Jd9853>(*chip);
    }
    void TearDown() override { panel.reset(); }
    std::unique_ptr<sim::Jd9853> panel;
};

TEST_F(DisplayTest, StartUpSendsTheTableAWhiteFrameAndDisplayOn) {
    run_ok([this] {
        molt_hal_gpio_interrupt_init();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        EXPECT_TRUE(display_jd9853_qspi_is_connected(display));
    });
    const std::vector<Expected> table = table_commands();
    ASSERT_EQ(table.size(), 30u);
    const auto& got = panel->commands();
    // An assertion rather than an expectation, since the checks below index entries 30 and 31.
    ASSERT_EQ(got.size(), table.size() + 2) << "the table, one memory write, display on";
    for (size_t i = 0; i < table.size(); i++) {
        EXPECT_EQ(got[i].instruction, 0x02) << i;
        EXPECT_EQ(got[i].command, table[i].command) << i;
        EXPECT_EQ(got[i].params, table[i].params) << i;
    }
    // The frame is told apart from the table's commands by its instruction: 0x32 sends the data on
    // four lines, 0x02 on one.
    EXPECT_EQ(got[30].instruction, 0x32);
    EXPECT_EQ(got[30].command, 0x2C);
    EXPECT_EQ(got[30].data_bytes, DISPLAY_JD9853_FRAME_SIZE);
    EXPECT_EQ(got[31].command, 0x29);
    EXPECT_TRUE(got[31].params.empty());
    // The vendor registers landed on their pages.
    ASSERT_NE(panel->vendor(1, 0xB7), nullptr);
    // The table writes 0xB7 twice, first on page 0 and then on page 1. Finding the second set of
    // values on page 1 shows that the page switch came between them.
    EXPECT_EQ(*panel->vendor(1, 0xB7), (std::vector<uint8_t>{0x07, 0x13, 0x0F, 0x39, 0x2D}));
    ASSERT_NE(panel->vendor(2, 0xB5), nullptr);
    // Entry 11 is the long 0xC8 list of 32 parameters, written while page 0 is selected.
    EXPECT_EQ(*panel->vendor(0, 0xC8), table[11].params);
    // The streamed message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(panel->violations().empty()) << panel->violations().front();
    EXPECT_EQ(panel->resets(), 1u);
    EXPECT_EQ(panel->madctl(), 0xC8);
    EXPECT_TRUE(panel->display_on());
    // The first image is white.
    const std::vector<uint8_t> screen = panel->screen();
    EXPECT_EQ(screen, std::vector<uint8_t>(DISPLAY_JD9853_FRAME_SIZE, 0xFF));
}

// Two copied frames are handed over back to back. The first call returns once its transfer is
// armed; the second blocks until the first frame has left, then copies its own data and arms
// again.
TEST_F(DisplayTest, VideoMemoryAfterAFrameEqualsTheFrame) {
    const std::vector<uint8_t> a = pattern(1), b = pattern(77);
    uint64_t second_call = 0, second_return = 0, first_frame_done = 0;
    unsigned frames_at_second_call = 0;
    run_ok([&] {
        molt_hal_gpio_interrupt_init();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        panel->clear_commands();
        display_jd9853_qspi_write_buffer(display, a.data(), a.size());
        second_call = simcore::now_us();
        frames_at_second_call = panel->frames_written();
        // On return the second frame is in the transfer buffer but has not been sent, so the
        // panel's window still shows the first one.
        display_jd9853_qspi_write_buffer(display, b.data(), b.size());
        second_return = simcore::now_us();
        first_frame_done = panel->frames_written();
        EXPECT_EQ(masked(a), panel->window_bytes()) << "the first frame is complete";
        // A hand-over returns before its frame is sent, so the test waits for the count to reach
        // three: the white frame, then these two.
        while (panel->frames_written() < 3) {
            molt_delay_ms(1);
        }
    });
    // The second hand-over waited for the first transfer, which waited for a pulse.
    EXPECT_EQ(frames_at_second_call, 1u) << "only the white frame had gone";
    // This variable holds the number of frames written at the second return, not a time: the white
    // frame and the first pattern.
    EXPECT_EQ(first_frame_done, 2u);
    // The transfer alone takes about 1.5 ms, so a second call that did not wait for it would fall
    // short of 1000 us.
    EXPECT_GT(second_return, second_call + 1000);
    EXPECT_EQ(masked(b), panel->window_bytes());
    const auto& got = panel->commands();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& c : got) {
        EXPECT_EQ(c.command, 0x2C);
        EXPECT_EQ(c.instruction, 0x32);
        EXPECT_EQ(c.data_bytes, DISPLAY_JD9853_FRAME_SIZE);
    }
    // Frames go out on tearing-effect pulses, some 16.7 ms apart, each in 9292 words of eight
    // clocks at 48 MHz (1549 us) plus the 5 us drain before chip select rises.
    EXPECT_GE(got[1].time_us - got[0].time_us, 16000u);
    for (const auto& c : got) {
        EXPECT_NEAR(double(c.end_us - c.time_us), 1549.0 + 5.0, 3.0);
    }
}

// A frame drawn in place: the buffer is given out only once the frame before it has left (so
// drawing never changes a frame being sent), and handing it back arms it without a copy; frames
// reach the panel in order.
TEST_F(DisplayTest, AFrameDrawnInTheTransferBufferWaitsForThePreviousOne) {
    const std::vector<uint8_t> a = pattern(5), b = pattern(91);
    unsigned frames_at_acquire = 0;
    uint64_t asked = 0, got_buffer = 0;
    std::vector<uint8_t> seen_while_drawing;
    run_ok([&] {
        molt_hal_gpio_interrupt_init();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        panel->clear_commands();
        // The start-up frame has finished by now and `busy` is free, so this first acquire does
        // not wait.
        uint8_t* buffer = display_jd9853_qspi_acquire_buffer(display);
        EXPECT_EQ(buffer, display_jd9853_qspi_get_buffer(display));
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + DISPLAY_JD9853_FRAME_SIZE),
                  std::vector<uint8_t>(DISPLAY_JD9853_FRAME_SIZE, 0xFF))
            << "the buffer starts white";
        std::copy(a.begin(), a.end(), buffer);
        // Passing the acquired pointer back arms the transfer without a copy, so the panel is sent
        // the bytes drawn into that memory.
        display_jd9853_qspi_write_buffer(display, buffer, DISPLAY_JD9853_FRAME_SIZE);
        asked = simcore::now_us();
        buffer = display_jd9853_qspi_acquire_buffer(display);
        got_buffer = simcore::now_us();
        frames_at_acquire = panel->frames_written();
        // Captured after the second acquire and before anything new is drawn, to show that the
        // first frame arrived whole.
        seen_while_drawing = panel->window_bytes();
        std::copy(b.begin(), b.end(), buffer);
        display_jd9853_qspi_write_buffer(display, buffer, DISPLAY_JD9853_FRAME_SIZE);
        while (panel->frames_written() < 3) {
            molt_delay_ms(1);
        }
    });
    EXPECT_EQ(frames_at_acquire, 2u) << "the buffer came back before its frame had gone";
    EXPECT_GT(got_buffer, asked + 1000);
    EXPECT_EQ(masked(a), seen_while_drawing);
    EXPECT_EQ(masked(b), panel->window_bytes());
    ASSERT_EQ(panel->commands().size(), 2u);
}

// Without a panel the buffer is given out at once and nothing is sent.
TEST_F(DisplayTest, WithoutAPanelTheTransferBufferIsGivenOutAtOnce) {
    panel->set_connected(false);
    // Starts at one, so that the zero expected below also proves that the body ran and assigned
    // it.
    uint64_t took = 1;
    run_ok([&took] {
        molt_hal_gpio_interrupt_init();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        const uint64_t before = simcore::now_us();
        // The second round matters: it would block if acquire took the semaphore without a panel,
        // and crash if the hand-over left the buffer marked as held.
        for (int i = 0; i < 2; i++) {
            uint8_t* buffer = display_jd9853_qspi_acquire_buffer(display);
            buffer[0] = 0;
            display_jd9853_qspi_write_buffer(display, buffer, DISPLAY_JD9853_FRAME_SIZE);
        }
        took = simcore::now_us() - before;
    });
    // The clock is virtual and moves only with waiting, so exactly zero can be demanded.
    EXPECT_EQ(took, 0u);
    EXPECT_EQ(panel->frames_written(), 0u);
}

// The buffer drawn in place is handed back only by its holder, and only it while held.
struct BufferMisuse {
    const char* name;
    void (*body)(DisplayJd9853QSPI*);
};
// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const BufferMisuse& m, std::ostream* os) { *os << m.name; }
struct BufferMisuseTest : DisplayTest, ::testing::WithParamInterface<BufferMisuse> {};

TEST_P(BufferMisuseTest, IsFatal) {
    // Copied out first, so that the lambda carries the pointer by value and does not depend on the
    // test object.
    const auto body = GetParam().body;
    run_crash(
        [body] {
            molt_hal_gpio_interrupt_init();
            body(display_jd9853_qspi_init());
        },
        "molt_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    TransferBuffer, BufferMisuseTest,
    ::testing::Values(
        BufferMisuse{"AcquiredTwice",
                     [](DisplayJd9853QSPI* d) {
                         (void)display_jd9853_qspi_acquire_buffer(d);
                         (void)display_jd9853_qspi_acquire_buffer(d);
                     }},
        BufferMisuse{"AnotherFrameWhileHeld",
                     [](DisplayJd9853QSPI* d) {
                         static const std::vector<uint8_t> other = pattern(2);
                         (void)display_jd9853_qspi_acquire_buffer(d);
                         // Pointer and size are valid by themselves; the crash comes from handing
                         // over a foreign buffer while the transfer buffer is held.
                         display_jd9853_qspi_write_buffer(d, other.data(), other.size());
                     }},
        BufferMisuse{"HandedOverWithoutAcquiring",
                     [](DisplayJd9853QSPI* d) {
                         // The opposite mismatch: the pointer is the transfer buffer, but no one
                         // has acquired it.
                         display_jd9853_qspi_write_buffer(d, display_jd9853_qspi_get_buffer(d),
                                                          DISPLAY_JD9853_FRAME_SIZE);
                     }}),
    [](const ::testing::TestParamInfo<BufferMisuse>& info) { return info.param.name; });

// A pulse that finds the FIFO still holding words does nothing; a later pulse sends the frame.
TEST_F(DisplayTest, APulseThatFindsTheFifoBusyIsSkipped) {
    const std::vector<uint8_t> a = pattern(9);
    uint64_t armed = 0, sent = 0;
    run_ok([&] {
        molt_hal_gpio_interrupt_init();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        panel->clear_commands();
        const uint32_t csr = chip->hstx.csr();
        // Clearing the enable bit stops the shifting, so the pushed word stays in the FIFO and the
        // pulse callback finds it not empty.
        chip->hstx.write_csr(csr & ~sim::Hstx::kCsrEn);  // the block holds a stray word
        ASSERT_TRUE(chip->hstx.push(0));
        armed = simcore::now_us();
        display_jd9853_qspi_write_buffer(display, a.data(), a.size());
        // With pulses some 16.7 ms apart, 40 ms holds at least two of them.
        molt_delay_ms(40);
        EXPECT_TRUE(panel->commands().empty()) << "two pulses passed, the FIFO was busy";
        // Once enabled again, the block shifts the stray word out while chip select is high, so
        // the panel does not take it as data. The pulse interrupt is still enabled, as only a
        // finished transfer disables it, so a later pulse sends the frame without another
        // hand-over.
        chip->hstx.write_csr(csr);
        while (panel->frames_written() < 2) {
            molt_delay_ms(1);
        }
        sent = panel->commands().back().time_us;
    });
    EXPECT_GT(sent - armed, 40000u);
    EXPECT_EQ(masked(a), panel->window_bytes());
}

TEST_F(DisplayTest, AMissingPanelIsReportedAfterAboutASecondAndFramesAreDropped) {
    panel->set_connected(false);
    uint64_t started = 0, returned = 0, write_took = 1;
    HalRun r = run_ok([&] {
        molt_hal_gpio_interrupt_init();
        started = simcore::now_us();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        returned = simcore::now_us();
        EXPECT_FALSE(display_jd9853_qspi_is_connected(display));
        const std::vector<uint8_t> a = pattern(3);
        const uint64_t before = simcore::now_us();
        display_jd9853_qspi_write_buffer(display, a.data(), a.size());
        display_jd9853_qspi_write_buffer(display, a.data(), a.size());
        write_took = simcore::now_us() - before;
    });
    EXPECT_NE(molt::testing::plain(r.log).find("[E][DisplayDriver] Display not connected\r\n"),
              std::string::npos)
        << r.log;
    // The lower bound is the connection timeout of one second. On top come 60 ms of reset timing
    // and the table's two waits of 100 ms, some 1.26 s in all, which leaves a margin below the
    // upper bound.
    EXPECT_GE(returned - started, 1000000u);
    EXPECT_LT(returned - started, 1400000u);
    EXPECT_EQ(write_took, 0u);
    // The driver still clocks out the table and display on, but a disconnected panel records none
    // of it.
    EXPECT_TRUE(panel->commands().empty());
    EXPECT_EQ(panel->frames_written(), 0u);
}

struct FrameSizeTest : DisplayTest, ::testing::WithParamInterface<size_t> {};

TEST_P(FrameSizeTest, AWrongFrameSizeIsFatal) {
    const size_t size = GetParam();
    run_crash(
        [size] {
            molt_hal_gpio_interrupt_init();
            DisplayJd9853QSPI* display = display_jd9853_qspi_init();
            std::vector<uint8_t> frame(size);
            display_jd9853_qspi_write_buffer(display, frame.data(), frame.size());
        },
        "molt_check failed");
}

// One byte short and one byte long, since the size has to match exactly.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizeTest,
                         ::testing::Values(DISPLAY_JD9853_FRAME_SIZE - 1,
                                           DISPLAY_JD9853_FRAME_SIZE + 1));

// The first start sets the driver's instance pointer, and the check at the top of the second one
// trips on it.
TEST_F(DisplayTest, ASecondStartIsFatal) {
    run_crash(
        [] {
            molt_hal_gpio_interrupt_init();
            (void)display_jd9853_qspi_init();
            (void)display_jd9853_qspi_init();
        },
        "molt_check failed");
}

// ---- the panel model on its own, driven by hand through the HSTX block ----

struct PanelTest : DisplayTest {};

TEST_F(PanelTest, TearingEffectOnlyAfterTeonAndSleepOut) {
    // A rate other than the usual 60 Hz or so shows that the pulses follow the model's setting.
    panel->set_frame_rate(50.0);
    run_ok([this] {
        molt_hal_gpio_interrupt_init();
        DisplayJd9853QSPI* display = display_jd9853_qspi_init();
        (void)display;
        EXPECT_TRUE(panel->te_enabled());
        EXPECT_FALSE(panel->sleeping());
        const unsigned before = panel->te_pulses();
        // One second at 50 Hz gives 50 pulses, and the phase at the start can add or drop one.
        molt_delay_ms(1000);
        // 50 Hz as the test asked (one pulse either way for the phase).
        EXPECT_NEAR(double(panel->te_pulses() - before), 50.0, 1.0);
    });
}

TEST_F(PanelTest, NoPulseWithoutTeon) {
    run_ok([this] {
        // Reset released, but no command sent: asleep, TE off.
        molt_hal_gpio_init(&gpio_display_reset, GpioModeOutputPushPull, GpioPullNo,
                           GpioSpeedLow);
        molt_hal_gpio_write(&gpio_display_reset, true);
        molt_delay_ms(200);
        // At the usual spacing of 16.7 ms, 200 ms would have held about twelve pulses.
        EXPECT_EQ(panel->te_pulses(), 0u);
        EXPECT_FALSE(chip->gpio.net(5).level());
    });
}

// Command mode by hand: one bit a clock, chip select from bits 27..20 of each word.
void hand_command_mode(sim::Chip& chip) {
    for (unsigned pin : {14u, 15u, 16u, 17u, 18u, 19u}) {
        const GpioPin p{pin};
        molt_hal_gpio_init_ex(&p, GpioModeOutputPushPull, GpioPullNo, GpioSpeedFast,
                              GpioAltFn0Hstx);
    }
    // All four data lines tap bit 7 in both halves of the clock and so carry the same bit; output
    // 5 is chip select and output 6 the clock.
    for (unsigned pin : {14u, 15u, 16u, 19u}) {
        chip.hstx.write_bit(pin - 12, 7 | 7 << 8);
    }
    chip.hstx.write_bit(17 - 12, 27 | 27 << 8);
    chip.hstx.write_bit(18 - 12, sim::Hstx::kBitClk);
    chip.hstx.write_csr(0x10081F01);
}

void hand_send(sim::Chip& chip, uint8_t command, std::vector<uint8_t> params) {
    // The same framing as the driver's send_command: a word with chip select high at each end, and
    // the command as the middle address byte.
    std::vector<uint32_t> words = {0x0FF00000, 0x02, 0x00, command, 0x00};
    for (uint8_t p : params) {
        words.push_back(p);
    }
    words.push_back(0x0FF00000);
    for (uint32_t w : words) {
        // A push into a full FIFO is refused and leaves the overflow flag set, so the flag is
        // cleared and the word is tried again a microsecond later.
        while (!chip.hstx.push(w)) {
            chip.hstx.clear_wof();
            molt_delay_us(1);
        }
    }
    while (!chip.hstx.empty()) {
        molt_delay_us(1);
    }
}

TEST_F(PanelTest, MemoryAccessControlOrientsTheWrites) {
    run_ok([this] {
        molt_hal_gpio_init(&gpio_display_reset, GpioModeOutputPushPull, GpioPullNo,
                           GpioSpeedLow);
        molt_hal_gpio_write(&gpio_display_reset, true);
        molt_delay_ms(10);
        hand_command_mode(*chip);
        // Two pixels of three bytes each, matching the window of columns 0 to 1 in row 0 set next.
        const std::vector<uint8_t> two = {0x10, 0x20, 0x30, 0x44, 0x55, 0x66};
        hand_send(*chip, 0x2A, {0, 0, 0, 1});
        hand_send(*chip, 0x2B, {0, 0, 0, 0});
        hand_send(*chip, 0x2C, two);
        EXPECT_EQ(panel->gram(0, 0, 0), 0x10);
        EXPECT_EQ(panel->gram(0, 0, 2), 0x30);
        EXPECT_EQ(panel->gram(1, 0, 0), 0x44);
        // Columns are mirrored across 240, so the first pixel lands in column 239 and the second
        // in 238.
        hand_send(*chip, 0x36, {0x40});  // MX
        hand_send(*chip, 0x2C, two);
        EXPECT_EQ(panel->gram(239, 0, 0), 0x10);
        EXPECT_EQ(panel->gram(238, 0, 1), 0x54);  // six bits kept
        // Row 0 becomes row 319, and the first and third bytes of a pixel change places, so 0x10
        // is found at index 2.
        hand_send(*chip, 0x36, {0x88});  // MY and BGR
        hand_send(*chip, 0x2C, two);
        EXPECT_EQ(panel->gram(0, 319, 2), 0x10);
        EXPECT_EQ(panel->gram(0, 319, 0), 0x30);
        hand_send(*chip, 0x36, {0x20});  // MV: the column counter walks the rows
        hand_send(*chip, 0x2C, two);
        EXPECT_EQ(panel->gram(0, 1, 0), 0x44);
        // A stream longer than the window wraps over it; a partial pixel is dropped.
        hand_send(*chip, 0x36, {0x00});
        // Ten bytes are three pixels and one left over. The third pixel, 28 32 36, wraps to column
        // 0 and overwrites the first, and the final 40 is dropped.
        hand_send(*chip, 0x2C, {4, 8, 12, 16, 20, 24, 28, 32, 36, 40});
        EXPECT_EQ(panel->gram(0, 0, 0), 28);
        EXPECT_EQ(panel->gram(0, 0, 2), 36);
        EXPECT_EQ(panel->gram(1, 0, 0), 16);
        EXPECT_TRUE(panel->violations().empty());
        // A command cut short by chip select keeps the parameters it got; a partial byte is
        // dropped.
        hand_send(*chip, 0x2A, {0, 5, 0, 9});
        // Sent without a closing chip select word, so the column command stays open after two of
        // its four parameters.
        for (uint32_t w : {0x0FF00000u, 0x02u, 0x00u, 0x2Au, 0x00u, 0x00u, 0x07u}) {
            ASSERT_TRUE(chip->hstx.push(w));
        }
        while (!chip->hstx.empty()) {
            molt_delay_us(1);
        }
        // Four shifts from bit 7 clock out just the upper nibble of the next word, which leaves
        // the panel in the middle of a byte.
        chip->hstx.write_csr(0x10041F01);  // four bits a word: half a byte
        ASSERT_TRUE(chip->hstx.push(0xF0));
        molt_delay_us(10);
        chip->hstx.write_csr(0x10081F01);
        hand_send(*chip, 0x00, {});  // a NOP ends it
        // The NOP's leading word raised chip select and closed the cut command, so that one is now
        // second to last.
        const auto& cut = panel->commands()[panel->commands().size() - 2];
        EXPECT_EQ(cut.command, 0x2A);
        EXPECT_EQ(cut.params, (std::vector<uint8_t>{0x00, 0x07}));
        hand_send(*chip, 0x2B, {0, 0, 0, 0});
        hand_send(*chip, 0x36, {0x00});
        // Three pixels fill columns 7 to 9 exactly, so the first and last pixel show both ends of
        // the window.
        hand_send(*chip, 0x2C, {0x80, 0x80, 0x80, 0x40, 0x40, 0x40, 0x20, 0x20, 0x20});
        EXPECT_EQ(panel->gram(7, 0, 0), 0x80) << "XS became 7, XE stayed 9";
        EXPECT_EQ(panel->gram(9, 0, 0), 0x20);
        // Reset pulses shorter than 10 us are ignored.
        const unsigned resets = panel->resets();
        // Both edges follow each other without a delay between them, so the low pulse stays under
        // the limit.
        molt_hal_gpio_write(&gpio_display_reset, false);
        molt_hal_gpio_write(&gpio_display_reset, true);
        EXPECT_EQ(panel->resets(), resets);
    });
}

}  // namespace
