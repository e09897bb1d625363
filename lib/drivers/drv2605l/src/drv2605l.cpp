// DRV2605L driver.
#include <drv2605l/drv2605l.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

#include <array>

namespace {

constexpr const char* kTag = "Drv2605l";
// Applies to each transfer, not each call. A register read makes two transfers, so it can block
// for up to about two seconds on a stuck bus.
constexpr uint32_t kTimeoutUs = 1'000'000;
constexpr uint32_t kEnableToggleMs = 10;
// Gives the chip time to finish its reset before the settings go out; values written during the
// reset could be lost.
constexpr uint32_t kResetWaitMs = 1;
constexpr uint32_t kCalibrationPollMs = 10;
// Compared with a difference of molt_get_tick() values, so it is two seconds at one tick per
// millisecond.
constexpr uint32_t kCalibrationLimitMs = 2000;

// One row of a write list. The rows are sent in table order and the first failure ends the list;
// its text is logged to say which step of the larger job broke.
struct RegisterValue {
    uint8_t reg;
    uint8_t value;
    const char* failure;
};

// The board's settings, loaded after every reset.
constexpr RegisterValue kSettings[] = {
    {Drv2605lRegLibSelect, 0x06, "Failed to write Lib Select reg"},  // the LRA library
    {Drv2605lRegControl1, 0x93, "Failed to write Control1 reg"},     // startup boost, drive 19
    {Drv2605lRegControl2, 0xB5, "Failed to write Control2 reg"},
    {Drv2605lRegControl3, 0x80, "Failed to write Control3 reg"},     // closed loop
    {Drv2605lRegControl4, 0x20, "Failed to write Control4 reg"},     // auto_cal_time 2
};

// The inputs of an auto-calibration, ending with its start.
constexpr RegisterValue kCalibrationInputs[] = {
    {Drv2605lRegRatedVoltage, 0x53, "Failed to write Rated Voltage reg for auto-calibration"},
    {Drv2605lRegOverdriveClamp, 0xA0, "Failed to write Overdrive Clamp reg for auto-calibration"},
    {Drv2605lRegFeedback, 0xB6, "Failed to write Feedback reg for auto-calibration"},
    {Drv2605lRegMode, 0x07, "Failed to write Mode reg for auto-calibration"},
    {Drv2605lRegGo, 0x01, "Failed to start auto-calibration"},
};

struct CalibrationRegister {
    uint8_t reg;
    const char* read_failure;
    const char* write_failure;
};
// The row order must match the fields of Drv2605lCalibrationData, because one index picks both.
// Index 3, for instance, pairs register 0x19 with auto_cal_bemf_reg.
constexpr CalibrationRegister kCalibrationRegisters[] = {
    {Drv2605lRegRatedVoltage, "Failed to read Rated Voltage reg", "Failed to write Rated Voltage reg"},
    {Drv2605lRegOverdriveClamp, "Failed to read Overdrive Clamp reg",
     "Failed to write Overdrive Clamp reg"},
    {Drv2605lRegAutoCalComp, "Failed to read Auto Cal Comp reg", "Failed to write Auto Cal Comp reg"},
    {Drv2605lRegAutoCalBemf, "Failed to read Auto Cal BEMF reg", "Failed to write Auto Cal BEMF reg"},
    {Drv2605lRegFeedback, "Failed to read Feedback reg", "Failed to write Feedback reg"},
};
// Guards the byte-wise access: five bytes mean no padding and one byte for each table row. A
// change to the struct stops the build here until the table is changed too.
static_assert(sizeof(Drv2605lCalibrationData) == 5);

// The text goes through "%s", so a percent sign in it would be printed and not taken as a format.
void log_error(const char* text) { molt_log_print_format(MoltLogLevelError, kTag, "%s", text); }

// Returns the raw bus result, which callers compare with zero. The bus is held for this one
// transaction and given back before any logging, so other devices on it can get in between two
// register writes.
int write_reg(Drv2605l* d, uint8_t reg, uint8_t value) {
    const std::array<uint8_t, 2> tx = {reg, value};
    molt_hal_i2c_acquire(d->i2c_handle);
    const int result =
        molt_hal_i2c_master_tx_blocking(d->i2c_handle, d->address, tx.data(), tx.size(), kTimeoutUs);
    molt_hal_i2c_release(d->i2c_handle);
    if (result == -1 || result == -2) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", reg);
    }
    return result;
}

// Valid for i from 0 to 4. Viewing the struct as uint8_t is allowed by the aliasing rules, and the
// assertion above rules out gaps.
uint8_t* calibration_byte(Drv2605lCalibrationData* data, size_t i) {
    return reinterpret_cast<uint8_t*>(data) + i;
}

}  // namespace

