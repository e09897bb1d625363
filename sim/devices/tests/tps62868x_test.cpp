/*
 * Drives the simulated Tps62868x over an I2C bus at address 0x47 and checks its registers and
 * output voltage. SetUp attaches the chip with its enable input still low, so a test must raise it
 * before the chip acknowledges its address. Registers go through the bus helpers; the enable input
 * and the output voltage are reached on the chip directly.
 */
#include <sim/devices/tps62868x.h>

#include <gtest/gtest.h>

#include <vector>

#include <kernel/simcore.h>

namespace sim {
namespace {

class Tps62868xTest : public ::testing::Test {
protected:
    void SetUp() override {
        simcore::init({});
        bus.attach(0x47, &chip);
    }
    // After the first NACK the remaining bytes are skipped, but the stop is sent either way, so
    // the next transaction starts on a free bus.
    bool write(std::vector<uint8_t> bytes) {
        bool ok = bus.start() == I2cResult::Ack && bus.address(0x47, false) == I2cResult::Ack;
        for (uint8_t b : bytes) {
            ok = ok && bus.write(b) == I2cResult::Ack;
        }
        bus.stop();
        return ok;
    }
    // Returns an int so that -1, given when the first address byte is not acknowledged, stays
    // apart from the values 0 to 255.
    int read(uint8_t reg) {
        uint8_t b = 0;
        bus.start();
        const bool ok = bus.address(0x47, false) == I2cResult::Ack;
        bus.write(reg);
        bus.start();
        bus.address(0x47, true);
        bus.read(&b, false);
        bus.stop();
        return ok ? b : -1;
    }
    I2cBus bus{"test"};
    Tps62868x chip;
};

TEST_F(Tps62868xTest, SilentWhileEnableIsLow) {
    EXPECT_FALSE(write({0x01, 0xFA}));
    EXPECT_EQ(read(0x03), -1);
    EXPECT_EQ(chip.output_volts(), 0.0);
    chip.set_enable(true);
    EXPECT_EQ(read(0x03), 0x28);
    EXPECT_EQ(read(0x01), 0x46);
    EXPECT_DOUBLE_EQ(chip.output_volts(), 1.5);
}

TEST_F(Tps62868xTest, OutputFollowsVout1) {
    chip.set_enable(true);
    struct Case {
        uint8_t code;
        double volts;
    };
    // One code step is 10 mV above 0.8 V: 250 gives 0.8 + 2.5 = 3.3, and the default 0x46 (70)
    // gives 1.5.
    for (const Case c : {Case{0, 0.8}, Case{250, 3.3}, Case{255, 3.35}}) {
        ASSERT_TRUE(write({0x01, c.code}));
        EXPECT_NEAR(chip.output_volts(), c.volts, 1e-9) << int(c.code);
    }
    ASSERT_TRUE(write({0x02, 0x10}));  // VOUT2 is not selected on this board
    EXPECT_NEAR(chip.output_volts(), 3.35, 1e-9);
}

TEST_F(Tps62868xTest, ControlFieldsAndSoftwareEnable) {
    chip.set_enable(true);
    ASSERT_TRUE(write({0x01, 250}));
    ASSERT_TRUE(write({0x03, 0x38}));  // forced PWM added
    EXPECT_EQ(read(0x03), 0x38);
    ASSERT_TRUE(write({0x03, 0x18}));  // SOFT_EN_DEVICE off
    EXPECT_EQ(chip.output_volts(), 0.0);
    ASSERT_TRUE(write({0x03, 0x80}));  // RESET
    EXPECT_EQ(read(0x03), 0x28);
    EXPECT_EQ(read(0x01), 0x46);
}

TEST_F(Tps62868xTest, PointerAutoIncrementsAndStatusIsReadOnly) {
    chip.set_enable(true);
    ASSERT_TRUE(write({0x01, 0x64, 0x65}));
    EXPECT_EQ(read(0x01), 0x64);
    EXPECT_EQ(read(0x02), 0x65);
    ASSERT_TRUE(write({0x05, 0xFF}));
    EXPECT_EQ(read(0x05), 0x00);
}

TEST_F(Tps62868xTest, EnableLowResetsTheRegisters) {
    chip.set_enable(true);
    ASSERT_TRUE(write({0x01, 250}));
    // One low pulse is enough to lose the 250 written above.
    chip.set_enable(false);
    chip.set_enable(true);
    EXPECT_EQ(read(0x01), 0x46);
}

}  // namespace
}  // namespace sim
