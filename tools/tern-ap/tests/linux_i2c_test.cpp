/*
 * Checks the Linux transport and the register helpers on top of it, with a fake in place of the
 * system calls. The fake keeps the header of each message, so the tests can check how a request
 * was split up as well as what it did to memory.
 */
#include <gtest/gtest.h>

#include "fake_i2c_dev.h"

namespace tern_ap {
namespace {

class LinuxI2cTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = open_linux(1, 0x69, dev, error);
        ASSERT_NE(link, nullptr) << error;
    }
    // Declared before link, so it is destroyed after it: the transport's destructor still calls
    // close on this layer.
    testing::FakeI2cDev dev;
    std::unique_ptr<Transport> link;
    std::string error;
};

// A single recorded call with two messages shows that address and data were not sent as separate
// transfers.
TEST_F(LinuxI2cTest, ReadIsOneCombinedTransactionOfAddressThenData) {
    dev.memory[0x0080] = 0x01;
    dev.memory[0x0081] = 0x00;
    dev.memory[0x0082] = 0x34;
    dev.memory[0x0083] = 0x12;
    std::vector<uint16_t> v;
    ASSERT_TRUE(read_registers(*link, 0x69, 0x0080, 2, v, error)) << error;
    EXPECT_EQ(v, (std::vector<uint16_t>{0x0001, 0x1234}));
    ASSERT_EQ(dev.calls.size(), 1u);
    const auto& m = dev.calls[0];
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].flags, 0);
    EXPECT_EQ(m[0].len, 2);
    EXPECT_EQ(m[1].flags, I2C_M_RD);
    EXPECT_EQ(m[1].len, 4);
    EXPECT_EQ(dev.opened, (std::vector<std::string>{"/dev/i2c-1"}));
}

TEST_F(LinuxI2cTest, WriteSendsLowByteFirst) {
    ASSERT_TRUE(write_registers(*link, 0x69, 0x0350, {0x00C8, 0x0258}, error));
    ASSERT_EQ(dev.calls.size(), 1u);
    ASSERT_EQ(dev.calls[0].size(), 1u);
    // Two address bytes and two bytes for each of the two values.
    EXPECT_EQ(dev.calls[0][0].len, 6);
    EXPECT_EQ(dev.memory[0x0350], 0xC8);
    EXPECT_EQ(dev.memory[0x0351], 0x00);
    EXPECT_EQ(dev.memory[0x0352], 0x58);
    EXPECT_EQ(dev.memory[0x0353], 0x02);
}

TEST_F(LinuxI2cTest, FailuresAreReportedInTheirOwnWords) {
    struct Case {
        int err;
        const char* text;
    };
    for (const Case c : {Case{ENXIO, "no acknowledge from the device"},
                         Case{EREMOTEIO, "no acknowledge from the device"},
                         Case{ETIMEDOUT, "bus timeout"}, Case{EIO, "I2C_RDWR: "}}) {
        dev.fail_errno = c.err;
        std::vector<uint16_t> v;
        EXPECT_FALSE(read_registers(*link, 0x69, 0, 1, v, error));
        // Only the start of the text is compared, because the EIO case goes on with the system's
        // own wording.
        EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
    }
    // No error is injected here; the fake itself answers ENXIO for an address other than 0x69.
    std::vector<uint16_t> v;
    EXPECT_FALSE(read_registers(*link, 0x42, 0, 1, v, error));
}

TEST_F(LinuxI2cTest, MissingBusDeviceIsAnError) {
    auto other = open_linux(5, 0x69, dev, error);
    EXPECT_EQ(other, nullptr);
    EXPECT_NE(error.find("/dev/i2c-5"), std::string::npos);
}

TEST_F(LinuxI2cTest, InterruptIsSeenByPollingTheStatusRegister) {
    // The third sleep sets the status bit, so the first three reads find 0 and the fourth ends the
    // wait.
    dev.raise_after_sleeps = 3;
    EXPECT_EQ(link->wait_interrupt(1000, error), 1);
    EXPECT_EQ(dev.sleeps, 3);
    // Reset by hand, because the wait reads only the status register and the fake clears that when
    // 0x0100 is read.
    dev.memory[0x0000] = 0;
    dev.raise_after_sleeps = -1;
    dev.sleeps = 0;
    EXPECT_EQ(link->wait_interrupt(50, error), 0);
    EXPECT_EQ(dev.sleeps, 5);  // 10 ms apart, no clock involved
}

// LinuxTransport does not override raw_ops, so this checks the answer inherited from Transport.
TEST_F(LinuxI2cTest, ByteLevelOperationsNeedTheSimulator) {
    std::string reply;
    EXPECT_FALSE(link->raw_ops("S A69w P", reply, error));
    EXPECT_NE(error.find("--sim"), std::string::npos);
}

}  // namespace
}  // namespace tern_ap
