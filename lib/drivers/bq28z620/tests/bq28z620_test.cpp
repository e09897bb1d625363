// The fuel-gauge driver against the BQ28Z620 model: the standard commands, their conversions
// and byte order, the one-transaction reads and the failure messages.
#include <bq28z620/bq28z620.h>

#include <gtest/gtest.h>

#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/devices/bq28z620.h>
#include <sim/devices/i2c_trace.h>

#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

// The model is attached at this address, the driver is opened on it, and the expected log lines
// spell it out as 0x55, so a change here has to be carried into those strings.
constexpr uint8_t kAddress = 0x55;

// Built inside the body given to run_ok, because its constructor starts kernel services. The
// interrupt and bus layers are initialised before the model is attached. Members are destroyed in
// reverse order, the model before the chip, so the destructor first detaches the model while the
// bus still exists; otherwise the bus would hold a pointer to a dead object.
struct Fixture {
    sim::Chip chip;
    sim::Bq28z620Model model;
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_main();
        chip.bus_main.attach(kAddress, &model);
    }
    ~Fixture() { chip.bus_main.detach(kAddress); }
};

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

// Each case loads a raw word into the model and reads it back through the driver. The getters are
// grouped by the type they return, since one function pointer type can hold only getters of the
// same signature.
TEST(Bq28z620, WorkedValues) {
    run_ok([] {
        Fixture f;
        Bq28z620* g = bq28z620_init(&molt_hal_i2c_handle_main, kAddress);
        ASSERT_NE(g, nullptr);
        struct FloatCase {
            Bq28z620Status (*get)(const Bq28z620*, float*);
            uint8_t command;
            uint16_t raw;
            float value;
        };
        // Temperatures arrive in tenths of a kelvin: 2982 is 298.2 K, less 273.15 gives 25.05
        // degrees, and 2731 gives -0.05, which checks the sign near zero. Voltages arrive in
        // millivolts, so 7400 reads as 7.4 V.
        const FloatCase floats[] = {
            {bq28z620_get_temperature, 0x06, 2982, 25.05f},
            {bq28z620_get_temperature, 0x06, 2731, -0.05f},
            {bq28z620_get_internal_temperature, 0x28, 3032, 30.05f},
            {bq28z620_get_voltage, 0x08, 7400, 7.4f},
            {bq28z620_get_charging_voltage, 0x30, 8650, 8.65f},
        };
        for (const FloatCase& c : floats) {
            f.model.set_word(c.command, c.raw);
            // Zero lies outside the tolerance of every expected value, -0.05 included, so a getter
            // that leaves its output alone is caught.
            float v = 0;
            EXPECT_EQ(c.get(g, &v), Bq28z620StatusOk);
            EXPECT_NEAR(v, c.value, 0.01f) << c.raw;
        }
        f.model.set_word(0x2C, 0x0164);  // the high byte is not part of the percentage
        uint8_t percent = 0;
        EXPECT_EQ(bq28z620_get_relative_state_of_charge(g, &percent), Bq28z620StatusOk);
        EXPECT_EQ(percent, 100);
        // The high byte 0x0A has to be dropped here too, leaving 0x5F, which is 95 percent.
        f.model.set_word(0x2E, 0x0A5F);
        EXPECT_EQ(bq28z620_get_state_of_health(g, &percent), Bq28z620StatusOk);
        EXPECT_EQ(percent, 0x5F);
        struct SignedCase {
            Bq28z620Status (*get)(const Bq28z620*, int16_t*);
            uint8_t command;
            uint16_t raw;
            int16_t value;
        };
        // Raw words are two's complement: 0xFF38 is 65336, and less 65536 gives -200. The positive
        // 0x0BB8 cases show that small values pass through unchanged.
        const SignedCase signeds[] = {
            {bq28z620_get_current, 0x0C, 0xFF38, -200},
            {bq28z620_get_average_current, 0x14, 0x0BB8, 3000},
            {bq28z620_get_standby_current, 0x1A, 0xFFF6, -10},
            {bq28z620_get_max_load_current, 0x1E, 0xF63C, -2500},
            {bq28z620_get_average_power, 0x22, 0xFF9C, -100},
            {bq28z620_get_charging_current, 0x32, 0x0BB8, 3000},
        };
        for (const SignedCase& c : signeds) {
            f.model.set_word(c.command, c.raw);
            int16_t v = 0;
            EXPECT_EQ(c.get(g, &v), Bq28z620StatusOk);
            // The cast prints the command as a number; a uint8_t would be streamed as a character.
            EXPECT_EQ(v, c.value) << int(c.command);
        }
        struct UnsignedCase {
            Bq28z620Status (*get)(const Bq28z620*, uint16_t*);
            uint8_t command;
        };
        const UnsignedCase unsigneds[] = {
            {bq28z620_get_time_to_empty, 0x04},        {bq28z620_get_remaining_capacity, 0x10},
            {bq28z620_get_full_charge_capacity, 0x12}, {bq28z620_get_average_time_to_empty, 0x16},
            {bq28z620_get_average_time_to_full, 0x18}, {bq28z620_get_standby_time_to_empty, 0x1C},
            {bq28z620_get_max_load_time_to_empty, 0x20}, {bq28z620_get_cycle_count, 0x2A},
            {bq28z620_get_design_capacity, 0x3C},
        };
        // The top bit is set, so a getter that treated the word as signed or narrowed it would
        // show. The two bytes differ, so swapped bytes would read as 0x23F1.
        uint16_t raw = 0xF123;
        for (const UnsignedCase& c : unsigneds) {
            f.model.set_word(c.command, raw);
            uint16_t v = 0;
            EXPECT_EQ(c.get(g, &v), Bq28z620StatusOk);
            EXPECT_EQ(v, raw) << int(c.command);
            // Both bytes move on for each command, from 0xF123 to 0xF224 and so forth, so a getter
            // that reads a register of an earlier case gets a different value.
            raw = static_cast<uint16_t>(raw + 0x0101);
        }
        // 0x6209 sets bits 0, 3, 9, 13 and 14. The adjacent pair at the top forms the two-bit
        // field sec, which therefore reads 3, and the other three are single flags.
        f.model.set_word(0x00, 0x6209);
        Bq28z620StdCmdControlStatusRegBits control{};
        EXPECT_EQ(bq28z620_get_control_status(g, &control), Bq28z620StatusOk);
        EXPECT_EQ(control.qmax, 1);
        EXPECT_EQ(control.ldmd, 1);
        EXPECT_EQ(control.checksum_valid, 1);
        EXPECT_EQ(control.sec, 3);
        // 0x40E3 sets bits 0, 1, 5, 6, 7 and 14. The lowest two give error code 3, and the
        // overcharged alarm is expected clear to show that a flag beside the set ones is not
        // picked up.
        f.model.set_word(0x0A, 0x40E3);
        Bq28z620StdCmdBatteryStatusRegBits status{};
        EXPECT_EQ(bq28z620_get_battery_status(g, &status), Bq28z620StatusOk);
        EXPECT_EQ(status.error_code, 3);
        EXPECT_EQ(status.fully_charged, 1);
        EXPECT_EQ(status.discharging, 1);
        EXPECT_EQ(status.initialization, 1);
        EXPECT_EQ(status.terminate_charge_alarm, 1);
        EXPECT_EQ(status.overcharged_alarm, 0);
    });
}

