// The power service on the simulated board: bring-up of the three chips and the charger's working
// limits, requests, the charger's interrupt log, missing devices, and requests from the places
// that would wait for ever.
#include <power/power.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_bsp/expander.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/devices/i2c_trace.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// Simulated board with the system services that the power service needs. The members depend on
// each other in the order of declaration: the board attaches to the chip, and `world` refers into
// the board.
struct Fixture {
    sim::Chip chip;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, sim::BoardConfig{});
    sim::PowerWorld& world = board->power();

    // Brings up threads and records first, then the GPIO interrupts, the I2C buses and the
    // expander, which the power service uses when it starts.
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_hal_i2c_init_cpu();
        molt_bsp_expander_init();
    }
    // Starts the service and returns its record. The service creates the record after probing the
    // chips, so the tests can send requests right away.
    Power* start() {
        MoltThread* t = molt_thread_alloc_service("PowerSrv", 2048, power_srv, nullptr);
        molt_thread_start(t);
        return static_cast<Power*>(molt_record_open(RECORD_POWER));
    }
    // Lets simulated time run on for a moment while the board and the chip still exist; the
    // members are destroyed after this body.
    ~Fixture() { molt_delay_ms(10); }
};

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

// Checks the limits three ways: in the simulated charger's registers, in the bus traffic that
// wrote them, and through the service's own getters.
TEST(PowerService, BringUpAppliesTheWorkingLimits) {
    const auto run = run_ok([] {
        Fixture f;
        // Drops the traffic of the fixture's own bring-up, so the trace starts with the service.
        f.chip.bus_main.clear_log();
        Power* p = f.start();
        PowerDevice devices{};
        EXPECT_TRUE(power_is_device_initialized(p, &devices));
        EXPECT_EQ(devices, PowerDeviceAllInit);
        // These registers count in steps of 10 mV or 10 mA: 865 stands for 8650 mV and 300 for
        // 3000 mA.
        EXPECT_EQ(f.world.charger().reg16(0x01), 865);   // 8650 mV
        EXPECT_EQ(f.world.charger().reg16(0x03), 300);   // 3000 mA
        EXPECT_EQ(f.world.charger().reg16(0x06), 300);   // 3000 mA
        // The configuration chain after init's own defaults: defaults again, then the limits.
        const auto trace = sim::i2c_transactions(f.chip.bus_main.log(), 0x6B);
        ASSERT_GE(trace.size(), 18u);
        // Only the last 18 transactions are compared, which leaves out what the driver's init sent
        // before. The final three write the limits, high byte first: 03 61 is 0x0361, or 865, and
        // 01 2C is 0x012C, or 300. The input limit is written twice, first as 00 32 (500 mA) with
        // the defaults and then as 3000 mA.
        const std::vector<std::string> tail(trace.end() - 18, trace.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            "W 09 40", "W 10", "R 05 40", "W 10 08", "W 2E", "R 30 00", "W 2E B0",
                            "W 11 00", "W 14", "R 16 00", "W 14 B4", "W 06 00 32", "W 0F",
                            "R A2 00", "W 0F B2", "W 01 03 61", "W 03 01 2C", "W 06 01 2C"}));
        uint16_t mv = 0;
        // Despite the suffix of its name, this getter gives millivolts.
        EXPECT_TRUE(power_bq2579x_get_charge_voltage_limit_ma(p, &mv));
        EXPECT_EQ(mv, 8650);
        uint16_t ma = 0;
        EXPECT_TRUE(power_bq2579x_get_input_current_limit_ma(p, &ma));
        EXPECT_EQ(ma, 3000);
    });
    EXPECT_TRUE(contains(run.log, "[I][Bq2579x] Detected BQ25798, revision 1\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Ina219] INA219 device ready at address 0x45\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Bq28z620] BQ28Z620 device ready at address 0x55\r\n"));
}