extern "C" int drv2605l_read_reg(Drv2605l* instance, uint8_t reg, uint8_t* value) {
    molt_check(instance != nullptr);
    molt_check(value != nullptr);
    molt_hal_i2c_acquire(instance->i2c_handle);
    // Sends the register address alone; the chip remembers it and answers the later one-byte read
    // from there.
    int result = molt_hal_i2c_master_tx_blocking(instance->i2c_handle, instance->address, &reg, 1,
                                                 kTimeoutUs);
    molt_hal_i2c_release(instance->i2c_handle);
    // Without a valid address the read would return some other register, so the call ends here and
    // *value stays as the caller set it.
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Failed to write reg address 0x%02X for reading", reg);
        return result;
    }
    molt_hal_i2c_acquire(instance->i2c_handle);
    result = molt_hal_i2c_master_rx_blocking(instance->i2c_handle, instance->address, value, 1,
                                             kTimeoutUs);
    molt_hal_i2c_release(instance->i2c_handle);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read reg 0x%02X", reg);
    }
    return result;
}

// The probe alone decides between null and an instance. A failed reset or setting is logged, and
// the instance is still returned.
extern "C" Drv2605l* drv2605l_init(const MoltHalI2cBusHandle* i2c_handle, const GpioPin* pin_en,
                                   const GpioPin* pin_trigger, uint8_t address) {
    molt_check(i2c_handle != nullptr);
    molt_check(pin_en != nullptr);
    molt_check(pin_trigger != nullptr);
    auto* d = static_cast<Drv2605l*>(molt_malloc(sizeof(Drv2605l)));
    d->i2c_handle = i2c_handle;
    d->pin_en = pin_en;
    d->pin_trigger = pin_trigger;
    d->address = address;

    molt_hal_gpio_init_simple(pin_en, GpioModeOutputPushPull);
    // Low first, then high, gives the chip a clean start even if the pin was already high, for
    // example after a restart of the processor alone. The two waits add 20 ms.
    molt_hal_gpio_write(pin_en, false);
    molt_delay_ms(kEnableToggleMs);
    molt_hal_gpio_write(pin_en, true);
    molt_delay_ms(kEnableToggleMs);

    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag, "DRV2605L device not ready at address 0x%02X",
                              address);
        // The chip is switched off while the pin is still an output; after the next call the level
        // is no longer driven. The instance is freed because no caller will receive it.
        molt_hal_gpio_write(pin_en, false);
        molt_hal_gpio_init_ex(pin_en, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
        molt_hal_gpio_init_ex(pin_trigger, GpioModeInput, GpioPullNo, GpioSpeedLow,
                              GpioAltFnUnused);
        molt_free(d);
        return nullptr;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "DRV2605L device ready at address 0x%02X",
                          address);
    molt_hal_gpio_write(pin_en, true);

    // Starts from all zeros, so the byte sent is 0x80: reset set, standby and mode clear.
    Drv2605lMode reset{};
    reset.device_reset = 1;
    if (write_reg(d, Drv2605lRegMode, reset.value) < 0) {
        log_error("Failed to reset device");
    }
    molt_delay_ms(kResetWaitMs);

    // Has to follow the reset, which would wipe these values. The first failed write ends the
    // loop, leaving the later registers at their defaults.
    for (const RegisterValue& s : kSettings) {
        if (write_reg(d, s.reg, s.value) < 0) {
            log_error(s.failure);
            log_error("Failed to load settings");
            break;
        }
    }
    molt_hal_gpio_write(pin_en, false);
    return d;
}

extern "C" void drv2605l_enable(Drv2605l* instance) {
    molt_check(instance != nullptr);
    molt_hal_gpio_write(instance->pin_en, true);
}

extern "C" void drv2605l_disable(Drv2605l* instance) {
    molt_check(instance != nullptr);
    molt_hal_gpio_write(instance->pin_en, false);
}

