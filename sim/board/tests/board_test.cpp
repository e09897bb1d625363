/*
 * Checks the wired board from outside: tests act as bus master or drive nets, then look at
 * expander levels, interrupt lines, the processor's supply and saved state. The second fixture
 * runs the processor's I2C master against a slave on the simulated core, covering acknowledgement,
 * open transactions and clock stretching. Work for the running core is posted into the simulation,
 * and run_until advances simulated time until a condition holds.
 */
#include <sim/board/board.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <kernel/simcore.h>

#include "test_slave.h"

namespace sim {
namespace {

using namespace board_pins;

// Members are destroyed in reverse order, so the board goes before the chip it refers to. The
// default config has no state directory, so nothing is kept between runs unless a test sets one.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        simcore::init({});
        chip = std::make_unique<Chip>();
        chip->prepare_boot();
        board = Board::attach(*chip, config);
    }
    // The test as master on one of the chip's buses: [reg, bytes...].
    static void write(I2cBus& bus, uint8_t address, std::vector<uint8_t> bytes) {
        bus.start();
        bus.address(address, false);
        for (uint8_t b : bytes) {
            bus.write(b);
        }
        bus.stop();
    }
    BoardConfig config;
    std::unique_ptr<Chip> chip;
    std::unique_ptr<Board> board;
};

TEST_F(BoardTest, KeysReachTheControlExpanderAndItsInterruptLine) {
    EXPECT_TRUE(chip->gpio.net(kExpanderInt).level());
    // Register 0x4A is the interrupt mask, where a 0 bit enables. The bytes are port 0 and port 1,
    // so 0xE0 leaves only pins 13 to 15 masked.
    write(chip->bus_control, 0x20, {0x4A, 0x00, 0xE0});  // interrupts on the key lines
    board->set_key(9, true);  // Ok
    EXPECT_FALSE(board->expander_control().level(9));
    EXPECT_FALSE(chip->gpio.net(kExpanderInt).level());
    // Without input latching, a return to the old level withdraws the interrupt by itself.
    board->set_key(9, false);
    EXPECT_TRUE(chip->gpio.net(kExpanderInt).level());
}

TEST_F(BoardTest, MainStatusInputAssertsItsInterruptLine) {
    write(chip->bus_main, 0x20, {0x4A, 0x00, 0xFF});
    // Register 0x44 turns on input latching for port 0, so the short pulse below stays pending
    // until the input port is read, which this test never does.
    write(chip->bus_main, 0x20, {0x44, 0xFF, 0x00});
    board->set_main_input(2, true);  // the charger's interrupt
    board->set_main_input(2, false);
    EXPECT_FALSE(chip->gpio.net(kMainExpanderInt).level());  // latched
}

TEST_F(BoardTest, ApPowerAndStrapFollowTheMainExpanderOutputs) {
    EXPECT_FALSE(board->ap().powered());
    write(chip->bus_main, 0x20, {0x02, 0x00, 0x99});  // 0x9900: strap, SYS_S5, DEV_S0, USB sel
    // Register 0x06 sets direction, 0 meaning output. The levels were written first, so strap and
    // supply rise together when port 1 starts driving and the strap is already seen at power-up.
    write(chip->bus_main, 0x20, {0x06, 0xFF, 0x00});
    EXPECT_EQ(board->main_outputs(), 0x9900);
    EXPECT_TRUE(board->ap().powered());
    EXPECT_TRUE(board->ap().booted_maskrom());
    // 0x19 clears only bit 15. The live strap changes, but the boot mode was fixed at power-up and
    // no second power-up is counted.
    write(chip->bus_main, 0x20, {0x02, 0x00, 0x19});  // strap cleared while running
    EXPECT_TRUE(board->ap().powered());
    EXPECT_FALSE(board->ap().maskrom_strap());
    EXPECT_TRUE(board->ap().booted_maskrom());
    EXPECT_EQ(board->ap().power_ups(), 1u);
}

