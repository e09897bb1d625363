// The charger driver against the BQ2579x model on the main bus: part detection, the base
// configuration's transactions, conversions, setters, failures and two threads using the chip.
#include <bq2579x/bq2579x.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/devices/bq2579x.h>
#include <sim/devices/i2c_trace.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// The address the fixture attaches the model at and passes to init(). The log checks spell it out
// as 0x6B, so changing it here means changing those texts too.
constexpr uint8_t kAddress = 0x6B;

// One simulated chip with the charger model on its main bus. Thread, record, GPIO and I2C set-up
// run in the constructor, but the driver is not started: a test calls init() itself, after it has
// cleared the log or planted a fault. The bus keeps a pointer to the model, and members are
// destroyed in reverse order, model first, so the destructor detaches it while both still exist.
struct Fixture {
    sim::Chip chip;
    sim::Bq2579xModel model;
    explicit Fixture() : Fixture(sim::Bq2579xModel::Config{}) {}
    explicit Fixture(sim::Bq2579xModel::Config config) : model(config) {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_main();
        chip.bus_main.attach(kAddress, &model);
    }
    ~Fixture() { chip.bus_main.detach(kAddress); }
    Bq2579x* init() { return bq2579x_init(&molt_hal_i2c_handle_main, kAddress, nullptr); }
    // Stores a word as the charger lays it out, high byte at the lower address: set16(0x31,
    // 0xFF38) puts 0xFF in 0x31 and 0x38 in 0x32. It goes straight into the model, so it adds
    // nothing to the bus trace.
    void set16(uint8_t reg, uint16_t value) {
        model.set_reg(reg, static_cast<uint8_t>(value >> 8));
        model.set_reg(static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(value));
    }
    // Gives the transactions with this address since the last clear_log(), one string each: W with
    // the bytes written, R with the bytes read. A register read therefore shows as two entries,
    // the address write and then the data.
    std::vector<std::string> trace() { return sim::i2c_transactions(chip.bus_main.log(), kAddress); }
};

// A substring search, so a text made of two lines joined by \r\n also proves that nothing was
// logged between them.
bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

TEST(Bq2579x, StartUpTransactionTrace) {
    const auto run = run_ok([] {
        Fixture f;
        // Empties the log so that the trace holds init()'s transactions alone.
        f.chip.bus_main.clear_log();
        Bq2579x* charger = f.init();
        ASSERT_NE(charger, nullptr);
        EXPECT_EQ(charger->chip, Bq2579xChipBq25798);
        // Probe; part information; reset to defaults; watchdog off (vbus_backup kept) and
        // restarted; ADC on; input detection, HVDCP and the power switch off; battery FET present
        // and IBAT sensing on, external limit off; input current 500 mA; ICO on.
        const std::vector<std::string> expected = {
            "W 00",
            "W 48", "R 19 FF",
            "W 09 40",
            "W 10", "R 05 40", "W 10 08",
            "W 2E", "R 30 00", "W 2E B0",
            "W 11 00",
            "W 14", "R 16 00", "W 14 B4",
            "W 06 00 32",
            "W 0F", "R A2 00", "W 0F B2",
        };
        // The whole list is compared, so an added, missing or reordered transaction fails. The
        // changes to a register are read-modify-write: 0x05 read from 0x10 has its low three bits
        // cleared and bit 3 set, giving 0x08. The input current 00 32 is 50 steps of 10 mA.
        EXPECT_EQ(f.trace(), expected);
        // What the chip now holds.
        EXPECT_EQ(f.model.reg16(0x06), 50);
        // Just the low three bits are compared, which leaves out bit 3, also written as 1 by the
        // start-up sequence.
        EXPECT_EQ(f.model.reg(0x10) & 0x07, 0);
        EXPECT_TRUE(f.model.host_mode());
    });
    EXPECT_TRUE(contains(run.log, "[I][Bq2579x] BQ2579X device ready at address 0x6B\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Bq2579x] Detected BQ25798, revision 1\r\n"));
}

// The part information byte the model reports, and the log text the driver must derive from it.
struct PartCase {
    uint8_t part;
    const char* line;
};
class Bq2579xPart : public ::testing::TestWithParam<PartCase> {};