// Writes the inputs, waits for the chip to clear Go, then judges the run by the Status register.
// Results stay in the chip's registers; drv2605l_get_calibration_data fetches them for saving.
extern "C" bool drv2605l_auto_calibration(Drv2605l* instance) {
    molt_check(instance != nullptr);
    // Go is the last row because the run uses whatever the other registers hold at that moment.
    // Mode 0x07 before it makes Go calibrate and not play.
    for (const RegisterValue& s : kCalibrationInputs) {
        if (write_reg(instance, s.reg, s.value) < 0) {
            log_error(s.failure);
            return false;
        }
    }
    const uint32_t start = molt_get_tick();
    for (;;) {
        Drv2605lGo go{};
        if (drv2605l_read_reg(instance, Drv2605lRegGo, &go.value) < 0) {
            log_error("Failed to read Go register during auto-calibration");
            return false;
        }
        // Tested before the time limit, so a run that finished during the last wait still counts
        // as finished.
        if (!go.go_bit) {
            break;
        }
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
        // 0x00000010 it gives 32.
        if (molt_get_tick() - start >= kCalibrationLimitMs) {
            log_error("Auto-calibration timed out");
            return false;
        }
        molt_delay_ms(kCalibrationPollMs);
    }
    // Read once, then all three flags are tested on this copy, since reading the register can
    // clear flags in the chip.
    Drv2605lStatus status{};
    if (drv2605l_read_reg(instance, Drv2605lRegStatus, &status.value) < 0) {
        log_error("Failed to read Status register after auto-calibration");
        return false;
    }
    if (status.diagnostic_result) {
        log_error("Auto-calibration failed: diagnostic result set");
        return false;
    }
    if (status.over_current_flag) {
        log_error("Auto-calibration failed: over-current flag set");
        return false;
    }
    if (status.over_temperature_flag) {
        log_error("Auto-calibration failed: over-temperature flag set");
        return false;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Auto-calibration successful");
    // These reads serve the log alone. The run has already passed, so a failed read here skips its
    // line and the result stays true.
    static constexpr std::pair<uint8_t, const char*> kResults[] = {
        {Drv2605lRegAutoCalComp, "Auto Cal Compensation: reg 0x%02X -> 0x%02X"},
        {Drv2605lRegAutoCalBemf, "Auto Cal BEMF: reg 0x%02X -> 0x%02X"},
        {Drv2605lRegFeedback, "Feedback: reg 0x%02X -> 0x%02X"},
    };
    for (const auto& [reg, format] : kResults) {
        uint8_t value = 0;
        if (drv2605l_read_reg(instance, reg, &value) >= 0) {
            molt_log_print_format(MoltLogLevelInfo, kTag, format, reg, value);
        }
    }
    return true;
}

extern "C" bool drv2605l_get_calibration_data(Drv2605l* instance, Drv2605lCalibrationData* data) {
    molt_check(instance != nullptr);
    molt_check(data != nullptr);
    for (size_t i = 0; i < sizeof(kCalibrationRegisters) / sizeof(kCalibrationRegisters[0]); i++) {
        if (drv2605l_read_reg(instance, kCalibrationRegisters[i].reg, calibration_byte(data, i)) <
            0) {
            log_error(kCalibrationRegisters[i].read_failure);
            return false;
        }
    }
    return true;
}

extern "C" bool drv2605l_set_calibration_data(Drv2605l* instance,
                                              const Drv2605lCalibrationData* data) {
    molt_check(instance != nullptr);
    molt_check(data != nullptr);
    // A const view of the same layout, as calibration_byte takes a struct it may modify.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    for (size_t i = 0; i < sizeof(kCalibrationRegisters) / sizeof(kCalibrationRegisters[0]); i++) {
        if (write_reg(instance, kCalibrationRegisters[i].reg, bytes[i]) < 0) {
            log_error(kCalibrationRegisters[i].write_failure);
            return false;
        }
    }
    return true;
}

extern "C" size_t drv2605l_size_calibration_data(void) { return sizeof(Drv2605lCalibrationData); }

// Touches neither Mode nor the slots, so true repeats what drv2605l_trigger_set_effect_and_play
// last loaded. If Mode still holds 0x07 from a calibration, it would start another calibration.
extern "C" void drv2605l_trigger_go(Drv2605l* instance, bool play) {
    molt_check(instance != nullptr);
    Drv2605lGo go{};
    go.go_bit = play ? 1 : 0;
    (void)write_reg(instance, Drv2605lRegGo, go.value);
}

// Mode goes first, to leave standby or calibration mode, and Go last, once the slots are ready.
// Effect 1 sends 0x01=0x00, 0x04=0x01, 0x05=0x00 and 0x0C=0x01. Results are dropped, so a failed
// write doesn't hold back those after it.
extern "C" void drv2605l_trigger_set_effect_and_play(Drv2605l* instance, Drv2605lEffect effect) {
    molt_check(instance != nullptr);
    (void)write_reg(instance, Drv2605lRegMode, Drv2605lModeTriggerGo);
    (void)write_reg(instance, Drv2605lRegWaveSeq0, effect);
    (void)write_reg(instance, Drv2605lRegWaveSeq1, 0x00);
    (void)write_reg(instance, Drv2605lRegGo, 0x01);
}
