// The application processor's view of a booted device: registers over I2C at 0x69 (16-bit
// big-endian address, 16-bit little-endian value), as the board's processor model reads them.
#include <gtest/gtest.h>

#include <optional>

#include "system_fixture.h"

namespace {

constexpr uint8_t kAddress = 0x69;

// Writes the register address, then reads two bytes after a repeated start.
std::optional<uint16_t> read_register(system_test::Device& device, uint16_t reg) {
    using sim::ApI2cMaster;
    std::optional<ApI2cMaster::Result> result;
    const auto ops = ApI2cMaster::transaction(
        kAddress, {ApI2cMaster::Segment{false, {uint8_t(reg >> 8), uint8_t(reg & 0xFF)}, 0},
                   ApI2cMaster::Segment{true, {}, 2}});
    device.board().ap().master().run(ops, true,
                                     [&result](const ApI2cMaster::Result& r) { result = r; });
    simcore::run_until_condition([&result] { return result.has_value(); }, 1'000'000, 100);
    if (!result || result->status != ApI2cMaster::Status::Ok) {
        return std::nullopt;
    }
    // The two read bytes are the last two op results.
    const auto& ops_done = result->ops;
    const uint8_t lo = ops_done[ops_done.size() - 3].byte;
    const uint8_t hi = ops_done[ops_done.size() - 2].byte;
    return static_cast<uint16_t>(lo | (hi << 8));
}

}  // namespace

TEST(HostLink, ABootedDeviceAnswersItsRegisters) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    // The slave answers once every service of the register map has its record.
    ASSERT_TRUE(device.run_until_log("enabling I2C slave mode", 10'000'000)) << device.log();
    device.run_for(100'000);
    EXPECT_EQ(read_register(device, 0x0000), 0u);  // status: no interrupt pending
    EXPECT_EQ(read_register(device, 0x0080), 1u);  // constant 1
    EXPECT_EQ(read_register(device, 0x0200), 0u);  // no key held
    EXPECT_FALSE(device.board().ap().interrupt_asserted());
}