TEST_F(BoardTest, MainBoardResetLineResetsTheMainExpanderAndCutsTheProcessor) {
    write(chip->bus_main, 0x20, {0x02, 0x00, 0x19});
    write(chip->bus_main, 0x20, {0x06, 0xFF, 0x00});
    ASSERT_TRUE(board->ap().powered());
    Net& reset = chip->gpio.net(kMainBoardReset);
    const auto finger = reset.add_driver("test");
    // A driven low wins over the board's pull-up, as the MCU pulling the line would.
    reset.drive(finger, Drive::Low);
    EXPECT_TRUE(board->expander_main().in_reset());
    EXPECT_FALSE(board->ap().powered());  // pins float, pulled down
    reset.drive(finger, Drive::Release);
    EXPECT_FALSE(board->expander_main().in_reset());
    // 0xFF means all inputs again: the earlier direction write of 0x00 is gone.
    EXPECT_EQ(board->expander_main().reg(0x06), 0xFF);
    EXPECT_EQ(board->expander_control().reg(0x06), 0xFF);
}

TEST_F(BoardTest, McuResetLeavesTheExpandersAlone) {
    write(chip->bus_control, 0x20, {0x02, 0x00, 0xE0});
    // 0x1F makes only pins 13 to 15 outputs, which are the bits led_power_lines() returns.
    write(chip->bus_control, 0x20, {0x06, 0xFF, 0x1F});
    // The reset lines stay high through the board's own pull-ups, so the LED supplies set above
    // must survive.
    chip->prepare_boot(ResetKind::Watchdog);  // pads released, pull-downs on
    EXPECT_FALSE(board->expander_control().in_reset());
    EXPECT_EQ(board->led_power_lines(), 0xE000);
}

TEST_F(BoardTest, ExpanderStateIsCarriedToTheNextRunThroughTheStateDirectory) {
    char dir[] = "/tmp/board_state_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The old board has to leave the buses and nets before another is attached to the same chip.
    board.reset();
    config.state_dir = dir;
    board = Board::attach(*chip, config);
    write(chip->bus_main, 0x20, {0x02, 0x00, 0x19});
    write(chip->bus_main, 0x20, {0x06, 0xFF, 0x00});
    ASSERT_TRUE(board->save_state());
    board.reset();
    config.restore_state = true;
    board = Board::attach(*chip, config);
    EXPECT_EQ(board->main_outputs(), 0x1900);
    // No bus write has happened since the restart, so the power comes from the restored output
    // word alone.
    EXPECT_TRUE(board->ap().powered());
    // rmdir works only on an empty directory, so the state file goes first.
    std::remove(board->state_path().c_str());
    rmdir(dir);
}

// The charger and the gauge keep their registers across an MCU reset; a power cut takes them back
// to their power-on state; the battery and the source are physical and stay either way.
TEST_F(BoardTest, PowerChipsSurviveAnMcuResetButNotAPowerCut) {
    // mkdtemp replaces the X characters in place, which needs a writable array.
    char dir[] = "/tmp/board_power_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    board.reset();
    config.state_dir = dir;
    board = Board::attach(*chip, config);
    // The value goes high byte first: 0x0361 is 865, in steps of 10 mV. The power-on value
    // expected later, 0x0348, is 840, or 8.40 V.
    write(chip->bus_main, 0x6B, {0x01, 0x03, 0x61});  // VREG 8.65 V
    board->power().set_battery_charge(0.33);
    board->power().usb_plug(5.0, 3.0);
    ASSERT_TRUE(board->save_state());
    board.reset();
    config.restore_state = true;  // an MCU reset
    board = Board::attach(*chip, config);
    EXPECT_EQ(board->power().charger().reg16(0x01), 0x0361);
    EXPECT_NEAR(board->power().battery().soc(), 0.33, 1e-6);
    EXPECT_TRUE(board->power().usb().present);
    ASSERT_TRUE(board->save_state());
    board.reset();
    // The same file is still read, but only its world line is applied, so the charger falls back
    // to its default while the battery keeps its charge.
    config.restore_state = false;  // the board lost its power
    board = Board::attach(*chip, config);
    EXPECT_EQ(board->power().charger().reg16(0x01), 0x0348);
    EXPECT_NEAR(board->power().battery().soc(), 0.33, 1e-6);
    std::remove(board->state_path().c_str());
    rmdir(dir);
}

