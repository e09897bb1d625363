// The INA219 driver against the INA219 model: calibration and configuration from the shunt and
// current, the triggered conversions and their waits, the conversions of the readings.
#include <ina219/ina219.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <kernel/simcore.h>
#include <sim/chip/chip.h>
#include <sim/devices/i2c_trace.h>
#include <sim/devices/ina219.h>

#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

constexpr uint8_t kAddress = 0x45;

// Brings up the threads, records, GPIO interrupts and main I2C bus the driver runs on, then puts
// the model on that bus. It is built inside the simulated run, not outside it.
struct Fixture {
    sim::Chip chip;
    sim::Ina219Model model;
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_main();
        chip.bus_main.attach(kAddress, &model);
    }
    // The bus was given a pointer to the model, and members are destroyed after this body, the
    // model before the chip. Detaching here keeps the bus from holding a dead pointer.
    ~Fixture() { chip.bus_main.detach(kAddress); }
    // Keeps only this device's transactions, each as a direction and its bytes in hex, such as "W
    // 05 91 74".
    std::vector<std::string> trace() { return sim::i2c_transactions(chip.bus_main.log(), kAddress); }
};

TEST(Ina219, CurrentLsbRule) {
    struct Case {
        float max_a;
        float lsb;
    };
    // The results are rounded up, not to nearest: 6 A / 32768 = 183.1 uA becomes 184, and 0.3 A
    // gives 9.15 uA, which becomes 10.
    for (const Case c : {Case{9.0f, 275e-6f}, Case{6.0f, 184e-6f}, Case{0.5f, 16e-6f},
                         Case{3.0f, 92e-6f}, Case{0.3f, 10e-6f}}) {
        EXPECT_NEAR(ina2xx_current_lsb(c.max_a), c.lsb, 1e-9f) << c.max_a;
    }
    EXPECT_EQ(ina219_calibration(275e-6f, 0.004f), 0x9174);
}

TEST(Ina219, InitWritesCalibrationThenConfiguration) {
    const auto run = run_ok([] {
        Fixture f;
        // Drops bus traffic from the setup, so the trace starts with init's own transactions.
        f.chip.bus_main.clear_log();
        Ina219* d = ina219_init(&molt_hal_i2c_handle_main, kAddress, 0.004f, 9.0f);
        ASSERT_NE(d, nullptr);
        // The first "W 00" is the readiness probe. Calibration follows, and the configuration,
        // still in power-down, comes last.
        EXPECT_EQ(f.trace(), (std::vector<std::string>{"W 00", "W 05 91 74", "W 00 01 D0"}));
        EXPECT_EQ(d->v_shunt_max, Ina219Gain40mV);
        EXPECT_NEAR(d->current_lsb, 275e-6f, 1e-9f);
        EXPECT_NEAR(d->power_lsb, 5.5e-3f, 1e-8f);
        EXPECT_EQ(d->bus_conv_time_us, 532u);
        EXPECT_EQ(d->shunt_conv_time_us, 2130u);
        EXPECT_EQ(f.model.reg(5), 0x9174);
        EXPECT_EQ(f.model.reg(0), 0x01D0);
    });
    EXPECT_NE(plain(run.log).find("[I][Ina219] INA219 device ready at address 0x45\r\n"),
              std::string::npos);
}

TEST(Ina219, GainFollowsTheShuntVoltageAtFullCurrent) {
    struct Case {
        float shunt, max_a;
        uint16_t config;
    };
    run_ok([] {
        Fixture f;
        // Full-current shunt voltages of 0.036, 0.05, 0.15 and 0.3 V, one for each range; only
        // bits 11-12 of the configuration differ.
        for (const Case c : {Case{0.004f, 9.0f, 0x01D0}, Case{0.01f, 5.0f, 0x09D0},
                             Case{0.1f, 1.5f, 0x11D0}, Case{0.1f, 3.0f, 0x19D0}}) {
            Ina219* d = ina219_init(&molt_hal_i2c_handle_main, kAddress, c.shunt, c.max_a);
            EXPECT_EQ(d->config.raw, c.config);
            EXPECT_EQ(f.model.reg(0), c.config);
            // Each pass makes a new instance on the same fixture, so the old one is freed here.
            molt_free(d);
        }
    });
}

TEST(Ina219, ShuntVoltageAboveTheLargestRangeIsFatal) {
    // Uses run instead of run_ok because the body is expected to halt: 0.1 Ohm x 3.3 A = 0.33 V,
    // just over the 0.32 V limit.
    const auto run = molt::testing::run(
        [] {
            Fixture f;
            ina219_init(&molt_hal_i2c_handle_main, kAddress, 0.1f, 3.3f);
        });
    EXPECT_TRUE(run.halted);
    // Shows that init did not return to the test body after the crash.
    EXPECT_FALSE(run.finished);
    EXPECT_NE(plain(run.log).find("Calculated shunt voltage 0.330000 V exceeds maximum for INA219!"),
              std::string::npos);
}

