// The touch service and the IQS7211E driver against the trackpad model on the board, in virtual
// time: the bus traffic of the start-up sequence, touch events, a chip reset while running, a
// missing chip, a failed transfer inside a window and a window that opens right after another.
#include <input_touch/input_touch.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <molt_hal/resources.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/devices/iqs7211e.h>
#include <kernel/simcore.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

struct Seen {
    uint8_t type;
    int32_t x, y, pressure;
    bool operator==(const Seen&) const = default;
};

std::string describe(const std::vector<Seen>& events) {
    std::string out;
    for (const Seen& e : events) {
        out += std::string(input_touch_get_type_name(static_cast<InputTouchType>(e.type))) + " " +
               std::to_string(e.x) + "," + std::to_string(e.y) + "," +
               std::to_string(e.pressure) + "\n";
    }
    return out;
}

// The transactions with address 0x56 on the control bus, one line each: "W" and "R" phases with
// their bytes, "|" a repeated start, "P" the stop.
std::vector<std::string> trace(const sim::I2cBus& bus) {
    std::vector<std::string> out;
    std::string line;
    bool ours = false;
    char hex[8];
    for (const sim::I2cLogEntry& e : bus.log()) {
        switch (e.kind) {
            case sim::I2cLogEntry::Kind::Start:
                line.clear();
                ours = false;
                break;
            case sim::I2cLogEntry::Kind::RepeatedStart:
                line += " |";
                break;
            case sim::I2cLogEntry::Kind::Address:
                ours = ours || e.address == 0x56;
                line += line.empty() || line.back() == '|' ? "" : " ";
                line += e.read ? (line.empty() ? "R" : " R") : (line.empty() ? "W" : " W");
                if (!e.ack) {
                    line += "-NACK";
                }
                break;
            case sim::I2cLogEntry::Kind::Write:
            case sim::I2cLogEntry::Kind::Read:
                snprintf(hex, sizeof hex, " %02X", e.data);
                line += hex;
                break;
            case sim::I2cLogEntry::Kind::Stop:
                if (ours) {
                    out.push_back(line + " P");
                }
                ours = false;
                break;
            case sim::I2cLogEntry::Kind::Timeout:
                line += " TIMEOUT";
                break;
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < lines.size(); i++) {
        out += lines[i] + "\n";
    }
    return out;
}

// The start-up sequence, one window per line (after the probe, which the driver sends before it
// waits for any window).
const std::vector<std::string> kStartUp = {
    // VerifyProduct: product number, versions
    "W 00 | R 58 04 | W 01 | R 01 00 | W 02 | R 01 00 P",
    // ReadReset: Show Reset is set after the reset through RDY
    "W 0F | R 80 00 P",
    // UpdateSettings
    "W 1F A1 00 19 00 | W 21 E1 0B 08 32 2C 01 32 00 23 02 02 14 C8 00 | W 28 0A 00 32 00 14 00 "
    "50 00 A0 00 0A 00 3C 00 0A 00 0A 00 05 08 64 00 | W 33 00 00 2C 06 00 00 | W 36 2A 03 00 0E "
    "| W 38 4B 32 08 00 04 04 | W 3B DC 08 F0 10 | W 3D 02 1A 02 1A 03 8C 67 9C | W 41 28 07 05 "
    "01 E8 03 20 03 06 00 7C 00 07 80 14 03 14 14 | W 4A 00 00 | W 4B 0B 0F 96 00 96 00 32 00 2C "
    "01 96 00 C8 00 C8 00 64 00 64 00 17 1E | W 56 00 01 02 03 04 05 06 08 09 0A 0B 0C 0C 00 | W "
    "5D 05 FF 04 05 01 05 05 02 FF 05 03 FF 05 07 0B 05 08 0C 05 09 0D 05 0A FF 05 0E 12 05 0F 13 "
    "| W 6C 05 10 14 05 11 FF 05 15 19 05 16 1A 05 17 1B 05 18 FF 05 FF 20 05 1D 21 05 1E FF 05 "
    "1F FF | W 7B 05 FF FF P",
    // AckReset
    "W 33 | R 00 00 | W 33 80 00 P",
    // Ati
    "W 33 | R 00 00 | W 33 20 00 P",
    // WaitForAti: "re-ATI occurred" in the first window after the ATI, then clear
    "W 0F | R 10 00 P",
    "W 0F | R 00 00 P",
    // ReadData: no finger
    "W 0E | R 00 00 00 00 FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 00 00 P",
    // ActivateEventMode
    "W 34 | R 2C 06 | W 34 2C 07 P",
};

struct Board {
    sim::Chip chip;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, sim::BoardConfig{});
    sim::Iqs7211e& pad = board->touchpad();
    std::vector<Seen> events;
    MoltPubSub* pubsub = nullptr;
    MoltPubSubSubscription* subscription = nullptr;

    Board() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_hal_i2c_init_cpu();
    }

    void start() {
        MoltThread* thread =
            molt_thread_alloc_service("InputTouchSrv", 1024, input_touch_srv, nullptr);
        molt_thread_set_appid(thread, "input_touch_srv");
        molt_thread_start(thread);
        pubsub = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_TOUCH_EVENTS));
        subscription = molt_pubsub_subscribe(pubsub, &Board::record, this);
    }

    static void record(const void* message, void* context) {
        const auto* e = static_cast<const InputTouchEvent*>(message);
        static_cast<Board*>(context)->events.push_back({e->type, e->x, e->y, e->pressure});
    }

    std::vector<std::string> ours() const { return trace(chip.bus_control); }

    ~Board() {
        if (subscription) {
            molt_pubsub_unsubscribe(pubsub, subscription);
            molt_record_close(RECORD_INPUT_TOUCH_EVENTS);
        }
        molt_delay_ms(5);
    }
};

