#include <sim/devices/pcal6416.h>

#include <gtest/gtest.h>

#include <vector>

#include <kernel/simcore.h>

namespace sim {
namespace {

class Pcal6416Test : public ::testing::Test {
protected:
    void SetUp() override {
        simcore::init({});
        bus.attach(0x20, &chip);
        chip.set_interrupt_listener([this](bool a) { edges.push_back(a); });
    }
    // [reg, bytes...] in one write transaction; false on any NACK.
    bool write(std::vector<uint8_t> bytes) {
        bool ok = bus.start() == I2cResult::Ack && bus.address(0x20, false) == I2cResult::Ack;
        for (uint8_t b : bytes) {
            ok = ok && bus.write(b) == I2cResult::Ack;
        }
        bus.stop();
        return ok;
    }
    // Register pointer, repeated start, `n` bytes read.
    std::vector<uint8_t> read(uint8_t reg, size_t n) {
        std::vector<uint8_t> out(n);
        bus.start();
        bus.address(0x20, false);
        bus.write(reg);
        bus.start();
        bus.address(0x20, true);
        for (size_t i = 0; i < n; i++) {
            bus.read(&out[i], i + 1 < n);
        }
        bus.stop();
        return out;
    }
    uint16_t read16(uint8_t reg) {
        auto b = read(reg, 2);
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    I2cBus bus{"test"};
    Pcal6416 chip;
    std::vector<bool> edges;
};

TEST_F(Pcal6416Test, PowerOnDefaultsOfEveryRegister) {
    struct Case {
        uint8_t reg, value;
    };
    const Case cases[] = {{0x02, 0xFF}, {0x03, 0xFF}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0xFF},
                          {0x07, 0xFF}, {0x40, 0xFF}, {0x41, 0xFF}, {0x42, 0xFF}, {0x43, 0xFF},
                          {0x44, 0x00}, {0x45, 0x00}, {0x46, 0x00}, {0x47, 0x00}, {0x48, 0xFF},
                          {0x49, 0xFF}, {0x4A, 0xFF}, {0x4B, 0xFF}, {0x4C, 0x00}, {0x4D, 0x00},
                          {0x4F, 0x00}};
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.reg, 1)[0], c.value) << "register 0x" << std::hex << int(c.reg);
    }
    // Every pin an input, pulled up by the board.
    EXPECT_EQ(read16(0x00), 0xFFFF);
    EXPECT_FALSE(chip.interrupt_asserted());
}

TEST_F(Pcal6416Test, PointerTogglesWithinItsPair) {
    ASSERT_TRUE(write({0x02, 0x11, 0x22, 0x33}));  // 0x02, 0x03, then 0x02 again
    EXPECT_EQ(chip.reg(0x02), 0x33);
    EXPECT_EQ(chip.reg(0x03), 0x22);
    ASSERT_TRUE(write({0x4B, 0x5A, 0xA5}));  // 0x4B, then 0x4A
    EXPECT_EQ(chip.reg(0x4B), 0x5A);
    EXPECT_EQ(chip.reg(0x4A), 0xA5);
    EXPECT_EQ(read(0x03, 3), (std::vector<uint8_t>{0x22, 0x33, 0x22}));
    EXPECT_EQ(chip.reg(0x04), 0x00);  // nothing spilled into the next pair
}

TEST_F(Pcal6416Test, UnknownCommandByteIsNotAcknowledged) {
    EXPECT_FALSE(write({0x08, 0x00}));
    EXPECT_FALSE(write({0x4E, 0x00}));
    EXPECT_FALSE(write({0x50}));
    EXPECT_TRUE(write({0x4F, 0x01}));
    EXPECT_EQ(chip.reg(0x4F), 0x01);
}