TEST_F(BoardTest, DisplaySupplyFollowsItsEnablePin) {
    EXPECT_EQ(chip->bus_control.start(), I2cResult::Ack);
    // The supply is attached at this address from the start, yet does not answer while its enable
    // line is low.
    EXPECT_EQ(chip->bus_control.address(0x47, false), I2cResult::Nack);
    chip->bus_control.stop();
    Net& en = chip->gpio.net(kVciEnable);
    en.drive(en.add_driver("test"), Drive::High);
    write(chip->bus_control, 0x47, {0x01, 250});
    EXPECT_NEAR(board->vci_volts(), 3.3, 1e-9);
}

TEST_F(BoardTest, IdentificationLevelIsThePwmDutyOfGpio4) {
    const unsigned slice = Pwm::slice_of_pin(kSaradc);
    PwmSlice& s = chip->pwm.slice(slice);
    // The period is top + 1 = 4095 steps, so 2048 gives just over half of 3.3 V.
    s.top = 4094;
    s.level_a = 2048;  // GPIO 4 is channel A
    s.enabled = true;
    // The slice fields were set directly, not by register writes, so the PWM model has to be told.
    chip->pwm.update_pins(slice);
    EXPECT_NEAR(board->identification_volts(), 3.3 * 2048.0 / 4095.0, 1e-3);
}

TEST_F(BoardTest, ProcessorSeesItsInterruptLine) {
    Net& line = chip->gpio.net(kCpuInt);
    const auto finger = line.add_driver("mcu");
    EXPECT_FALSE(board->ap().interrupt_asserted());
    line.drive(finger, Drive::Low);
    EXPECT_TRUE(board->ap().interrupt_asserted());
    line.drive(finger, Drive::Release);
    // One entry for the pull and one for the release; the level passed in when the board was wired
    // is not counted as a change.
    ASSERT_EQ(board->ap().line_changes().size(), 2u);
    EXPECT_FALSE(board->ap().line_changes()[0].high);
}

// ---- the processor's master against a slave on I2C1 ----

class ApMasterTest : public BoardTest {
protected:
    // Posts the operations to run inside the simulation and advances it until the callback fires.
    // The result is stored before done is set, so it is complete when the wait ends.
    ApI2cMaster::Result run(std::vector<ApI2cMaster::Op> ops, bool stop_on_nack = true) {
        bool done = false;
        ApI2cMaster::Result result;
        simcore::post([&] {
            board->ap().master().run(std::move(ops), stop_on_nack, [&](const auto& r) {
                result = r;
                done = true;
            });
        });
        EXPECT_TRUE(testing::run_until([&] { return done; }));
        return result;
    }
    // A segment is a direction (true reads), the bytes to write and the number of bytes to read.
    ApI2cMaster::Result xfer(std::vector<ApI2cMaster::Segment> segments, uint8_t address = 0x69) {
        return run(ApI2cMaster::transaction(address, segments));
    }
    testing::TestSlave slave;
};

TEST_F(ApMasterTest, WritesThenReadsBackThroughTheSlave) {
    testing::boot_idle_core(*chip, &slave);
    // The slave takes the first two bytes as a memory address, high byte first, so 0xAA lands at
    // 0x0100 and 0xBB after it.
    auto w = xfer({{false, {0x01, 0x00, 0xAA, 0xBB}, 0}});
    ASSERT_EQ(w.status, ApI2cMaster::Status::Ok);
    EXPECT_EQ(slave.memory[0x0100], 0xAA);
    auto r = xfer({{false, {0x01, 0x00}, 0}, {true, {}, 2}});
    ASSERT_EQ(r.status, ApI2cMaster::Status::Ok);
    // Start, address, two writes, repeated start, address, two reads and stop make 9 operations,
    // which puts the data at 6 and 7.
    ASSERT_EQ(r.ops.size(), 9u);
    EXPECT_EQ(r.ops[6].byte, 0xAA);
    EXPECT_EQ(r.ops[7].byte, 0xBB);
    // The bus log shows a repeated start and a NACKed last byte.
    const auto& log = chip->bus_cpu.log();
    // The entry before the closing one is the last read; a master refuses that byte to tell the
    // slave to stop sending.
    EXPECT_EQ(log[log.size() - 2].kind, I2cLogEntry::Kind::Read);
    EXPECT_FALSE(log[log.size() - 2].ack);
}

