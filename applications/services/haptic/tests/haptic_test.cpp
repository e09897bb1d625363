// The haptic service on the simulated board: the DRV2605L's start-up and calibration as I2C
// transactions, a stored calibration on the next start, effects and the chip's power-down, a
// forced calibration, a missing chip.
#include <haptic/haptic.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/nvm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../led/tests/feedback_fixture.h"

namespace {

using feedback_test::Board;
using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// Checks the service from outside, by what it leaves on the simulated bus, in the chip's
// registers, in the settings store and in the log. Each test builds a Board, prepares the store,
// the actuator or a bus fault where its case needs one, and only then starts the service, because
// start-up already probes and calibrates. The bus log is reduced to short register operations and
// compared with lists built from kStartUp and calibration(). Delays move the test past the moments
// at which the chip should be on or off.
constexpr uint8_t kAddress = 0x5A;

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

// The service creates its record after the start-up calibration, so once this returns the start-up
// traffic is complete and can be compared without a delay.
Haptic* start_haptic() {
    feedback_test::start_service("HapticSrv", 1024, haptic_srv, RECORD_HAPTIC);
    return static_cast<Haptic*>(molt_record_open(RECORD_HAPTIC));
}

// The driver's register traffic from the bus log: "W rr=vv" for a register write, "R rr" for a
// register read (address write, then a one-byte read), "A rr" for a register address written
// alone (the bus layer's probe writes 00).
std::vector<std::string> register_ops(const sim::I2cBus& bus) {
    // Works in two passes: the log entries are first grouped into transactions, then each
    // transaction, or an address write with the read after it, becomes one string.
    std::vector<std::string> ops;
    bool ours = false, read = false;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<bool, std::vector<uint8_t>>> transactions;
    for (const sim::I2cLogEntry& e : bus.log()) {
        switch (e.kind) {
            case sim::I2cLogEntry::Kind::Address:
                // A new address without a stop before it is a repeated start, as in a register
                // read. It ends the open transaction, which must be kept before the bytes are
                // cleared.
                if (ours) {
                    transactions.emplace_back(read, bytes);
                }
                // Traffic to other addresses and addresses that were not acknowledged leave this
                // false, so their bytes are never stored as a transaction.
                ours = e.address == kAddress && e.ack;
                read = e.read;
                bytes.clear();
                break;
            case sim::I2cLogEntry::Kind::Write:
            case sim::I2cLogEntry::Kind::Read:
                bytes.push_back(e.data);
                break;
            case sim::I2cLogEntry::Kind::Stop:
                if (ours) {
                    transactions.emplace_back(read, bytes);
                }
                // Cleared so that the next address does not store the same transaction a second
                // time.
                ours = false;
                break;
            default:
                break;
        }
    }
    char text[16];
    for (size_t i = 0; i < transactions.size(); i++) {
        const auto& [is_read, data] = transactions[i];
        // Two bytes are a register and its value: 16 and 53 give "W 16=53". A single byte counts
        // as a read only when a read transaction comes next.
        if (!is_read && data.size() == 2) {
            snprintf(text, sizeof text, "W %02X=%02X", data[0], data[1]);
        } else if (!is_read && data.size() == 1 && i + 1 < transactions.size() &&
                   transactions[i + 1].first) {
            snprintf(text, sizeof text, "R %02X", data[0]);
            // The read belongs to the address write just handled; without this step it would be
            // listed again as "?".
            i++;
        } else if (!is_read && data.size() == 1) {
            snprintf(text, sizeof text, "A %02X", data[0]);  // a pointer write alone
        } else {
            // Any other shape stays visible in the list, so a comparison fails on it instead of
            // passing over it.
            snprintf(text, sizeof text, "?");
        }
        ops.push_back(text);
    }
    return ops;
}

// The start-up: probe, reset, the board's settings.
const std::vector<std::string> kStartUp = {
    "A 00", "W 01=80", "W 03=06", "W 1B=93", "W 1C=B5", "W 1D=80", "W 1E=20",
};

// A calibration from its inputs to its results.
std::vector<std::string> calibration(size_t polls) {
    // The first three writes are the inputs, then come the mode and the start in register 0C.
    // After the polls the driver reads the status and the three results it logs (18, 19, 1A), then
    // the five registers 16 to 1A that make up the stored record. That is why 18 to 1A appear
    // twice.
    std::vector<std::string> ops = {"W 16=53", "W 17=A0", "W 1A=B6", "W 01=07", "W 0C=01"};
    for (size_t i = 0; i < polls; i++) {
        ops.push_back("R 0C");
    }
    for (const char* op : {"R 00", "R 18", "R 19", "R 1A", "R 16", "R 17", "R 18", "R 19", "R 1A"}) {
        ops.push_back(op);
    }
    return ops;
}

// The number of polls depends on timing, so it is taken from the observed traffic and fed into the
// expected list. The list then proves only the order; the count needs its own range check.
size_t go_polls(const std::vector<std::string>& ops) {
    size_t n = 0;
    for (const auto& op : ops) {
        n += op == "R 0C";
    }
    return n;
}

TEST(HapticService, StartUpWithoutARecordCalibratesOnceAndStoresTheFiveRegisters) {
    const auto run = run_ok([] {
        Board b;
        sim::Drv2605l& chip = b.feedback().haptic();
        // Drops whatever building the board put on the bus, so the list begins with the service's
        // own probe.
        b.chip->bus_control.clear_log();
        start_haptic();
        const std::vector<std::string> ops = register_ops(b.chip->bus_control);
        std::vector<std::string> expected = kStartUp;
        // The calibration window of AUTO_CAL_TIME 2 polled every 10 ms.
        const size_t polls = go_polls(ops);
        // At 10 ms a poll, 50 to 72 polls stand for roughly 500 to 720 ms.
        EXPECT_GE(polls, 50u);
        EXPECT_LE(polls, 72u);
        for (const auto& op : calibration(polls)) {
            expected.push_back(op);
        }
        EXPECT_EQ(ops, expected);
        EXPECT_EQ(chip.calibrations(), 1u);
        EXPECT_EQ(chip.resets(), 1u);
        EXPECT_FALSE(chip.enabled());
        EXPECT_EQ(chip.reg(0x03), 0x06);
        EXPECT_EQ(chip.reg(0x1E), 0x20);
        uint8_t record[5] = {};
        ASSERT_EQ(molt_hal_nvm_get_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, record, 5),
                  MoltHalNvmStorageOK);
        const sim::Drv2605l::Actuator a;
        // The bytes follow registers 16 to 1A: two inputs, the two values measured on the
        // simulated actuator, and the feedback register. With the default actuator that is 53 A0
        // 0D 8A B6, matching the log lines below.
        EXPECT_EQ(std::vector<uint8_t>(record, record + 5),
                  (std::vector<uint8_t>{0x53, 0xA0, a.comp, a.bemf, 0xB6}));
    });
    EXPECT_TRUE(contains(run.log, "[W][Haptic] No haptic calibration data in NVM\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Drv2605l] Auto-calibration successful\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Drv2605l] Auto Cal Compensation: reg 0x18 -> 0x0D\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Drv2605l] Auto Cal BEMF: reg 0x19 -> 0x8A\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Drv2605l] Feedback: reg 0x1A -> 0xB6\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Haptic] Haptic auto-calibration successful\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][Haptic] Saved haptic calibration data to NVM\r\n"));
}

