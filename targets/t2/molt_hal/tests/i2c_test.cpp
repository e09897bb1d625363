// The I2C buses through their handles, against a toy register device on the simulated buses.
#include <sim/chip/testing/register_device.h>
#include <molt_hal/i2c.h>
#include <molt_hal/power.h>

#include <string>
#include <vector>

#include "hal_fixture.h"

namespace {

using Kind = sim::I2cLogEntry::Kind;
// The misuse cases at the end spell this address as a literal 0x48, so changing it here does not
// move them.
constexpr uint8_t kToyAddress = 0x48;
constexpr uint32_t kTimeoutUs = 1000000;

using ToyRegisters = sim::testing::RegisterDevice;

// One row of the suite: the handle the firmware code passes to the HAL, paired with the simulated
// bus that the same traffic must show up on.
struct Bus {
    const char* name;
    const MoltHalI2cBusHandle* handle;
    // A function rather than a pointer, because each test builds its own chip in SetUp, so no bus
    // exists yet when the table is filled.
    sim::I2cBus* (*bus)(sim::Chip&);
    int write_result;  // success value of a two-byte write: count on I2C0, 0 on the PIO bus
};

// The 3 counts the register number and the two data bytes of the test's write {3, 0xAB, 0xCD}. A 0
// here also tells the first test to expect 0 from a successful register read.
const Bus kBuses[] = {
    {"Control", &molt_hal_i2c_handle_control, [](sim::Chip& c) { return &c.bus_control; }, 3},
    {"Main", &molt_hal_i2c_handle_main, [](sim::Chip& c) { return &c.bus_main; }, 0},
};

// Sets up all three buses, because the misuse cases also acquire the CPU bus. It is called inside
// the body given to run_ok or run_crash, so it runs as firmware on the simulated core.
void init_buses() {
    molt_hal_i2c_init_control();
    molt_hal_i2c_init_main();
    molt_hal_i2c_init_cpu();
}

class I2cBusTest : public HalFixture, public ::testing::WithParamInterface<Bus> {
protected:
    void SetUp() override {
        // The base creates the chip that the next line dereferences, so it has to run first.
        HalFixture::SetUp();
        bus = GetParam().bus(*chip);
        bus->attach(kToyAddress, &toy);
    }
    ToyRegisters toy;
    sim::I2cBus* bus = nullptr;
};

// Takes the log by value, so the bus keeps its own times. With the times zeroed, a comparison
// against entries built by entry() does not depend on how long the transfer took.
std::vector<sim::I2cLogEntry> without_times(std::vector<sim::I2cLogEntry> log) {
    for (auto& e : log) {
        e.time_us = 0;
    }
    return log;
}

// Builds an expected log entry. Start, RepeatedStart and Stop are built with the defaults, so the
// log must hold zero data, false flags and address 0 for them or the comparison fails.
sim::I2cLogEntry entry(Kind kind, uint8_t data = 0, bool ack = false, bool read = false,
                       uint8_t address = 0) {
    sim::I2cLogEntry e;
    e.kind = kind;
    e.data = data;
    e.ack = ack;
    e.read = read;
    e.address = address;
    return e;
}

TEST_P(I2cBusTest, ToyDeviceAnswersThroughTheHalAsTheBusLogShows) {
    const Bus param = GetParam();
    // -100 matches no expected result. Starting from 0 would hide a call that never happened on
    // the Main bus, where 0 means success.
    int write_result = -100;
    int read_result = -100;
    uint8_t got[2] = {};
    // Captures by reference hold because run_ok returns after the task has finished, the core has
    // halted or the time limit has passed. The results are checked outside the body, once the
    // simulation has stopped.
    run_ok([&] {
        init_buses();
        molt_hal_i2c_acquire(param.handle);
        // The first byte selects the register and the rest go to consecutive registers: 0xAB lands
        // in register 3 and 0xCD in register 4.
        const uint8_t write[] = {3, 0xAB, 0xCD};
        write_result = molt_hal_i2c_master_tx_blocking(param.handle, kToyAddress, write,
                                                       sizeof(write), kTimeoutUs);
        const uint8_t reg = 3;
        read_result = molt_hal_i2c_master_trx_blocking(param.handle, kToyAddress, &reg, 1, got,
                                                       sizeof(got), kTimeoutUs);
        molt_hal_i2c_release(param.handle);
    });
    EXPECT_EQ(write_result, param.write_result);
    // On the bus that returns counts, the result covers the two bytes read and leaves out the
    // register number sent before them.
    EXPECT_EQ(read_result, param.write_result == 0 ? 0 : 2);
    EXPECT_EQ(got[0], 0xAB);
    EXPECT_EQ(got[1], 0xCD);
    EXPECT_EQ(toy.regs[3], 0xAB);
    EXPECT_EQ(toy.regs[4], 0xCD);
    // Two transfers. The second writes the register number and goes on with a repeated start and
    // the address in read direction, with no stop between. The master acknowledges 0xAB but not
    // 0xCD, which tells the device that the read is over.
    const std::vector<sim::I2cLogEntry> expected = {
        entry(Kind::Start),
        entry(Kind::Address, 0, true, false, kToyAddress),
        entry(Kind::Write, 3, true, false, kToyAddress),
        entry(Kind::Write, 0xAB, true, false, kToyAddress),
        entry(Kind::Write, 0xCD, true, false, kToyAddress),
        entry(Kind::Stop),
        entry(Kind::Start),
        entry(Kind::Address, 0, true, false, kToyAddress),
        entry(Kind::Write, 3, true, false, kToyAddress),
        entry(Kind::RepeatedStart),
        entry(Kind::Address, 0, true, true, kToyAddress),
        entry(Kind::Read, 0xAB, true, true, kToyAddress),
        entry(Kind::Read, 0xCD, false, true, kToyAddress),
        entry(Kind::Stop),
    };
    const auto log = without_times(bus->log());
    // An assertion that ends the test, because the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i], expected[i]) << i << ": " << sim::to_string(log[i]);
    }
}