TEST(Bq28z620, EachGetterIsOneTransactionWithARepeatedStart) {
    run_ok([] {
        Fixture f;
        Bq28z620* g = bq28z620_init(&molt_hal_i2c_handle_main, kAddress);
        f.model.set_word(0x06, 2982);
        // Initialisation talks to the device as well, so its traffic is cleared to leave just the
        // getter's transaction in the log.
        f.chip.bus_main.clear_log();
        float t = 0;
        EXPECT_EQ(bq28z620_get_temperature(g, &t), Bq28z620StatusOk);
        // 2982 is 0x0BA6 and travels low byte first, hence A6 0B. The slash within a single string
        // stands for the repeated start; two separate transactions would give two strings.
        EXPECT_EQ(sim::i2c_transactions(f.chip.bus_main.log(), kAddress),
                  std::vector<std::string>{"W 06 / R A6 0B"});
    });
}

// Outputs are preset to values the getters would not produce here, -5 and 42, to prove that a
// failed read leaves the caller's variable untouched. An absent device and a timeout must map to
// different status codes, and an absent device at start-up must yield a null handle.
TEST(Bq28z620, FailuresAndAbsence) {
    const auto run = run_ok([] {
        Fixture f;
        Bq28z620* g = bq28z620_init(&molt_hal_i2c_handle_main, kAddress);
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Absent, 0, 1});
        float t = -5;
        EXPECT_EQ(bq28z620_get_temperature(g, &t), Bq28z620StatusError);
        EXPECT_EQ(t, -5);
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Timeout, 0, 1});
        uint8_t soc = 42;
        EXPECT_EQ(bq28z620_get_relative_state_of_charge(g, &soc), Bq28z620StatusTimeout);
        EXPECT_EQ(soc, 42);
        f.chip.bus_main.set_fault(kAddress, {sim::I2cFault::Kind::Absent});
        EXPECT_EQ(bq28z620_init(&molt_hal_i2c_handle_main, kAddress), nullptr);
    });
    EXPECT_TRUE(contains(run.log, "[I][Bq28z620] BQ28Z620 device ready at address 0x55\r\n"));
    // Both lines are searched for as one string, so the getter's message has to follow the
    // command's message directly, with nothing logged between them.
    EXPECT_TRUE(contains(run.log, "[E][Bq28z620] Failed to send std cmd 0x06\r\n"
                                  "[E][Bq28z620] Failed to get temperature\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Bq28z620] Failed to send std cmd 0x2C\r\n"
                                  "[E][Bq28z620] Failed to get relative state of charge\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Bq28z620] BQ28Z620 device not ready at address 0x55\r\n"));
}

// Exercises the model directly, without bus or driver. The charge percentage is 4000 of 5000 mAh,
// or 80, and 2 mA falls within the deadband and reads as 0. Bit 0x40 of the status word is set
// while the current reads zero and clears when 1500 mA flow in the positive direction.
TEST(Bq28z620Model, WordsFollowTheBatteryLittleEndianWithTheDeadband) {
    run_ok([] {
        sim::Bq28z620Model m;
        sim::Bq28z620Model::Battery b;
        b.voltage_v = 8.1;
        b.current_a = 0.002;
        b.remaining_mah = 4000;
        b.full_charge_mah = 5000;
        m.measure(b);
        EXPECT_EQ(m.word(0x08), 8100);
        EXPECT_EQ(m.word(0x0C), 0);  // below 3 mA
        EXPECT_EQ(m.word(0x2C), 80);
        EXPECT_EQ(m.word(0x0A) & 0x40, 0x40);
        b.current_a = 1.5;
        m.measure(b);
        EXPECT_EQ(m.word(0x0C), 1500);
        EXPECT_EQ(m.word(0x0A) & 0x40, 0);
    });
}

}  // namespace