TEST_P(Bq2579xPart, TellsTheTwoPartsApartByTheirPartNumber) {
    const PartCase c = GetParam();
    const auto run = run_ok([c] {
        Fixture f(sim::Bq2579xModel::Config{c.part});
        ASSERT_NE(f.init(), nullptr);
    });
    EXPECT_TRUE(contains(run.log, c.line)) << c.line;
}
// The expected lines follow from bits 5:3 for the part and bits 2:0 for the revision. 0x19 is 011
// 001, part 3 and revision 1; 0x0A is 001 010, part 1 and revision 2; 0x08 is part 1 and revision
// 0.
INSTANTIATE_TEST_SUITE_P(Parts, Bq2579xPart,
                         ::testing::Values(PartCase{0x0A, "Detected BQ25792, revision 2"},
                                           PartCase{0x19, "Detected BQ25798, revision 1"},
                                           PartCase{0x08, "Detected BQ25792, revision 0"}));

TEST(Bq2579x, UnknownPartNumberIsFatal) {
    // A chip that answers with a foreign part number stops the program, whereas a chip that does
    // not answer makes init() return null, as the next test shows.
    run_crash(
        [] {
            Fixture f(sim::Bq2579xModel::Config{0x31});  // PN at bits 6:4: not this family
            f.init();
        },
        "BQ2579X unknown device part number!");
}

TEST(Bq2579x, MissingChipGivesNone) {
    const auto run = run_ok([] {
        Fixture f;
        // The fault is in place before init(), so the first access to the chip already fails.
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Absent});
        EXPECT_EQ(f.init(), nullptr);
    });
    EXPECT_TRUE(contains(run.log, "[E][Bq2579x] BQ2579X device not ready at address 0x6B\r\n"));
}

// Both voltage and current go out in steps of 10, as a 16-bit word in a single write. 8650 mV is
// 865 = 0x361, sent as 03 61. 3005 mA is cut to 300 steps = 0x12C, so the last 5 mA are dropped
// rather than rounded up.
TEST(Bq2579x, SettersWriteTheirCodesMostSignificantByteFirst) {
    run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        struct Case {
            const char* what;
            Bq2579xStatus (*set)(const Bq2579x*, uint16_t);
            uint16_t value;
            const char* transaction;
        };
        // The order matters: the getters after the loop expect the last value written for each
        // limit, which is 8000, 3300 and 5000.
        const Case cases[] = {
            {"8650 mV", bq2579x_set_charge_voltage_limit_ma, 8650, "W 01 03 61"},
            {"8000 mV", bq2579x_set_charge_voltage_limit_ma, 8000, "W 01 03 20"},
            {"3005 mA input", bq2579x_set_input_current_limit_ma, 3005, "W 06 01 2C"},
            {"3300 mA input", bq2579x_set_input_current_limit_ma, 3300, "W 06 01 4A"},
            {"3000 mA charge", bq2579x_set_charge_current_limit_ma, 3000, "W 03 01 2C"},
            {"5000 mA charge", bq2579x_set_charge_current_limit_ma, 5000, "W 03 01 F4"},
        };
        for (const Case& k : cases) {
            // Cleared for each case, so that the one-entry comparison also proves the setter does
            // not read the register first.
            f.chip.bus_main.clear_log();
            EXPECT_EQ(k.set(c, k.value), Bq2579xStatusOk) << k.what;
            EXPECT_EQ(f.trace(), std::vector<std::string>{k.transaction}) << k.what;
        }
        uint16_t v = 0;
        EXPECT_EQ(bq2579x_get_input_current_limit_ma(c, &v), Bq2579xStatusOk);
        EXPECT_EQ(v, 3300);
        EXPECT_EQ(bq2579x_get_charge_current_limit_ma(c, &v), Bq2579xStatusOk);
        EXPECT_EQ(v, 5000);
        EXPECT_EQ(bq2579x_get_charge_voltage_limit_ma(c, &v), Bq2579xStatusOk);
        EXPECT_EQ(v, 8000);
    });
}

// A setter and a value just outside what it accepts.
struct RangeCase {
    Bq2579xStatus (*set)(const Bq2579x*, uint16_t);
    uint16_t value;
};
class Bq2579xRange : public ::testing::TestWithParam<RangeCase> {};