TEST_F(Pcal6416Test, OutputsReadBackOnTheInputPort) {
    ASSERT_TRUE(write({0x02, 0x00, 0xA5}));
    ASSERT_TRUE(write({0x06, 0xFF, 0x00}));  // port 1 outputs
    EXPECT_EQ(read16(0x00), 0xA5FF);
    EXPECT_EQ(chip.output_pins(), 0xFF00);
    // Polarity inversion changes inputs only.
    ASSERT_TRUE(write({0x04, 0x0F, 0xFF}));
    EXPECT_EQ(read16(0x00), 0xA5F0);
    // A driven output wins over the world.
    chip.set_pin(8, Pcal6416::PinDrive::Low);
    EXPECT_TRUE(chip.level(8));
}

TEST_F(Pcal6416Test, OpenDrainPortReleasesItsHighOutputs) {
    chip.set_board_pull(9, Pcal6416::BoardPull::Down);
    ASSERT_TRUE(write({0x02, 0x00, 0x03}));
    ASSERT_TRUE(write({0x06, 0xFF, 0x00}));
    ASSERT_TRUE(write({0x4F, 0x02}));
    EXPECT_TRUE(chip.level(8));   // released, board pull-up
    EXPECT_FALSE(chip.level(9));  // released, board pull-down
    ASSERT_TRUE(write({0x02, 0x00, 0x00}));
    EXPECT_FALSE(chip.level(8));
}

TEST_F(Pcal6416Test, PullsApplyToUndrivenInputs) {
    chip.set_board_pull(3, Pcal6416::BoardPull::None);
    ASSERT_TRUE(write({0x46, 0x08, 0x00}));  // pull enabled on pin 3
    ASSERT_TRUE(write({0x48, 0x00, 0xFF}));  // as a pull-down
    EXPECT_FALSE(chip.level(3));
    chip.set_pin(3, Pcal6416::PinDrive::High);
    EXPECT_TRUE(chip.level(3));
}

TEST_F(Pcal6416Test, InterruptOnChangeClearedByReadingThePort) {
    ASSERT_TRUE(write({0x4A, 0x00, 0xFF}));  // port 0 interrupts on
    chip.set_pin(2, Pcal6416::PinDrive::Low);
    EXPECT_TRUE(chip.interrupt_asserted());
    EXPECT_EQ(chip.reg(0x4C), 0x04);
    EXPECT_EQ(read(0x01, 1)[0], 0xFF);  // reading the other port leaves it
    EXPECT_TRUE(chip.interrupt_asserted());
    EXPECT_EQ(read(0x00, 1)[0], 0xFB);
    EXPECT_FALSE(chip.interrupt_asserted());
    EXPECT_EQ(chip.reg(0x4C), 0x00);
    // Releasing is a change too.
    chip.set_pin(2, Pcal6416::PinDrive::Release);
    EXPECT_TRUE(chip.interrupt_asserted());
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true}));
}

TEST_F(Pcal6416Test, MaskedAndOutputPinsDoNotInterrupt) {
    ASSERT_TRUE(write({0x4A, 0xFE, 0x00}));  // only pin 0 of port 0, all of port 1
    ASSERT_TRUE(write({0x06, 0xFF, 0x00}));  // port 1 outputs
    chip.set_pin(1, Pcal6416::PinDrive::Low);
    ASSERT_TRUE(write({0x02, 0xFF, 0x00}));  // outputs change level
    EXPECT_FALSE(chip.interrupt_asserted());
    chip.set_pin(0, Pcal6416::PinDrive::Low);
    EXPECT_TRUE(chip.interrupt_asserted());
}

TEST_F(Pcal6416Test, UnlatchedInputThatReturnsDropsTheInterrupt) {
    ASSERT_TRUE(write({0x4A, 0x00, 0x00}));
    chip.set_pin(5, Pcal6416::PinDrive::Low);
    EXPECT_TRUE(chip.interrupt_asserted());
    chip.set_pin(5, Pcal6416::PinDrive::Release);
    EXPECT_FALSE(chip.interrupt_asserted());
    EXPECT_EQ(read16(0x00), 0xFFFF);
}