TEST(HapticService, AStoredRecordIsLoadedWithoutCalibrationOrStoreWrites) {
    const auto run = run_ok([] {
        Board b;
        // Each byte differs from what a calibration would give (53 A0 0D 8A B6), so finding these
        // in the registers shows that they came from the store.
        const uint8_t record[5] = {0x50, 0x99, 0x11, 0x77, 0xB5};
        ASSERT_EQ(molt_hal_nvm_set_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, record, 5),
                  MoltHalNvmStorageOK);
        b.chip->bus_control.clear_log();
        // Taken after the test's own write, so any later increase would come from the service.
        const uint64_t programs = b.chip->flash->program_count();
        start_haptic();
        std::vector<std::string> expected = kStartUp;
        for (const char* op : {"W 16=50", "W 17=99", "W 18=11", "W 19=77", "W 1A=B5"}) {
            expected.push_back(op);
        }
        EXPECT_EQ(register_ops(b.chip->bus_control), expected);
        sim::Drv2605l& chip = b.feedback().haptic();
        EXPECT_EQ(chip.calibrations(), 0u);
        EXPECT_EQ(chip.reg(0x18), 0x11);
        EXPECT_EQ(chip.reg(0x1A), 0xB5);
        EXPECT_FALSE(chip.enabled());
        EXPECT_EQ(b.chip->flash->program_count(), programs);
    });
    EXPECT_TRUE(contains(run.log, "[I][Haptic] Loaded haptic calibration data from NVM\r\n"));
}