// Sends requests to the gauge, the charger and the monitor and compares the answers with the
// simulated world, not with fixed numbers, where the world computes the value itself.
TEST(PowerService, RequestsReachEachDevice) {
    run_ok([] {
        Fixture f;
        f.world.set_battery_charge(0.62);
        Power* p = f.start();
        molt_delay_ms(1100);
        uint8_t soc = 0;
        EXPECT_TRUE(power_bq28z620_get_relative_state_of_charge(p, &soc));
        EXPECT_EQ(soc, 62);
        float volts = 0;
        EXPECT_TRUE(power_bq28z620_get_voltage(p, &volts));
        EXPECT_NEAR(volts, f.world.charger().outputs().vbat_v, 0.002);
        uint16_t vbat = 0;
        EXPECT_TRUE(power_bq2579x_get_vbat_mv(p, &vbat));
        EXPECT_NEAR(vbat, f.world.charger().outputs().vbat_v * 1000, 2);
        EXPECT_NEAR(power_ina219_get_voltage_v(p), f.world.charger().outputs().vsys_v, 0.01);
        // The expected current is derived from the load: power divided by the system voltage. A
        // load of 0.8 W at 8 V would be 0.1 A.
        EXPECT_NEAR(power_ina219_get_current_a(p),
                    f.world.system_load_w() / f.world.charger().outputs().vsys_v, 0.01);
        // Starts as the opposite of the expected answer, so a call that left it untouched would be
        // noticed.
        bool usb = true;
        EXPECT_TRUE(power_bq2579x_usb_is_connected(p, &usb));
        EXPECT_FALSE(usb);
        f.world.usb_plug(5.0, 3.0);
        EXPECT_TRUE(power_bq2579x_usb_is_connected(p, &usb));
        EXPECT_TRUE(usb);
        float t = 0;
        EXPECT_TRUE(power_bq2579x_get_temperature_battery_celsius(p, &t));
        EXPECT_NEAR(t, 25.0, 0.5);
        f.world.set_battery_temperature(95);  // beyond what the TS divider can show? still fine
        // Simulated time has to pass for the charger's next measurement to pick up the new
        // temperature.
        molt_delay_ms(100);
        EXPECT_TRUE(power_bq2579x_get_temperature_battery_celsius(p, &t));
        EXPECT_NEAR(t, 95.0, 1.0);
        Bq2579xChargerStatusReg s{};
        EXPECT_TRUE(power_bq2579x_get_charger_status(p, &s));
        EXPECT_EQ(s.vbus_present_stat, 1);
        EXPECT_TRUE(power_bq2579x_reset_config(p));
    });
}