TEST(InputTouch, StartUpTrafficFromPowerOnToTheFirstDataBlock) {
    const auto run = run_ok([] {
        Board b;
        b.chip.bus_control.clear_log();
        b.start();
        molt_delay_ms(400);
        EXPECT_TRUE(b.pad.event_mode_active());
        b.pad.touch_start(0, 100, 200, 1000);
        molt_delay_ms(30);
        std::vector<std::string> expected = {"W 00 P"};  // the probe
        expected.insert(expected.end(), kStartUp.begin(), kStartUp.end());
        // Run: the first finger data
        expected.push_back(
            "W 0E | R 00 00 00 01 64 00 C8 00 E8 03 06 00 FF FF FF FF 00 00 00 00 P");
        EXPECT_EQ(joined(b.ours()), joined(expected));
        // Only the probe went outside a window; the line is let go after the reset pulse.
        EXPECT_LE(b.pad.transactions_outside_window(), 1u);
        EXPECT_EQ(b.pad.windows_timed_out(), 0u);
        EXPECT_TRUE(molt_hal_gpio_read(&gpio_touchpad_rdy));
        ASSERT_EQ(b.events.size(), 1u);
        EXPECT_EQ(b.events[0], (Seen{InputTouchTypeStart, 100, 200, 1000}));
    });
    EXPECT_NE(plain(run.log).find("[I][Iqs7211e] IQS7211E device ready at address 0x56\r\n"),
              std::string::npos)
        << run.log;
}

TEST(InputTouch, AFingerDownForThreeReportsThenLiftedGivesStartMoveMoveEnd) {
    run_ok([] {
        Board b;
        b.start();
        molt_delay_ms(400);
        b.pad.touch_start(0, 500, 400, 900);
        molt_delay_ms(15);
        b.pad.touch_move(0, 510, 405);
        molt_delay_ms(15);
        molt_delay_ms(30);  // a finger that rests sends nothing in event mode
        b.pad.touch_move(0, 520, 410);
        molt_delay_ms(15);
        b.pad.touch_end(0);
        molt_delay_ms(15);
        EXPECT_EQ(describe(b.events), describe({{InputTouchTypeStart, 500, 400, 900},
                                                {InputTouchTypeMove, 510, 405, 900},
                                                {InputTouchTypeMove, 520, 410, 900},
                                                {InputTouchTypeEnd, 65535, 65535, 0}}));
    });
}

// The settings allow one finger: a second one makes the chip report "too many fingers" with the
// finger data cleared, which ends the touch; lifting it brings finger 1 back.
TEST(InputTouch, ASecondFingerClearsTheDataAndOnlyFingerOneIsFollowed) {
    run_ok([] {
        Board b;
        b.start();
        molt_delay_ms(400);
        b.pad.touch_start(0, 300, 300, 800);
        molt_delay_ms(15);
        b.pad.touch_start(1, 700, 600, 700);
        molt_delay_ms(15);
        EXPECT_NE(b.pad.reg(0x0F) & (1u << 12), 0u);
        b.pad.touch_end(1);
        molt_delay_ms(15);
        b.pad.touch_move(0, 310, 300);
        molt_delay_ms(15);
        EXPECT_EQ(describe(b.events), describe({{InputTouchTypeStart, 300, 300, 800},
                                                {InputTouchTypeEnd, 65535, 65535, 0},
                                                {InputTouchTypeStart, 300, 300, 800},
                                                {InputTouchTypeMove, 310, 300, 800}}));
    });
}