TEST(Ina219, ReadingsAreTriggeredAndConverted) {
    const auto run = run_ok([] {
        Fixture f;
        Ina219* d = ina219_init(&molt_hal_i2c_handle_main, kAddress, 0.004f, 9.0f);
        f.model.set_measured(11.944, 2.0);
        // Clears the init traffic, so the trace below holds just the one bus reading.
        f.chip.bus_main.clear_log();
        EXPECT_NEAR(ina219_get_bus_voltage_v(d), 11.944f, 1e-4f);
        // Trigger (bus only), then after the conversion the pointer and the read.
        EXPECT_EQ(f.trace(), (std::vector<std::string>{"W 00 01 D2", "W 02", "R 5D 52"}));
        // 2 A through 4 mOhm: 8 mV = 800 counts; current 800 x 37236 / 4096 = 7272 x 275 uA.
        EXPECT_NEAR(ina219_get_shunt_voltage_mv(d), 8.0f, 1e-4f);
        EXPECT_NEAR(ina219_get_current_a(d), 7272 * 275e-6f, 1e-5f);
        // Power: 7272 x 2986 / 5000 = 4342 x 5.5 mW.
        EXPECT_NEAR(ina219_get_power_w(d), 4342 * 5.5e-3f, 1e-4f);
        f.model.set_measured(5.0, -1.0);
        // -1 A gives -4 mV, or -400 counts; -400 x 37236 / 4096 = -3636 after cutting toward zero.
        // This checks that the raw value is read as signed.
        EXPECT_NEAR(ina219_get_current_a(d), -3636 * 275e-6f, 1e-5f);
        // 40 A saturates the 40 mV range and the current no longer fits: the bus reading comes
        // with the overflow bit, and is still returned, with a warning.
        f.model.set_measured(5.0, 40.0);
        (void)ina219_get_current_a(d);
        EXPECT_NEAR(ina219_get_bus_voltage_v(d), 5.0f, 1e-3f);
        // From here the device stops answering. The trigger write fails first, so measure gives up
        // before waiting or reading, and the getter returns 0.
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Absent, 0, 1});
        EXPECT_EQ(ina219_get_current_a(d), 0.0f);
    });
    EXPECT_NE(plain(run.log).find("[W][Ina219] Bus voltage overflow detected!\r\n"), std::string::npos);
    // Register 0x00 in the message shows that the failure came from the trigger, not from the
    // later pointer write or read.
    EXPECT_NE(plain(run.log).find("[E][Ina219] Failed to write reg 0x00\r\n"), std::string::npos);
}

// Drives the bus by hand instead of through the driver, so the reads can be placed before and
// after the conversion time.
TEST(Ina219Model, TriggeredResultsAppearOnlyAfterTheConversionTime) {
    run_ok([] {
        sim::Chip chip;
        sim::Ina219Model m;
        chip.bus_main.attach(kAddress, &m);
        m.set_measured(8.0, 0.0);
        auto write = [&](uint8_t reg, uint16_t v) {
            chip.bus_main.start();
            chip.bus_main.address(kAddress, false);
            chip.bus_main.write(reg);
            chip.bus_main.write(static_cast<uint8_t>(v >> 8));
            chip.bus_main.write(static_cast<uint8_t>(v));
            chip.bus_main.stop();
        };
        // Reads from wherever the pointer was left, so point must have run before it. The first
        // byte is acknowledged and the last is not, which is how a master ends a read.
        auto read = [&]() {
            uint8_t hi = 0, lo = 0;
            chip.bus_main.start();
            chip.bus_main.address(kAddress, true);
            chip.bus_main.read(&hi, true);
            chip.bus_main.read(&lo, false);
            chip.bus_main.stop();
            return static_cast<uint16_t>(hi << 8 | lo);
        };
        auto point = [&](uint8_t reg) {
            chip.bus_main.start();
            chip.bus_main.address(kAddress, false);
            chip.bus_main.write(reg);
            chip.bus_main.stop();
        };
        write(0, 0x01D0);  // power-down
        point(2);
        // The starting register content is taken as found; the checks below compare against it
        // instead of assuming a value.
        const uint16_t before = read();
        EXPECT_EQ(read(), before) << "the pointer stays across a stop";
        write(0, 0x01D2);  // bus triggered, 12-bit: 532 us
        point(2);
        // Triggering clears bit 1, the conversion-ready flag, while the old voltage stays in
        // place.
        EXPECT_EQ(read(), before & ~0x2) << "no result before the conversion time";
        // Longer than the 532 us conversion, so the result must be there afterwards.
        molt_delay_us(600);
        // 8 V in 4 mV steps is 2000, shifted above the three low bits, with the ready flag set
        // again.
        EXPECT_EQ(read(), (2000 << 3) | 0x2);
        // The model is declared after the chip and so destroyed first; it has to leave the bus
        // before that.
        chip.bus_main.detach(kAddress);
    });
}

}  // namespace