// Each value gets a run of its own, since the failed check ends the run and a loop would never
// reach its second value.
TEST_P(Bq2579xRange, SetterArgumentOutOfRangeIsFatal) {
    const RangeCase c = GetParam();
    run_crash(
        [c] {
            Fixture f;
            c.set(f.init(), c.value);
        },
        "molt_check failed");
}
// The values sit right at the edges: 3301 and 5001 are one above currents accepted in the setter
// test, and 7999 is one below the accepted 8000 mV. 8801 covers the upper side of the voltage
// range.
INSTANTIATE_TEST_SUITE_P(Setters, Bq2579xRange,
                         ::testing::Values(RangeCase{bq2579x_set_input_current_limit_ma, 3301},
                                           RangeCase{bq2579x_set_charge_voltage_limit_ma, 7999},
                                           RangeCase{bq2579x_set_charge_voltage_limit_ma, 8801},
                                           RangeCase{bq2579x_set_charge_current_limit_ma, 5001}));

// The mode goes into bits 2:1 and bit 0 is set along with it, while bits 7:3 must survive. Ship
// mode on 0x00 gives 0x05. The driver reads two bytes but writes back one, so register 0x12 is not
// touched.
TEST(Bq2579x, PowerSwitchKeepsTheOtherBitsAndSetsNoDelay) {
    run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        f.chip.bus_main.clear_log();
        // 0x00 in Charger Control 2 (the base configuration) -> ship mode 0x05.
        f.model.set_power_listener([](sim::Bq2579xModel::PowerEvent) {});
        EXPECT_EQ(bq2579x_set_power_switch(c, Bq2579xPowerShipMode), Bq2579xStatusOk);
        EXPECT_EQ(f.trace(), (std::vector<std::string>{"W 11", "R 00 00", "W 11 05"}));
        // All five upper bits are set and the low three are clear, so the expected 0xF9 shows both
        // that the upper bits are kept and that idle mode still sets bit 0.
        f.model.set_reg(0x11, 0xF8);
        f.chip.bus_main.clear_log();
        EXPECT_EQ(bq2579x_set_power_switch(c, Bq2579xPowerIdle), Bq2579xStatusOk);
        EXPECT_EQ(f.trace(), (std::vector<std::string>{"W 11", "R F8 00", "W 11 F9"}));
    });
}

TEST(Bq2579x, ConversionsOfTheRawReadings) {
    run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        molt_delay_ms(100);  // the model's first ADC round has run
        // Currents are signed words of 1 mA: 0xFF38 is -200 and 0x0BB8 is 3000. These values are
        // planted after the delay, or the model's ADC round could replace them.
        f.set16(0x31, 0xFF38);
        f.set16(0x33, 0x0BB8);
        f.set16(0x35, 5012);
        f.set16(0x3B, 8123);
        f.set16(0x3D, 8201);
        // Bits 8:0 of 0xFE2C are 0x02C = 44, and at 10 mA a step the limit reads 440 mA.
        f.set16(0x19, 0xFE2C);  // bits above 8 are not the limit
        int16_t i = 0;
        uint16_t u = 0;
        EXPECT_EQ(bq2579x_get_ibus_ma(c, &i), Bq2579xStatusOk);
        EXPECT_EQ(i, -200);
        EXPECT_EQ(bq2579x_get_ibat_ma(c, &i), Bq2579xStatusOk);
        EXPECT_EQ(i, 3000);
        EXPECT_EQ(bq2579x_get_vbus_mv(c, &u), Bq2579xStatusOk);
        EXPECT_EQ(u, 5012);
        EXPECT_EQ(bq2579x_get_vbat_mv(c, &u), Bq2579xStatusOk);
        EXPECT_EQ(u, 8123);
        EXPECT_EQ(bq2579x_get_vsys_mv(c, &u), Bq2579xStatusOk);
        EXPECT_EQ(u, 8201);
        EXPECT_EQ(bq2579x_get_ico_current_limit_ma(c, &u), Bq2579xStatusOk);
        EXPECT_EQ(u, 0x02C * 10);

        struct Die {
            uint16_t raw;
            float celsius;
        };
        // The die temperature is a signed word of 0.5 C a step: 0xFFB0 is -80, thus -40 C, and
        // 0x00C9 is 201, thus 100.5 C. Each value is checked both through the bus and through the
        // bare conversion.
        for (const Die d : {Die{0xFFFE, -1.0f}, Die{0x0032, 25.0f}, Die{0x0000, 0.0f},
                            Die{0x00C9, 100.5f}, Die{0xFFB0, -40.0f}}) {
            f.set16(0x41, d.raw);
            // A starting value that no case expects, so a getter that reports success without
            // writing is caught.
            float t = 99;
            EXPECT_EQ(bq2579x_get_charger_temperature(c, &t), Bq2579xStatusOk);
            EXPECT_FLOAT_EQ(t, d.celsius) << d.raw;
            EXPECT_FLOAT_EQ(bq2579x_die_temperature_from_raw(d.raw), d.celsius);
        }
    });
}