// Plants values in the charger's flag registers and pulses its interrupt line, first for one
// register, then with a failing read, then for all four. The log is examined after the run.
TEST(PowerService, ChargerInterruptLogsEachFlagRegisterWithItsNames) {
    const auto run = run_ok([] {
        Fixture f;
        f.start();
        molt_delay_ms(100);
        (void)plain(molt::testing::captured_log());
        // 0x09 sets bits 0 and 3, which are VBUS_PRESENT and PG.
        f.world.charger().set_reg(0x22, 0x09);
        // Input 2 of the main expander is the charger's interrupt line on this board. It is raised
        // and released again, with time after each edge for the handler to run.
        f.board->set_main_input(2, true);
        molt_delay_ms(5);
        f.board->set_main_input(2, false);
        molt_delay_ms(5);
        // A failed flag read logs no IRQ line.
        f.chip.bus_main.set_fault(0x6B, {sim::I2cFault::Kind::Absent, 0, 1});
        // Would be logged as ICO and CHG if the read worked. The value is different from those in
        // the other rounds, so its absence from the log can be checked.
        f.world.charger().set_reg(0x23, 0xC0);
        f.board->set_main_input(2, true);
        molt_delay_ms(5);
        f.board->set_main_input(2, false);
        molt_delay_ms(5);
        // All four registers.
        f.world.charger().set_reg(0x22, 0xFF);
        f.world.charger().set_reg(0x23, 0xFF);
        f.world.charger().set_reg(0x24, 0xFF);
        f.world.charger().set_reg(0x25, 0xFF);
        f.board->set_main_input(2, true);
        molt_delay_ms(5);
        f.board->set_main_input(2, false);
        molt_delay_ms(5);
    });
    const std::string log = plain(run.log);
    // The two spaces after the hex value are expected: one comes from the format, the other from
    // the first name.
    EXPECT_NE(log.find("[I][Power]   IRQ0:    0x09  VBUS_PRESENT PG\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("IRQ1:    0xC0"), std::string::npos);
    // With every bit set, the bits without a name still do not appear: the second register lists
    // six names and the last one five. The four lines must follow each other directly.
    EXPECT_NE(log.find("[I][Power]   IRQ0:    0xFF  VBUS_PRESENT AC1_PRESENT AC2_PRESENT PG "
                       "POORSRC WD VINDPM IINDPM\r\n"
                       "[I][Power]   IRQ1:    0xFF  BC1.2_DONE VBAT_PRESENT TREG VBUS ICO CHG\r\n"
                       "[I][Power]   IRQ2:    0xFF  TOPOFF_TMR PRECHG_TMR TRICHG_TMR CHG_TMR VSYS "
                       "ADC_DONE DPDM_DONE\r\n"
                       "[I][Power]   IRQ3:    0xFF  TS_HOT TS_WARM TS_COOL TS_COLD VBATOTG_LOW\r\n"),
              std::string::npos)
        << log;
    // The driver's own error line proves that the failing read really took place.
    EXPECT_NE(log.find("[E][Bq2579x] Failed to get charger irq flags!"), std::string::npos);
}

// With the gauge absent, requests for it fail at once while the charger still answers.
TEST(PowerService, MissingGaugeAnswersEveryRequestForIt) {
    const auto run = run_ok([] {
        Fixture f;
        f.chip.bus_main.set_fault(0x55, {sim::I2cFault::Kind::Absent});
        Power* p = f.start();
        // A recognizable value: it must still be 77 afterwards, because a refused request does not
        // write to the output.
        uint8_t soc = 77;
        EXPECT_FALSE(power_bq28z620_get_relative_state_of_charge(p, &soc));
        EXPECT_EQ(soc, 77);
        PowerDevice devices{};
        // Returns false as soon as one chip is missing, but still fills in the mask of those that
        // were found.
        EXPECT_FALSE(power_is_device_initialized(p, &devices));
        EXPECT_EQ(devices, PowerDeviceIna219 | PowerDeviceBq2579x);
        uint16_t v = 0;
        EXPECT_TRUE(power_bq2579x_get_vbat_mv(p, &v));
    });
    EXPECT_TRUE(contains(run.log, "[E][Power] Failed to initialize BQ28Z620\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Power] Device not initialized for API call: "
                                  "bq28z620_get_relative_state_of_charge\r\n"));
}

// Covers the two other chips. Charger calls report false, while a monitor reading has no status to
// return and gives 0 instead.
TEST(PowerService, MissingChargerAndMonitor) {
    const auto run = run_ok([] {
        Fixture f;
        f.chip.bus_main.set_fault(0x6B, {sim::I2cFault::Kind::Absent});
        f.chip.bus_main.set_fault(0x45, {sim::I2cFault::Kind::Absent});
        Power* p = f.start();
        EXPECT_FALSE(power_bq2579x_reset_config(p));
        bool usb = true;
        EXPECT_FALSE(power_bq2579x_usb_is_connected(p, &usb));
        EXPECT_EQ(power_ina219_get_voltage_v(p), 0.0f);
    });
    EXPECT_TRUE(contains(run.log, "[E][Power] Failed to initialize BQ2579X\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Power] Failed to initialize INA219\r\n"));
    // The logged name is the one handed to request(), which can differ from the public function
    // that was called: power_bq2579x_reset_config appears as power_bq2579x_reset_and_load_config.
    EXPECT_TRUE(contains(run.log, "Device not initialized for API call: "
                                  "power_bq2579x_reset_and_load_config\r\n"));
    EXPECT_TRUE(contains(run.log, "Device not initialized for API call: "
                                  "power_bq2579x_is_usb_connected\r\n"));
    EXPECT_TRUE(contains(run.log, "Device not initialized for API call: ina219_get_bus_voltage_v\r\n"));
}

// The service takes requests off its own queue: one from its own thread would wait for ever.
TEST(PowerService, ARequestFromTheServiceThreadIsAFailedCheck) {
    run_crash(
        [] {
            Fixture f;
            Power* p = f.start();
            // Static, so that the message function below can reach it without a capture; a lambda
            // with captures would not convert to a plain function pointer.
            static uint16_t out;
            static int done;
            // Built by hand, because the test needs code of its own to run on the service thread.
            // That code makes an ordinary request, whose thread check fails before anything is
            // queued, so `done` is never set.
            PowerMessage m = {molt_api_lock_alloc_locked(),
                              [](void* context, void*, void* result) {
                                  power_bq2579x_get_vbat_mv(static_cast<Power*>(context), &out);
                                  *static_cast<int*>(result) = 1;
                              },
                              p, nullptr, &done};
            ASSERT_EQ(molt_message_queue_put(p->message_queue, &m, MoltWaitForever), MoltStatusOk);
            molt_api_lock_wait_unlock_and_free(m.lock);
        },
        "molt_check failed", molt::testing::kDefaultPriority, 10'000'000);
}

// A request waits on a lock, which an interrupt handler cannot do. The check in request() stops it
// before the message is built.
TEST(PowerService, ARequestFromAnInterruptIsAFailedCheck) {
    run_crash(
        [] {
            Fixture f;
            Power* p = f.start();
            molt::testing::in_interrupt(1, [p] {
                uint16_t out = 0;
                power_bq2579x_get_vbus_mv(p, &out);
            });
        },
        "molt_check failed", molt::testing::kDefaultPriority, 10'000'000);
}

// One caller more than the queue has places. Whatever the order in which they run, a full queue
// must only delay a caller, never lose its request.
TEST(PowerService, NineCallersShareTheEightPlaceQueue) {
    run_ok([] {
        Fixture f;
        Power* p = f.start();
        molt_delay_ms(100);  // the charger's first ADC round
        static int done = 0;
        for (int n = 0; n < 9; n++) {
            molt::testing::spawn("Caller", 17, [p] {
                uint16_t v = 0;
                // The threshold makes sure that a real battery voltage came back and not the
                // initial 0.
                if (power_bq2579x_get_vbat_mv(p, &v) && v > 6000) {
                    done++;
                }
            });
        }
        // Polls for up to one second of simulated time and stops early when the ninth caller is
        // done. A lost request shows up as a count below 9 and not as a test that hangs.
        for (int n = 0; n < 100 && done < 9; n++) {
            molt_delay_ms(10);
        }
        EXPECT_EQ(done, 9);
    });
}

}  // namespace