// A record of another size (an older or damaged one) cannot be applied: the actuator is
// calibrated afresh and the record replaced by one of five bytes.
TEST(HapticService, AShorterRecordIsReplacedByAFreshCalibration) {
    run_ok([] {
        Board b;
        const uint8_t record[4] = {1, 2, 3, 4};
        ASSERT_EQ(molt_hal_nvm_set_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, record, 4),
                  MoltHalNvmStorageOK);
        start_haptic();
        EXPECT_EQ(b.feedback().haptic().calibrations(), 1u);
        uint8_t fresh[5] = {};
        // Asking for five bytes succeeds only if the four-byte record was replaced; the first byte
        // is then 53 and no longer 01.
        EXPECT_EQ(molt_hal_nvm_get_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, fresh, 5),
                  MoltHalNvmStorageOK);
        EXPECT_EQ(fresh[0], 0x53);
    });
}

TEST(HapticService, ALongerRecordIsReplacedByAFreshCalibration) {
    run_ok([] {
        Board b;
        const uint8_t record[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(molt_hal_nvm_set_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, record, 6),
                  MoltHalNvmStorageOK);
        start_haptic();
        EXPECT_EQ(b.feedback().haptic().calibrations(), 1u);
        // Had the first five of the six bytes been applied, this register would hold 01.
        EXPECT_EQ(b.feedback().haptic().reg(0x16), 0x53);
    });
}

TEST(HapticService, EffectsPowerTheChipForTheirTimeAndAreRecordedByTheChip) {
    run_ok([] {
        Board b;
        Haptic* haptic = start_haptic();
        sim::Drv2605l& chip = b.feedback().haptic();
        EXPECT_FALSE(chip.enabled());
        // Shorter than the 100 ms of power asked below, so at 70 ms the effect is over while the
        // chip is still on.
        chip.set_effect_ms(40);
        const uint64_t t0 = simcore::now_us();
        EXPECT_TRUE(haptic_play_effect(haptic, Drv2605lEffectStrongClick_100, 100));
        // The call returns once the message is queued; the pause lets the service's thread act on
        // it.
        molt_delay_ms(5);
        EXPECT_TRUE(chip.enabled());
        ASSERT_EQ(chip.playback().size(), 1u);
        EXPECT_EQ(chip.playback()[0].effect, 1);
        EXPECT_LT(chip.playback()[0].time_us - t0, 5000u);
        EXPECT_EQ(chip.reg(0x01), 0x00);  // internal trigger, out of standby
        molt_delay_ms(65);
        EXPECT_FALSE(chip.playing());
        // A second effect within the time moves the power-down to 50 ms after it.
        EXPECT_TRUE(haptic_play_effect(haptic, Drv2605lEffectSmoothHum5_10, 50));
        molt_delay_ms(40);
        EXPECT_TRUE(chip.enabled());  // past the first effect's 100 ms
        // The second effect was asked at about 70 ms, so its power ends near 120: still on at 110,
        // off at 130.
        molt_delay_ms(20);
        EXPECT_FALSE(chip.enabled());
        ASSERT_EQ(chip.playback().size(), 2u);
        EXPECT_EQ(chip.playback()[1].effect, 123);
        // With 50 ms the chip is off 50 ms after the effect.
        EXPECT_TRUE(haptic_play_effect(haptic, Drv2605lEffectStrongClick_60, 50));
        molt_delay_ms(45);
        EXPECT_TRUE(chip.enabled());
        molt_delay_ms(10);
        EXPECT_FALSE(chip.enabled());
        // 0 and 1 ms mean three seconds.
        EXPECT_TRUE(haptic_play_effect(haptic, Drv2605lEffectBuzz1_100, 1));
        // The time of 1 became 3000 ms, so the chip is on at 2900 and off at 3100.
        molt_delay_ms(2900);
        EXPECT_TRUE(chip.enabled());
        molt_delay_ms(200);
        EXPECT_FALSE(chip.enabled());
        // The chip is off at this point. A stop still powers it, because the order has to reach
        // its registers, and the power then lasts the default time.
        EXPECT_TRUE(haptic_stop(haptic));
        molt_delay_ms(5);
        EXPECT_TRUE(chip.enabled());
        EXPECT_EQ(chip.reg(0x0C), 0);
        HapticDevice device = HapticDeviceNone;
        EXPECT_TRUE(haptic_is_device_initialized(haptic, &device));
        EXPECT_EQ(device, HapticDeviceDrv2605l);
    });
}