TEST(Bq2579x, BatteryThermistorTemperature) {
    const auto run = run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        molt_delay_ms(100);
        struct Case {
            uint16_t raw;
            bool valid;
            float celsius;  // when valid
        };
        // 25 C: the thermistor is 10 k, 31.6k || 10k = 7596 Ohm, TS = 59.22 % = raw 606.
        const Case cases[] = {
            {606, true, 25.06f},  {700, true, 10.85f}, {400, true, 53.23f},
            {1, true, 626.2f},   {878, true, -83.7f},
            {0, false, 0},       {879, false, 0},    {900, false, 0},  {0xFFFF, false, 0},
        };
        // Raw 878 is the last reading with a solution. The figures for 25 C imply about 5.23k in
        // the other leg of the divider, and the 31.6k resistor caps the parallel pair however
        // large the thermistor gets, so the ratio stays below about 85.8 %. Raw 878 is 85.74 % of
        // 1024 and raw 879 is 85.84 %. Raw 0 would need no resistance at all.
        for (const Case& k : cases) {
            f.set16(0x3F, k.raw);
            // Out-of-range readings must leave this marker as it is, which the failing cases
            // check.
            float t = 1234.0f;
            const Bq2579xStatus s = bq2579x_get_temperature_battery_celsius(c, &t);
            if (k.valid) {
                EXPECT_EQ(s, Bq2579xStatusOk) << k.raw;
                EXPECT_NEAR(t, k.celsius, 0.6f) << k.raw;
            } else {
                EXPECT_NE(s, Bq2579xStatusOk) << k.raw;
                EXPECT_EQ(t, 1234.0f) << k.raw << ": nothing may be written";
            }
        }
        // The model's own thermistor at 25 C and 65 C reads back through the divider.
        for (double celsius : {25.0, 65.0, -5.0}) {
            sim::Bq2579xModel::Inputs in;
            in.thermistor_c = celsius;
            // Makes the model work out the thermistor register from the temperature, replacing the
            // raw value left there by the table above.
            f.model.update(in, 0);
            float t = 0;
            EXPECT_EQ(bq2579x_get_temperature_battery_celsius(c, &t), Bq2579xStatusOk);
            EXPECT_NEAR(t, celsius, 0.5) << celsius;
        }
    });
    EXPECT_TRUE(contains(run.log, "[E][Bq2579x] Battery thermistor reading out of range: 0.00%\r\n"));
}

TEST(Bq2579x, FailedTransfersLogBothLevelsAndLeaveTheOutput) {
    const auto run = run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        // Set after init(), so start-up succeeds and the fault hits the getter. An absent chip and
        // a refused byte both come back as Error, while a timeout keeps a status of its own.
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Absent, 0, 1});
        uint16_t v = 777;
        EXPECT_EQ(bq2579x_get_vbat_mv(c, &v), Bq2579xStatusError);
        EXPECT_EQ(v, 777);
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Timeout, 0, 1});
        Bq2579xChargerFlagReg flags{};
        // A marker byte: a failed read must not clear the caller's record.
        flags.data[0] = 0x5A;
        EXPECT_EQ(bq2579x_get_charger_irq_flags(c, &flags), Bq2579xStatusTimeout);
        EXPECT_EQ(flags.data[0], 0x5A);
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::NackByte, 0, 1});
        EXPECT_EQ(bq2579x_set_charge_current_limit_ma(c, 1000), Bq2579xStatusError);
    });
    // The transfer's own message comes first, with the register address, and the getter's message
    // follows directly, naming the value that was wanted.
    EXPECT_TRUE(contains(run.log, "[E][Bq2579x] Failed to write reg address 0x3B for reading\r\n"
                                  "[E][Bq2579x] Failed to get VBAT!\r\n"));
    EXPECT_TRUE(contains(run.log, "Failed to get charger irq flags!\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Bq2579x] Failed to write reg 0x03\r\n"
                                  "[E][Bq2579x] Failed to set charge current limit!\r\n"));
}