TEST(InputTouch, AChipResetWhileRunningRestartsTheSequenceAndEventsResume) {
    run_ok([] {
        Board b;
        b.start();
        molt_delay_ms(400);
        b.pad.touch_start(0, 100, 100, 500);
        molt_delay_ms(15);
        const size_t before = b.ours().size();
        b.pad.inject_reset();
        molt_delay_ms(400);
        const std::vector<std::string> after = b.ours();
        ASSERT_GT(after.size(), before + 1);
        // The data block that showed the reset (streaming again, finger data of that cycle),
        // then the whole start-up sequence once more.
        EXPECT_EQ(after[before].substr(0, 4), "W 0E");
        std::vector<std::string> rest(after.begin() + static_cast<long>(before) + 1, after.end());
        std::vector<std::string> expected = kStartUp;
        expected[1] = "W 0F | R 80 01 P";  // a finger is down during this start-up
        expected[7] = "W 0E | R 00 00 00 01 64 00 64 00 F4 01 06 00 FF FF FF FF 00 00 00 00 P";
        expected[5] = "W 0F | R 10 01 P";
        expected[6] = "W 0F | R 00 01 P";
        EXPECT_EQ(joined(rest), joined(expected));
        EXPECT_TRUE(b.pad.event_mode_active());
        b.pad.touch_move(0, 150, 120);
        molt_delay_ms(15);
        ASSERT_FALSE(b.events.empty());
        EXPECT_EQ(b.events.back(), (Seen{InputTouchTypeMove, 150, 120, 500})) << describe(b.events);
    });
}