TEST_P(I2cBusTest, RegisterReadWhoseAddressWriteFailsDoesNoRead) {
    const Bus param = GetParam();
    // The fault makes the toy's address go unanswered although the toy is still attached, so the
    // transfer fails in its first half, before the register number is sent.
    bus->set_fault(kToyAddress, {sim::I2cFault::Kind::Absent});
    int result = 0;
    // A pattern the toy is not asked to store, so a buffer that was written in spite of the
    // failure shows up.
    uint8_t got[2] = {0x55, 0x55};
    run_ok([&] {
        init_buses();
        molt_hal_i2c_acquire(param.handle);
        const uint8_t reg = 3;
        result = molt_hal_i2c_master_trx_blocking(param.handle, kToyAddress, &reg, 1, got,
                                                  sizeof(got), kTimeoutUs);
        molt_hal_i2c_release(param.handle);
    });
    // Failure is negative on both buses, which keeps it apart from a byte count and from the 0
    // that means success on Main.
    EXPECT_LT(result, 0);
    EXPECT_EQ(got[0], 0x55);
    for (const auto& e : bus->log()) {
        EXPECT_NE(e.kind, Kind::Read) << sim::to_string(e);
        EXPECT_FALSE(e.kind == Kind::Address && e.read) << sim::to_string(e);
    }
}

TEST_P(I2cBusTest, DeviceReadyProbesAndReservedAddressesAreRefusedAtOnce) {
    const Bus param = GetParam();
    // The results start at the opposite of what is expected, so a probe that never ran fails the
    // test.
    bool reserved_unacquired[4] = {true, true, true, true};
    bool present = false;
    bool absent = true;
    run_ok([&] {
        init_buses();
        // The first and last address of each of the two reserved 7-bit blocks, 0x00 to 0x07 and
        // 0x78 to 0x7F, so a range check that is off by one at these edges shows.
        const uint8_t reserved[] = {0x00, 0x07, 0x78, 0x7F};
        for (int i = 0; i < 4; i++) {
            // No handle check happens for these: the bus is not even acquired.
            reserved_unacquired[i] = molt_hal_i2c_device_ready(param.handle, reserved[i], kTimeoutUs);
        }
        molt_hal_i2c_acquire(param.handle);
        present = molt_hal_i2c_device_ready(param.handle, kToyAddress, kTimeoutUs);
        absent = molt_hal_i2c_device_ready(param.handle, 0x50, kTimeoutUs);
        molt_hal_i2c_release(param.handle);
    });
    for (bool r : reserved_unacquired) {
        EXPECT_FALSE(r);
    }
    EXPECT_TRUE(present);
    EXPECT_FALSE(absent);
    // Only the two probes reached the wire; the last thing on it is the stop of the last one.
    size_t addresses = 0;
    // One address phase each for 0x48 and 0x50. Had the four reserved addresses been sent too, the
    // count would be 6.
    for (const auto& e : bus->log()) {
        addresses += e.kind == Kind::Address;
    }
    EXPECT_EQ(addresses, 2u);
    ASSERT_FALSE(bus->log().empty());
    EXPECT_EQ(bus->log().back().kind, Kind::Stop);
}