TEST_F(ApMasterTest, AnotherAddressIsNotAcknowledged) {
    testing::boot_idle_core(*chip, &slave);
    auto r = xfer({{false, {0x00}, 0}}, 0x42);
    EXPECT_EQ(r.status, ApI2cMaster::Status::Nack);
    // Operation 0 is the start and 1 the address, so the failure is at the address and no data
    // byte was sent.
    EXPECT_EQ(r.failed_at, 1u);
    EXPECT_FALSE(board->ap().master().in_transaction());
}

TEST_F(ApMasterTest, ByteLevelOpsMayLeaveTheTransactionOpen) {
    testing::boot_idle_core(*chip, &slave);
    using K = ApI2cMaster::Op::Kind;
    // Sends only the high half of the memory address and no stop. The next batch continues the
    // same transaction with the low half 0x10 and the data, so the byte lands at 0x0010.
    auto a = run({{K::Start}, {K::Address, 0x69, false}, {K::Write, 0x00}}, false);
    ASSERT_EQ(a.status, ApI2cMaster::Status::Ok);
    EXPECT_TRUE(board->ap().master().in_transaction());
    auto b = run({{K::Write, 0x10}, {K::Write, 0x5A}, {K::Stop}}, false);
    ASSERT_EQ(b.status, ApI2cMaster::Status::Ok);
    EXPECT_EQ(slave.memory[0x0010], 0x5A);
    EXPECT_FALSE(board->ap().master().in_transaction());
}

TEST_F(ApMasterTest, StretchedClockWaitsForTheSlaveThenGivesUp) {
    testing::boot_idle_core(*chip, &slave);
    // Interrupts of I2C1 held back: the slave never serves the read request.
    simcore::post([] { simcore::irq_set_enabled(37, false); });
    // The read cannot be answered while the interrupt is off, so the clock is held low until these
    // 5 ms have passed.
    board->ap().master().set_stretch_timeout_us(5000);
    const uint64_t start = simcore::now_us();
    auto r = xfer({{false, {0x00, 0x00}, 0}, {true, {}, 1}});
    EXPECT_EQ(r.status, ApI2cMaster::Status::Timeout);
    EXPECT_GE(r.end_us - start, 5000u);
    EXPECT_EQ(chip->bus_cpu.log()[chip->bus_cpu.log().size() - 2].kind,
              I2cLogEntry::Kind::Timeout);
    // Served again: the next transaction goes through.
    simcore::post([] { simcore::irq_set_enabled(37, true); });
    // The timed-out transfer must leave neither master nor slave stuck, which a second identical
    // read shows.
    auto ok = xfer({{false, {0x00, 0x00}, 0}, {true, {}, 1}});
    EXPECT_EQ(ok.status, ApI2cMaster::Status::Ok);
}

TEST_F(ApMasterTest, FullReceiveFifoStretchesUntilTheSlaveCatchesUp) {
    testing::boot_idle_core(*chip, &slave);
    simcore::post([] { simcore::irq_set_enabled(37, false); });
    // Two address bytes and 24 data bytes make 26, more than the 16 the receive FIFO holds, so the
    // transfer must stall part way.
    std::vector<uint8_t> data{0x02, 0x00};
    for (int i = 0; i < 24; i++) {
        data.push_back(static_cast<uint8_t>(i));
    }
    bool done = false;
    ApI2cMaster::Result result;
    // Started directly because run() would wait for the end, while this test has to look at the
    // stalled transfer.
    simcore::post([&] {
        board->ap().master().run(ApI2cMaster::transaction(0x69, {{false, data, 0}}), true,
                                 [&](const auto& r) { result = r, done = true; });
    });
    ASSERT_TRUE(testing::run_until([&] { return chip->i2c_1.rx_level() == 16; }));
    EXPECT_FALSE(done);
    simcore::post([] { simcore::irq_set_enabled(37, true); });
    ASSERT_TRUE(testing::run_until([&] { return done; }));
    EXPECT_EQ(result.status, ApI2cMaster::Status::Ok);
    // The last byte sits at 0x0217 with value 23; a byte lost during the stall would have shifted
    // it.
    EXPECT_EQ(slave.memory[0x0200 + 23], 23);
}

}  // namespace
}  // namespace sim
