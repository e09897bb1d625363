// The INA4230 driver against the INA4230 model: bring-up, the channels of the rail table with
// their range and calibration, readings, a missing chip that leaves nothing allocated.
#include <ina4230/ina4230.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/devices/i2c_trace.h>
#include <sim/devices/ina4230.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// Each test runs its body through run_ok or run_crash and builds a fresh fixture there, which
// starts the kernel services and the I2C bus before attaching one chip model at 0x40. The driver
// talks to that model over the simulated bus, and the tests compare the driver's results with the
// model's registers, the bus log and the free heap. Rails of all five chips are tried on this
// single model, whatever their own address.
struct Fixture {
    sim::Chip chip;
    sim::Ina4230Model model;
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_main();
        chip.bus_main.attach(0x40, &model);
    }
    // Runs before the members are destroyed, so the bus drops its pointer while the model still
    // exists.
    ~Fixture() { chip.bus_main.detach(0x40); }
};

TEST(Ina4230, InitConvertsContinuouslyOnAllChannels) {
    const auto run = run_ok([] {
        Fixture f;
        // Leaves only the traffic of ina4230_init in the log compared below.
        f.chip.bus_main.clear_log();
        Ina4230* d = ina4230_init(&molt_hal_i2c_handle_main, 0x40);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->config1, 0xF727);
        EXPECT_EQ(f.model.reg(0x20), 0xF727);
        // The order is fixed: the probe, a read and a write of register 0x20, then the read of
        // 0x21 that seeds `config2`.
        EXPECT_EQ(sim::i2c_transactions(f.chip.bus_main.log(), 0x40),
                  (std::vector<std::string>{"W 00", "W 20", "R F1 27", "W 20 F7 27", "W 21",
                                            "R 00 00"}));
        ina4230_free(d);
    });
    EXPECT_NE(plain(run.log).find("[I][Ina4230] INA4230 device ready at address 0x40\r\n"),
              std::string::npos);
}

TEST(Ina4230, RailTableChannelsTakeTheirRangeAndCalibration) {
    run_ok([] {
        Fixture f;
        Ina4230* d = ina4230_init(&molt_hal_i2c_handle_main, 0x40);
        struct Case {
            const Ina4230Rail& rail;
            Ina4230Gain range;
            uint16_t calibration;
        };
        // VCC3V3_CONTROL: 0.06 V -> 81.92 mV range; lsb 184 uA: 0.00512 / (184e-6 x 0.01) = 2782.
        // VDDA_1V2_S0: 0.015 V -> 20.48 mV range; lsb 10 uA: 10240 / 4 = 2560.
        // VDD_0V75_S3: 0.025 V -> 81.92 mV; lsb 16 uA (a float just above it): 6399.
        // VDDA0V85_DDR_PLL_S0: 0.015 V -> 20.48 mV; 10240 / 4 = 2560.
        const Case cases[] = {
            {ina4230_rails[0][1], Ina4230Gain81_92mV, 2782},
            {ina4230_rails[3][1], Ina4230Gain20_48mV, 2560},
            {ina4230_rails[0][0], Ina4230Gain81_92mV, 6399},
            {ina4230_rails[4][3], Ina4230Gain20_48mV, 2560},
        };
        // Counts along the cases, not the rail's own column in the table. The ranges alternate
        // wide, fine, wide, fine, so a channel that disturbed its neighbour's range bit would
        // leave a wrong pattern.
        uint8_t channel = 0;
        for (const Case& c : cases) {
            ina4230_set_config_channel(d, channel, c.rail.name, c.rail.shunt_om,
                                       c.rail.max_current_a);
            EXPECT_EQ(d->channel_config[channel].v_shunt_range, c.range) << c.rail.name;
            EXPECT_EQ(d->channel_config[channel].calibration, c.calibration) << c.rail.name;
            // Reads the calibration back from the model, which shows that the value reached the
            // chip and not just the instance.
            EXPECT_EQ(f.model.reg(static_cast<uint8_t>(channel * 8 + 5)), c.calibration);
            // Bit n of register 0x21 selects the fine range for channel n; after the four cases
            // bits 1 and 3 are set.
            EXPECT_EQ((f.model.reg(0x21) >> channel) & 1, c.range == Ina4230Gain20_48mV ? 1 : 0);
            EXPECT_STREQ(ina4230_get_channel_name(d, channel), c.rail.name);
            // The padding must survive the copy into the instance.
            EXPECT_EQ(std::strlen(ina4230_get_channel_name(d, channel)), 19u);
            channel++;
        }
        // Every rail of the table fits its chip.
        for (const auto& chip : ina4230_rails) {
            // There is no expectation here: a rail with too high a shunt voltage or an oversized
            // calibration would stop in molt_check. Configuring a channel again simply replaces
            // its earlier settings.
            for (unsigned n = 0; n < 4; n++) {
                ina4230_set_config_channel(d, static_cast<uint8_t>(n), chip[n].name,
                                           chip[n].shunt_om, chip[n].max_current_a);
            }
        }
        ina4230_free(d);
    });
}