INSTANTIATE_TEST_SUITE_P(Buses, I2cBusTest, ::testing::ValuesIn(kBuses),
                         [](const auto& info) { return std::string(info.param.name); });

struct I2cTest : HalFixture {};

TEST_F(I2cTest, HoldingABusForbidsDeepSleep) {
    run_ok([] {
        init_buses();
        // Also shows that setting up the buses leaves none of them held.
        EXPECT_TRUE(molt_hal_power_sleep_available());
        molt_hal_i2c_acquire(&molt_hal_i2c_handle_control);
        EXPECT_FALSE(molt_hal_power_sleep_available());
        molt_hal_i2c_release(&molt_hal_i2c_handle_control);
        EXPECT_TRUE(molt_hal_power_sleep_available());
        EXPECT_STREQ(molt_hal_i2c_bus_name(&molt_hal_i2c_handle_main), "PIO I2C");
        EXPECT_STREQ(molt_hal_i2c_bus_name(&molt_hal_i2c_handle_control), "I2C0");
        EXPECT_STREQ(molt_hal_i2c_bus_name(&molt_hal_i2c_handle_cpu), "I2C1");
    });
}

// The body is a plain function pointer, so the case lambdas cannot capture anything and build what
// they need themselves.
struct Misuse {
    const char* name;
    void (*body)();
};

void ignore_slave_event(const MoltHalI2cBusHandle*, MoltHalI2cBusSlaveEvent, void*) {}

class I2cMisuseTest : public HalFixture, public ::testing::WithParamInterface<Misuse> {};

TEST_P(I2cMisuseTest, FailsItsCheck) {
    // Every failed check gives the same message, so a case should make valid calls up to the one
    // it is about. GetParam() is static, which lets this lambda do without a capture.
    run_crash(
        [] {
            init_buses();
            GetParam().body();
        },
        kCheckFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I2cMisuseTest,
    ::testing::Values(
        // Crashes on the owner check instead of waiting for ever on its own mutex.
        Misuse{"SecondAcquireBySameThread",
               [] {
                   molt_hal_i2c_acquire(&molt_hal_i2c_handle_control);
                   molt_hal_i2c_acquire(&molt_hal_i2c_handle_control);
               }},
        Misuse{"TransferWithoutAcquire",
               [] {
                   uint8_t b = 0;
                   (void)molt_hal_i2c_master_tx_blocking(&molt_hal_i2c_handle_main, 0x48, &b, 1,
                                                         kTimeoutUs);
               }},
        Misuse{"ReleaseWithoutAcquire",
               [] { molt_hal_i2c_release(&molt_hal_i2c_handle_control); }},
        Misuse{"MasterTransferOnTheSlaveBus",
               [] {
                   // The bus is acquired first so that the crash comes from its role as a slave
                   // and not from a missing owner. The next case does the same on a master bus.
                   molt_hal_i2c_acquire(&molt_hal_i2c_handle_cpu);
                   uint8_t b = 0;
                   (void)molt_hal_i2c_master_rx_blocking(&molt_hal_i2c_handle_cpu, 0x48, &b, 1,
                                                         kTimeoutUs);
               }},
        Misuse{"SlaveCallbackOnAMasterBus",
               [] {
                   molt_hal_i2c_acquire(&molt_hal_i2c_handle_control);
                   molt_hal_i2c_slave_set_callback(&molt_hal_i2c_handle_control,
                                                   &ignore_slave_event, nullptr);
               }},
        Misuse{"SecondSlaveCallback",
               [] {
                   molt_hal_i2c_acquire(&molt_hal_i2c_handle_cpu);
                   molt_hal_i2c_slave_set_callback(&molt_hal_i2c_handle_cpu, &ignore_slave_event,
                                                   nullptr);
                   // Repeats the same function and context, so a second registration is refused
                   // even when it would change nothing.
                   molt_hal_i2c_slave_set_callback(&molt_hal_i2c_handle_cpu, &ignore_slave_event,
                                                   nullptr);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