TEST(Bq2579x, StatusFaultAndFlagRecords) {
    run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        sim::Bq2579xModel::Inputs in;
        // A 5 V source appears on the input. The change should show both in the status bits, which
        // describe the present state, and in the flag bits, which record that something happened.
        in.vbus_v = 5.0;
        in.source_limit_a = 3.0;
        f.model.update(in, 0);
        Bq2579xChargerStatusReg s{};
        ASSERT_EQ(bq2579x_get_charger_status(c, &s), Bq2579xStatusOk);
        EXPECT_EQ(s.vbus_present_stat, 1);
        EXPECT_EQ(s.pg_stat, 1);
        EXPECT_EQ(s.vbat_present_stat, 1);
        Bq2579xChargerFlagReg flags{};
        ASSERT_EQ(bq2579x_get_charger_irq_flags(c, &flags), Bq2579xStatusOk);
        EXPECT_EQ(flags.vbus_present_flag, 1);
        EXPECT_EQ(flags.pg_flag, 1);
        // Read to clear.
        ASSERT_EQ(bq2579x_get_charger_irq_flags(c, &flags), Bq2579xStatusOk);
        EXPECT_EQ(flags.data[0], 0);
        Bq2579xFaultStatusReg fault{};
        // Filled with ones so that the zero expected below must have come from the read.
        fault.data[0] = 0xFF;
        ASSERT_EQ(bq2579x_get_charger_fault(c, &fault), Bq2579xStatusOk);
        EXPECT_EQ(fault.data[0], 0);
        bool enabled = false;
        ASSERT_EQ(bq2579x_charge_is_enabled(c, &enabled), Bq2579xStatusOk);
        EXPECT_TRUE(enabled);
    });
}

// The charger interrupt reads the flags on the expander worker while the power service reads a
// value: each operation's address write and read must stay together on the bus.
TEST(Bq2579x, TwoThreadsNeverMixTheirTransfers) {
    run_ok([] {
        Fixture f;
        Bq2579x* c = f.init();
        // Waits for the model's first ADC round, so that the 8123 planted next is not overwritten
        // while the threads run.
        molt_delay_ms(100);
        f.set16(0x3B, 8123);
        // Reads away the flags raised during start-up. Reading clears them, so from here the
        // thread below can expect zeros.
        Bq2579xChargerFlagReg leftover{};
        ASSERT_EQ(bq2579x_get_charger_irq_flags(c, &leftover), Bq2579xStatusOk);
        std::atomic<int> wrong{0}, done{0};
        // The reader of the flags runs above the other one and comes back every millisecond, so
        // it takes the bus whenever the other lets go of it.
        molt::testing::spawn("Flags", 17, [&] {
            for (int n = 0; n < 200; n++) {
                molt_delay_ms(1);
                Bq2579xChargerFlagReg flags{};
                // Bytes that belong to the other thread's read would show up as non-zero flags:
                // 8123 is 0x1FBB, so 0x1F and 0xBB. data[2] is not compared, and a flag raised
                // there does not count as an error.
                if (bq2579x_get_charger_irq_flags(c, &flags) != Bq2579xStatusOk ||
                    flags.data[0] != 0 || flags.data[1] != 0 || flags.data[3] != 0) {
                    wrong++;
                }
            }
            // The thread's last use of the captured locals. The loop below waits for it, so they
            // are still alive whenever the thread touches them.
            done++;
        });
        // Keeps reading for as long as the other thread runs, so that the two overlap throughout
        // its 200 rounds.
        while (done.load() == 0) {
            uint16_t v = 0;
            if (bq2579x_get_vbat_mv(c, &v) != Bq2579xStatusOk || v != 8123) {
                wrong++;
            }
        }
        EXPECT_EQ(wrong.load(), 0);
    });
}

}  // namespace