TEST(Ina4230, ShuntVoltageAboveTheWideRangeIsFatal) {
    // The failed check ends the run inside the call, so the instance is not freed.
    run_crash(
        [] {
            Fixture f;
            Ina4230* d = ina4230_init(&molt_hal_i2c_handle_main, 0x40);
            ina4230_set_config_channel(d, 0, "too much", 0.02f, 5.0f);  // 0.1 V
        },
        "molt_check failed");
}

TEST(Ina4230, ReadingsAfterTheFirstConversionCycle) {
    run_ok([] {
        Fixture f;
        Ina4230* d = ina4230_init(&molt_hal_i2c_handle_main, 0x40);
        const Ina4230Rail& fine = ina4230_rails[3][1];   // VDDA_1V2_S0, 20.48 mV range
        const Ina4230Rail& coarse = ina4230_rails[0][1]; // VCC3V3_CONTROL, 81.92 mV range
        ina4230_set_config_channel(d, 0, fine.name, fine.shunt_om, fine.max_current_a);
        ina4230_set_config_channel(d, 1, coarse.name, coarse.shunt_om, coarse.max_current_a);
        // Shunt, volts and amps of the simulated load. The shunt must equal the rail's `shunt_om`,
        // or the current computed from the calibration would be off: 0.05 ohm x 0.2 A gives the 10
        // mV expected below.
        f.model.set_rail(0, {0.05, 1.2, 0.2});
        f.model.set_rail(1, {0.01, 3.3, 2.0});
        EXPECT_EQ(ina4230_get_bus_voltage_v(d, 0), 0.0f) << "no cycle has ended yet";
        // Read every 100 ms as a live display does; the first cycle ends after 563 ms.
        for (int n = 0; n < 7; n++) {
            // One cycle is 4 channels x 64 samples x (1100 + 1100) us = 563.2 ms, so seven waits
            // of 100 ms pass its end.
            molt_delay_ms(100);
            (void)ina4230_get_current_a(d, 0);
        }
        EXPECT_NEAR(ina4230_get_bus_voltage_v(d, 0), 1.2f, 0.002f);
        EXPECT_NEAR(ina4230_get_shunt_voltage_mv(d, 0), 10.0f, 0.001f);
        EXPECT_NEAR(ina4230_get_current_a(d, 0), 0.2f, 0.002f);
        // 1.2 V x 0.2 A. The tolerance is wider because errors in both factors add to the rounding
        // of the count.
        EXPECT_NEAR(ina4230_get_power_w(d, 0), 0.24f, 0.01f);
        EXPECT_NEAR(ina4230_get_bus_voltage_v(d, 1), 3.3f, 0.002f);
        EXPECT_NEAR(ina4230_get_shunt_voltage_mv(d, 1), 20.0f, 0.003f);
        EXPECT_NEAR(ina4230_get_current_a(d, 1), 2.0f, 0.01f);
        EXPECT_NEAR(ina4230_get_power_w(d, 1), 6.6f, 0.1f);
        // The chip stops answering, so the getter must give 0 and not the 2 A it returned just
        // before.
        f.chip.bus_main.set_fault(0x40, {sim::I2cFault::Kind::Absent, 0, 1});
        EXPECT_EQ(ina4230_get_current_a(d, 1), 0.0f);
        ina4230_free(d);
    });
}

TEST(Ina4230, MissingChipLeavesNothingAllocated) {
    const auto run = run_ok([] {
        Fixture f;
        f.chip.bus_main.set_fault(0x40, {sim::I2cFault::Kind::Absent});
        // Taken after the fixture is up, so its own allocations do not count.
        const size_t before = xPortGetFreeHeapSize();
        // A leak in a failed attempt would add up over the 50 rounds and show in the heap figure.
        for (int n = 0; n < 50; n++) {
            EXPECT_EQ(ina4230_init(&molt_hal_i2c_handle_main, 0x40), nullptr);
        }
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
        ina4230_free(nullptr);
        f.chip.bus_main.clear_fault(0x40);
        Ina4230* d = ina4230_init(&molt_hal_i2c_handle_main, 0x40);
        ASSERT_NE(d, nullptr);
        ina4230_free(d);
        // Also covers the good path: the instance and its four name strings must all have gone
        // back.
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
    });
    EXPECT_NE(plain(run.log).find("[E][Ina4230] INA4230 device not ready at address 0x40\r\n"),
              std::string::npos);
}

}  // namespace