TEST(HapticService, AnEffectAboveTheLibraryIsFatal) {
    run_crash(
        [] {
            Board b;
            Haptic* haptic = start_haptic();
            // The first value past the library. The check fails in the calling thread, before
            // anything is queued.
            haptic_play_effect(haptic, Drv2605lEffectCountMax, 10);
        },
        "molt_check failed");
}

TEST(HapticService, AForcedCalibrationStopsTheEffectAndReplacesTheRecord) {
    run_ok([] {
        Board b;
        Haptic* haptic = start_haptic();
        sim::Drv2605l& chip = b.feedback().haptic();
        // Values unlike the default actuator's 0D and 8A, so the new record can be told from the
        // one stored at start-up.
        sim::Drv2605l::Actuator other;
        other.comp = 0x21;
        other.bemf = 0x42;
        chip.set_actuator(other);
        // The long time keeps the power-down timer pending when the calibration arrives, which is
        // the case where the service has to stop it.
        EXPECT_TRUE(haptic_play_effect(haptic, Drv2605lEffectAlert1000ms_100, 5000));
        molt_delay_ms(5);
        b.chip->bus_control.clear_log();
        EXPECT_TRUE(haptic_force_auto_calibrate(haptic));
        const std::vector<std::string> ops = register_ops(b.chip->bus_control);
        ASSERT_FALSE(ops.empty());
        // The running sequence is stopped first. The next write is already a calibration input:
        // switching the chip off and on brings no new probe or reset.
        EXPECT_EQ(ops[0], "W 0C=00");
        EXPECT_EQ(ops[1], "W 16=53");
        // One calibration at start-up, for want of a record, and the forced one.
        EXPECT_EQ(chip.calibrations(), 2u);
        EXPECT_FALSE(chip.enabled());
        uint8_t record[5] = {};
        ASSERT_EQ(molt_hal_nvm_get_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, record, 5),
                  MoltHalNvmStorageOK);
        EXPECT_EQ(record[2], 0x21);
        EXPECT_EQ(record[3], 0x42);
        // The stopped timer does not switch the chip off later in the middle of something.
        molt_delay_ms(6000);
        EXPECT_FALSE(chip.enabled());
        // An actuator that does not converge: failure, the record stays.
        sim::Drv2605l::Actuator bad;
        bad.converges = false;
        chip.set_actuator(bad);
        EXPECT_FALSE(haptic_force_auto_calibrate(haptic));
        ASSERT_EQ(molt_hal_nvm_get_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, record, 5),
                  MoltHalNvmStorageOK);
        // Still the value from the successful run: a calibration that fails returns before the
        // store is written.
        EXPECT_EQ(record[2], 0x21);
    });
}

TEST(HapticService, WithoutTheChipEveryRequestIsRefusedAndTheServiceRuns) {
    const auto run = run_ok([] {
        Board b;
        sim::I2cFault absent;
        absent.kind = sim::I2cFault::Kind::Absent;
        // Must be set before the service starts, since the driver looks for the chip only once,
        // during start-up.
        b.chip->bus_control.set_fault(kAddress, absent);
        Haptic* haptic = start_haptic();
        EXPECT_FALSE(haptic_play_effect(haptic, Drv2605lEffectStrongClick_100, 50));
        EXPECT_FALSE(haptic_stop(haptic));
        EXPECT_FALSE(haptic_force_auto_calibrate(haptic));
        // Starts with the opposite value, so reading None afterwards proves that the call wrote
        // it.
        HapticDevice device = HapticDeviceDrv2605l;
        EXPECT_FALSE(haptic_is_device_initialized(haptic, &device));
        EXPECT_EQ(device, HapticDeviceNone);
        EXPECT_FALSE(b.feedback().haptic().enabled());
    });
    EXPECT_TRUE(contains(run.log, "[E][Drv2605l] DRV2605L device not ready at address 0x5A\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Haptic] Failed to initialize DRV2605L\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Haptic] Haptic device not initialized\r\n"));
}

}  // namespace
