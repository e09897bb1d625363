// A read from the application processor that times out (the companion's interrupts held back
// longer than the processor waits) leaves nothing behind: the next reads answer their own
// registers, never bytes meant for the read that gave up.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "system_fixture.h"

namespace {

using sim::ApI2cMaster;

std::optional<ApI2cMaster::Result> run(system_test::Device& device, uint16_t reg, size_t n) {
    std::optional<ApI2cMaster::Result> result;
    const auto ops = ApI2cMaster::transaction(
        0x69, {ApI2cMaster::Segment{false, {uint8_t(reg >> 8), uint8_t(reg & 0xFF)}, 0},
               ApI2cMaster::Segment{true, {}, n}});
    simcore::post([&] {
        device.board().ap().master().run(ops, true,
                                         [&result](const ApI2cMaster::Result& r) { result = r; });
    });
    simcore::run_until_condition([&result] { return result.has_value(); }, 1'000'000, 100);
    return result;
}

std::vector<uint8_t> bytes_read(const ApI2cMaster::Result& r, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = r.ops.size() - 1 - n; i + 1 < r.ops.size(); i++) {
        out.push_back(r.ops[i].byte);
    }
    return out;
}

TEST(HostLink, ATimedOutReadLeavesNothingForTheNextOne) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    // The slave answers once every service of the register map has its record.
    ASSERT_TRUE(device.run_until_log("enabling I2C slave mode", 10'000'000)) << device.log();
    device.run_for(100'000);
    constexpr unsigned kI2c1Irq = 37;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The first byte of a read is answered; then the companion goes deaf (as during a long
        // flash operation) and the processor gives up on the second after 100 ms.
        std::optional<ApI2cMaster::Result> result;
        simcore::post([&] {
            device.board().ap().master().run(
                ApI2cMaster::transaction(0x69, {ApI2cMaster::Segment{false, {0x00, 0x80}, 0},
                                                ApI2cMaster::Segment{true, {}, 4}}),
                true, [&result](const ApI2cMaster::Result& r) { result = r; });
        });
        simcore::run_until_condition(
            [&] {
                // Deaf once the first byte has gone out.
                for (const auto& e : device.chip().bus_cpu.log()) {
                    if (e.kind == sim::I2cLogEntry::Kind::Read) {
                        simcore::irq_set_enabled(kI2c1Irq, false);
                        return true;
                    }
                }
                return false;
            },
            1'000'000, 1);
        device.chip().bus_cpu.clear_log();
        simcore::run_until_condition([&] { return result.has_value(); }, 1'000'000, 100);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, ApI2cMaster::Status::Timeout);
        simcore::irq_set_enabled(kI2c1Irq, true);  // the late handler runs now
        device.run_for(1'000);
        // The next reads get their own bytes.
        const auto a = run(device, 0x0080, 2);
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->status, ApI2cMaster::Status::Ok);
        EXPECT_EQ(bytes_read(*a, 2), (std::vector<uint8_t>{0x01, 0x00}));
        const auto b = run(device, 0x0000, 4);
        ASSERT_TRUE(b.has_value());
        ASSERT_EQ(b->status, ApI2cMaster::Status::Ok);
        EXPECT_EQ(bytes_read(*b, 4), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));
    }
}

}  // namespace