TEST(InputTouch, WithoutTheChipTheRecordsExistAndInjectedEventsGetThrough) {
    const auto run = run_ok([] {
        Board b;
        sim::I2cFault absent;
        absent.kind = sim::I2cFault::Kind::Absent;
        b.chip.bus_control.set_fault(0x56, absent);
        b.start();
        molt_delay_ms(100);
        auto* touch = static_cast<InputTouch*>(molt_record_open(RECORD_INPUT_TOUCH));
        uint32_t device = 123;
        EXPECT_FALSE(input_touch_is_device_initialized(touch, &device));
        EXPECT_EQ(device, 0u);
        molt_record_close(RECORD_INPUT_TOUCH);
        b.pad.touch_start(0, 1, 2, 3);
        molt_delay_ms(50);
        EXPECT_TRUE(b.events.empty());
        const InputTouchEvent injected{10, 20, 30, InputTouchTypeStart};
        molt_pubsub_publish(b.pubsub, &injected);
        EXPECT_EQ(describe(b.events), describe({{InputTouchTypeStart, 10, 20, 30}}));
    });
    const std::string log = plain(run.log);
    EXPECT_NE(log.find("[E][Iqs7211e] IQS7211E device not ready at address 0x56\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[E][InputTouch] Not initialized IQS7211E, input touch service cannot run\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("[E][InputTouch] Input touch device not initialized\r\n"), std::string::npos);
}

// A transfer that fails inside a window gives the bus back at once (others on the control bus
// go on) and the touch service waits for the next window instead of spinning.
TEST(InputTouch, AFailedTransferInAWindowReleasesTheBusAndTheSequenceGoesOn) {
    const auto run = run_ok([] {
        Board b;
        b.start();
        molt_delay_ms(60);  // inside the start-up sequence
        sim::I2cFault nack;
        nack.kind = sim::I2cFault::Kind::NackByte;
        nack.byte_index = 0;
        b.chip.bus_control.set_fault(0x56, nack);
        sim::I2cBus* bus = &b.chip.bus_control;
        simcore::schedule_in(100'000, [bus] { bus->clear_fault(0x56); });
        molt_delay_ms(20);
        // The bus is free: a reading of the control expander's port goes through at once.
        const uint32_t t0 = molt_get_tick();
        molt_hal_i2c_acquire(&molt_hal_i2c_handle_control);
        uint8_t reg = 0;
        EXPECT_GE(molt_hal_i2c_master_tx_blocking(&molt_hal_i2c_handle_control, 0x20, &reg, 1,
                                                  1000000),
                  0);
        molt_hal_i2c_release(&molt_hal_i2c_handle_control);
        EXPECT_LE(molt_get_tick() - t0, 2u);
        molt_delay_ms(100);
        // One failed attempt per window, no retry loop.
        const std::string log = plain(molt::testing::captured_log());
        size_t failures = 0;
        for (size_t at = log.find("Failed to"); at != std::string::npos;
             at = log.find("Failed to", at + 1)) {
            failures++;
        }
        EXPECT_GE(failures, 1u);
        EXPECT_LE(failures, 15u);
        molt_delay_ms(400);
        EXPECT_TRUE(b.pad.event_mode_active());
        b.pad.touch_start(0, 42, 43, 44);
        molt_delay_ms(15);
        EXPECT_EQ(describe(b.events), describe({{InputTouchTypeStart, 42, 43, 44}}));
    });
    EXPECT_NE(plain(run.log).find("[E][Iqs7211e] Failed to write reg"), std::string::npos)
        << run.log;
}

// Another user holds the control bus for most of each report period, so every window is served
// late and the chip's next cycle opens a window right after the driver's stop: the driver sees it
// by the RDY level, although its edge came while `ready` was still set.
TEST(InputTouch, AWindowOpeningRightAfterTheLastOneClosedIsServed) {
    run_ok([] {
        Board b;
        b.start();
        molt_delay_ms(400);
        ASSERT_TRUE(b.pad.event_mode_active());
        b.pad.set_window_gap_us(1);
        const unsigned timeouts = b.pad.windows_timed_out();
        uint16_t x = 100;
        b.pad.touch_start(0, x, 100, 500);
        for (int i = 0; i < 40; i++) {
            molt_hal_i2c_acquire(&molt_hal_i2c_handle_control);
            molt_delay_tick(12);  // longer than the report period
            b.pad.touch_move(0, ++x, 100);
            molt_hal_i2c_release(&molt_hal_i2c_handle_control);
            molt_delay_tick(1);
        }
        b.pad.touch_end(0);
        molt_delay_ms(200);
        EXPECT_EQ(b.pad.windows_timed_out(), timeouts);
        ASSERT_GE(b.events.size(), 20u) << describe(b.events);
        EXPECT_EQ(b.events.back().type, InputTouchTypeEnd);
    });
}

// Another chip answers at 0x56 (every word reads 0x1234). That is outside input: it is logged
// and the driver leaves the address alone, the system keeps running.
TEST(InputTouch, AWrongProductNumberIsLoggedAndTheChipIsLeftAlone) {
    struct Other : sim::I2cDevice {
        unsigned transactions = 0;
        bool low = true;
        bool i2c_address(bool, bool repeated) override {
            transactions += repeated ? 0 : 1;
            return true;
        }
        bool i2c_write(uint8_t) override { return true; }
        uint8_t i2c_read() override {
            low = !low;
            return low ? 0x12 : 0x34;
        }
    };
    const auto run = run_ok([] {
        Board b;
        Other other;
        b.chip.bus_control.detach(0x56);
        b.chip.bus_control.attach(0x56, &other);
        sim::Net& rdy = b.chip.gpio.net(9);
        const sim::Net::DriverId window = rdy.add_driver("other RDY");
        b.start();
        molt_delay_ms(100);
        for (int i = 0; i < 5; i++) {  // windows of the other chip
            rdy.drive(window, sim::Drive::Low);
            molt_delay_ms(5);
            rdy.drive(window, sim::Drive::Release);
            molt_delay_ms(5);
        }
        const unsigned seen = other.transactions;
        for (int i = 0; i < 5; i++) {
            rdy.drive(window, sim::Drive::Low);
            molt_delay_ms(5);
            rdy.drive(window, sim::Drive::Release);
            molt_delay_ms(5);
        }
        EXPECT_EQ(other.transactions, seen);
        EXPECT_GE(seen, 2u);  // the probe and the product check
        b.chip.bus_control.detach(0x56);
        b.chip.bus_control.attach(0x56, &b.pad);
    });
    EXPECT_NE(plain(run.log).find(
                  "[E][Iqs7211e] \t\tDevice is not a IQS7211E! Read 0x1234, need 0x0458\r\n"),
              std::string::npos)
        << run.log;
}

// RDY held low by a fault on the board: the chip is held in reset and answers nothing. The
// service tries once per edge, never in a loop, so lower priorities keep running.
TEST(InputTouch, ARdyLineStuckLowMakesNoRetryLoop) {
    const auto run = run_ok([] {
        Board b;
        b.start();
        molt_delay_ms(400);
        ASSERT_TRUE(b.pad.event_mode_active());
        volatile uint32_t spins = 0;
        volatile bool stop = false;
        molt::testing::spawn("Low", 15, [&] {
            while (!stop) {
                spins = spins + 1;
                molt_delay_us(100);
            }
        });
        b.pad.touch_start(0, 5, 5, 5);  // a window opens: the service is busy with it
        sim::Net& rdy = b.chip.gpio.net(9);
        const sim::Net::DriverId fault = rdy.add_driver("short to ground");
        molt_delay_ms(11);
        rdy.drive(fault, sim::Drive::Low);
        const uint32_t before = spins;
        molt_delay_ms(100);
        EXPECT_GT(spins - before, 500u);
        rdy.drive(fault, sim::Drive::Release);
        stop = true;
        molt_delay_ms(5);
    });
    size_t failures = 0;
    const std::string log = plain(run.log);
    for (size_t at = log.find("Failed"); at != std::string::npos; at = log.find("Failed", at + 1)) {
        failures++;
    }
    EXPECT_LE(failures, 5u) << log;
}

}  // namespace
