/*
 * Runs whole command lines through tern_ap::run against a fake I2C device and checks exit status,
 * printed text and device memory. The cases expect 0 for success, 1 for a device error or a
 * timeout and 2 for a usage error.
 */
#include <tern_ap/cli.h>

#include <gtest/gtest.h>

#include <sstream>

#include "fake_i2c_dev.h"

namespace tern_ap {
namespace {

// The streams are emptied before each run, so a check sees the last command only. dev lives
// through the whole test, so a later command finds what an earlier one wrote.
class CliTest : public ::testing::Test {
protected:
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return tern_ap::run(args, out, err, nullptr, &dev);
    }
    testing::FakeI2cDev dev;
    std::ostringstream out, err;
};

TEST_F(CliTest, ReadPrintsEachRegister) {
    dev.memory[0x0080] = 1;
    EXPECT_EQ(run({"read", "0x0080", "2"}), 0);
    EXPECT_EQ(out.str(), "0x0080: 0x0001\n0x0082: 0x0000\n");
}

// The end address is included: 0x0300 to 0x0312 is ten registers, eight in the first row and two
// in the second.
TEST_F(CliTest, WriteThenDump) {
    EXPECT_EQ(run({"write", "0x0300", "0x00FF", "0x1234"}), 0);
    EXPECT_EQ(run({"dump", "0x0300", "0x0312"}), 0);
    EXPECT_EQ(out.str(),
              "0x0300: 00FF 1234 0000 0000 0000 0000 0000 0000\n"
              "0x0310: 0000 0000\n");
}

TEST_F(CliTest, ServiceReadsStatusThenTheInterruptRegister) {
    dev.memory[0x0000] = 0x01;
    dev.memory[0x0100] = 0x05;
    EXPECT_EQ(run({"service", "100"}), 0);
    EXPECT_EQ(out.str(), "0x0000: 0x0001\n0x0100: 0x0005\n");
    // The fake clears the status along with this register, which is why the wait below times out.
    EXPECT_EQ(dev.memory[0x0100], 0);  // read to clear
    EXPECT_EQ(run({"wait-int", "20"}), 1);
    EXPECT_EQ(out.str(), "timeout\n");
}

// Status 0x06 has bits 1 and 2 set. The option gives bit 1 a register to read; bit 2 has none and
// is only reported, and the exit status stays 0.
TEST_F(CliTest, ServiceWithAnotherInterruptRegister) {
    dev.memory[0x0000] = 0x06;
    dev.memory[0x0100] = 0x00;
    EXPECT_EQ(run({"--irq", "1=0x0120", "service", "0"}), 0);
    EXPECT_EQ(out.str(),
              "0x0000: 0x0006\n0x0120: 0x0000\n"
              "status bit 2: no interrupt register known (--irq)\n");
}

TEST_F(CliTest, RawTransaction) {
    dev.memory[0x0010] = 0xAB;
    EXPECT_EQ(run({"raw", "w0010", "r2"}), 0);
    EXPECT_EQ(out.str(), "ab00\n");
    // The first two bytes set the address, so only EE is stored.
    EXPECT_EQ(run({"raw", "w0010ee"}), 0);
    EXPECT_EQ(dev.memory[0x0010], 0xEE);
}

TEST_F(CliTest, BadArgumentsAreUsageErrorsAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"read"},
        {"read", "0x0001"},
        {"read", "0x10000"},
        {"read", "0x0000", "0"},
        {"write", "0x0000"},
        {"dump", "0x0010", "0x0000"},
        {"raw", "x00"},
        {"raw", "w0"},
        {"frobnicate"},
        {"--address", "0x80", "read", "0"},
        {"--irq", "1=0x0101", "service"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c), 2) << (c.empty() ? "" : c[0]);
    }
    // The fake records a transfer even when it then fails it, so an empty list shows that none was
    // tried.
    EXPECT_TRUE(dev.calls.empty());
}

TEST_F(CliTest, DeviceErrorsGiveStatusOne) {
    EXPECT_EQ(run({"--bus", "4", "read", "0"}), 1);
    EXPECT_NE(err.str().find("/dev/i2c-4"), std::string::npos);
    // The fake uses this value once and clears it; the last run fails because nothing answers at
    // 0x42.
    dev.fail_errno = ENXIO;
    EXPECT_EQ(run({"read", "0"}), 1);
    EXPECT_EQ(run({"--address", "0x42", "read", "0"}), 1);
}

TEST_F(CliTest, AnOddRegisterAddressIsRefusedWithTheReason) {
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {"read", "0x0101"}, {"write", "0x0081", "1"}, {"dump", "0x0001", "0x0010"},
             {"dump", "0x0000", "0x0011"}}) {
        EXPECT_EQ(run(c), 2) << c[0] << " " << c[1];
        EXPECT_NE(err.str().find("is odd; registers are 16 bits wide at even addresses"),
                  std::string::npos)
            << err.str();
    }
    run({"read", "0x0101"});
    EXPECT_NE(err.str().find("0x0101 is odd"), std::string::npos) << err.str();
    // Values are stored low byte first, so address 0x0101 holds the upper half of register 0x0100.
    EXPECT_NE(err.str().find("the high byte of 0x0100"), std::string::npos) << err.str();
    EXPECT_TRUE(dev.calls.empty());
}

}  // namespace
}  // namespace tern_ap