TEST_F(Pcal6416Test, LatchedInputHoldsTheLevelUntilRead) {
    ASSERT_TRUE(write({0x4A, 0x00, 0x00}));
    ASSERT_TRUE(write({0x44, 0x20, 0x00}));  // latch pin 5
    chip.set_pin(5, Pcal6416::PinDrive::Low);
    chip.set_pin(5, Pcal6416::PinDrive::Release);  // a short press, gone before the read
    EXPECT_TRUE(chip.interrupt_asserted());
    EXPECT_EQ(read(0x00, 1)[0], 0xDF);  // the press is still seen
    // What was read (low) differs from the pin now (high): raised again at once, after the read
    // let the line go, so the watcher of INT sees a new falling edge.
    EXPECT_TRUE(chip.interrupt_asserted());
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(read(0x00, 1)[0], 0xFF);
    EXPECT_FALSE(chip.interrupt_asserted());
}

TEST_F(Pcal6416Test, TwoByteReadOfBothPortsClearsBoth) {
    ASSERT_TRUE(write({0x4A, 0x00, 0x00}));
    ASSERT_TRUE(write({0x44, 0xFF, 0xFF}));
    chip.set_pin(0, Pcal6416::PinDrive::Low);
    chip.set_pin(12, Pcal6416::PinDrive::Low);
    EXPECT_EQ(chip.reg(0x4C), 0x01);
    EXPECT_EQ(chip.reg(0x4D), 0x10);
    EXPECT_EQ(read16(0x00), 0xEFFE);
    EXPECT_FALSE(chip.interrupt_asserted());
    // Still held: no new interrupt.
    EXPECT_EQ(read16(0x00), 0xEFFE);
    EXPECT_FALSE(chip.interrupt_asserted());
}

TEST_F(Pcal6416Test, ResetPinRestoresDefaultsAndSilencesTheChip) {
    ASSERT_TRUE(write({0x02, 0x00, 0x08}));
    ASSERT_TRUE(write({0x06, 0xFF, 0x00}));
    ASSERT_TRUE(write({0x4A, 0x00, 0x00}));
    chip.set_pin(1, Pcal6416::PinDrive::Low);
    ASSERT_TRUE(chip.interrupt_asserted());
    chip.set_reset(true);
    EXPECT_FALSE(chip.interrupt_asserted());
    EXPECT_EQ(bus.start(), I2cResult::Ack);
    EXPECT_EQ(bus.address(0x20, false), I2cResult::Nack);
    bus.stop();
    chip.set_reset(false);
    EXPECT_EQ(chip.reg(0x02), 0xFF);
    EXPECT_EQ(chip.reg(0x06), 0xFF);
    EXPECT_EQ(chip.reg(0x4A), 0xFF);
    EXPECT_EQ(read16(0x00), 0xFFFD);  // the world still holds pin 1
}

TEST_F(Pcal6416Test, StateSurvivesSerializeAndRestore) {
    ASSERT_TRUE(write({0x02, 0x00, 0x19}));
    ASSERT_TRUE(write({0x06, 0xFF, 0x00}));
    ASSERT_TRUE(write({0x4A, 0x00, 0xFF}));
    ASSERT_TRUE(write({0x44, 0xFF, 0x00}));
    chip.set_pin(4, Pcal6416::PinDrive::Low);
    const std::string saved = chip.serialize();
    Pcal6416 other;
    other.set_pin(4, Pcal6416::PinDrive::Low);
    ASSERT_TRUE(other.deserialize(saved));
    EXPECT_EQ(other.state(), chip.state());
    EXPECT_EQ(other.levels(), chip.levels());
    EXPECT_TRUE(other.interrupt_asserted());
    EXPECT_FALSE(other.deserialize("garbage"));
}

}  // namespace
}  // namespace sim
