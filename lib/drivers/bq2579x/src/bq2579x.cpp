// BQ2579x charger driver.
#include <bq2579x/bq2579x.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

#include <cmath>
#include <cstddef>

namespace {

constexpr const char* kTag = "Bq2579x";
// Given to each transfer separately: a register read makes two, so it can wait twice this long
// while holding the bus.
constexpr uint32_t kTimeoutUs = 1'000'000;
constexpr uint32_t kResetSettleMs = 10;

constexpr uint8_t kTermRegRst = 0x40;
constexpr uint8_t kCtrl0EnIco = 1u << 4;
constexpr uint8_t kCtrl0EnChg = 1u << 5;
constexpr uint8_t kCtrl1WdRst = 1u << 3;
constexpr uint8_t kCtrl1KeepMask = 0xC0;  // vbus_backup
constexpr uint8_t kCtrl2SdrvDly = 1u << 0;
constexpr uint8_t kCtrl2SdrvCtrlShift = 1;
constexpr uint8_t kCtrl2SdrvCtrlMask = 0x03u << kCtrl2SdrvCtrlShift;
constexpr uint8_t kCtrl5EnExtilim = 1u << 1;
constexpr uint8_t kCtrl5EnIbat = 1u << 5;
constexpr uint8_t kCtrl5SfetPresent = 1u << 7;
constexpr uint8_t kAdcEn = 1u << 7;
// Nine bits, so the largest limit that can be decoded is 511 x 10 = 5110 mA.
constexpr uint16_t kIcoIlimMask = 0x01FF;
constexpr uint16_t kVregMask = 0x07FF;

// 100 / 1024 percent for each step: a raw value of 512 reads as 50 percent.
constexpr float kTsPercentPerUnit = 0.0976563f;
// The TS divider: this resistor sits between REGN and TS, and the next one lies in parallel with
// the thermistor.
constexpr float kTsUpperOhm = 5230.0f;
constexpr float kTsParallelOhm = 31600.0f;
constexpr float kThermistorOhm = 10000.0f;
// 25 degrees Celsius, the temperature at which the thermistor has its nominal 10 kOhm.
constexpr float kThermistorRefKelvin = 298.15f;
constexpr float kThermistorBeta = 3380.0f;
constexpr float kKelvinOffset = 273.15f;

// The text goes through "%s", so a percent sign in it is not taken as a format.
void log_error(const char* text) { molt_log_print_format(MoltLogLevelError, kTag, "%s", text); }

// Zero and positive results count as success. Of the negative ones only -1 and -2 have a status of
// their own; the others become Bq2579xStatusUnknown, so callers must compare with Ok and not test
// for a negative status.
Bq2579xStatus status_of(int result) {
    if (result >= 0) {
        return Bq2579xStatusOk;
    }
    if (result == -1) {
        return Bq2579xStatusError;
    }
    if (result == -2) {
        return Bq2579xStatusTimeout;
    }
    return Bq2579xStatusUnknown;
}

// The bus held for the length of one operation: every transfer of it runs between the acquire in
// the constructor and the release in the destructor, so nothing else on the bus can move the
// chip's register pointer between the address write and the read.
class Transfer {
public:
    // Keeps only the pointer, so the instance must outlive this object.
    explicit Transfer(const Bq2579x* instance) : instance_(instance) {
        molt_hal_i2c_acquire(instance_->i2c_handle);
    }
    ~Transfer() { molt_hal_i2c_release(instance_->i2c_handle); }
    // A copy would release the bus a second time in its destructor.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Writes the register number, then reads `size` bytes starting there. If the address write
    // fails, no read is tried and `data` is untouched. The callers pass local buffers and copy
    // them out only on success, so a broken read never reaches their own output.
    Bq2579xStatus read(uint8_t reg, uint8_t* data, size_t size) {
        int result = molt_hal_i2c_master_tx_blocking(instance_->i2c_handle, instance_->address,
                                                     &reg, 1, kTimeoutUs);
        if (result < 0) {
            molt_log_print_format(MoltLogLevelError, kTag,
                                  "Failed to write reg address 0x%02X for reading", reg);
            return status_of(result);
        }
        result = molt_hal_i2c_master_rx_blocking(instance_->i2c_handle, instance_->address, data,
                                                 size, kTimeoutUs);
        if (result < 0) {
            molt_log_print_format(MoltLogLevelError, kTag, "Failed to read reg 0x%02X", reg);
        }
        return status_of(result);
    }
    // An 8-bit register: two bytes are fetched and the first kept.
    Bq2579xStatus read8(uint8_t reg, uint8_t* value) {
        uint8_t data[2] = {};
        const Bq2579xStatus status = read(reg, data, sizeof(data));
        if (status == Bq2579xStatusOk) {
            *value = data[0];
        }
        return status;
    }
    // The chip sends the high byte first: 0x01 then 0x4A gives 0x014A, which is 330.
    Bq2579xStatus read16(uint8_t reg, uint16_t* value) {
        uint8_t data[2] = {};
        const Bq2579xStatus status = read(reg, data, sizeof(data));
        if (status == Bq2579xStatusOk) {
            *value = static_cast<uint16_t>(data[0] << 8 | data[1]);
        }
        return status;
    }
    // Sends the register number and the data in one transfer. The buffer has room for the number
    // and two data bytes, so the size check must come before the copy loop.
    Bq2579xStatus write(uint8_t reg, const uint8_t* data, size_t size) {
        uint8_t tx[3] = {reg};
        molt_check(size <= 2);
        for (size_t i = 0; i < size; i++) {
            tx[i + 1] = data[i];
        }
        const int result = molt_hal_i2c_master_tx_blocking(instance_->i2c_handle,
                                                           instance_->address, tx, size + 1,
                                                           kTimeoutUs);
        if (result < 0) {
            molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", reg);
        }
        return status_of(result);
    }
    Bq2579xStatus write8(uint8_t reg, uint8_t value) { return write(reg, &value, 1); }
    Bq2579xStatus write16(uint8_t reg, uint16_t value) {
        // High byte first, the mirror of read16: 330 goes out as 0x01, 0x4A.
        const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return write(reg, data, 2);
    }
    // Read, change, write back; `change` maps the value read to the value written.
    template <typename F>
    Bq2579xStatus modify8(uint8_t reg, F change) {
        // The bus stays held from the read to the write, so no other bus user can change the
        // register in between and have its change overwritten. A failed read writes nothing, since
        // the value to build on is not known.
        uint8_t value = 0;
        Bq2579xStatus status = read8(reg, &value);
        if (status != Bq2579xStatusOk) {
            return status;
        }
        return write8(reg, change(value));
    }

private:
    const Bq2579x* instance_;
};

// Adds the operation's own message to the one the failed transfer has logged, and passes the
// status through so that it can end a return statement.
Bq2579xStatus finish(Bq2579xStatus status, const char* failure) {
    if (status != Bq2579xStatusOk) {
        log_error(failure);
    }
    return status;
}

// A 16-bit register converted by `convert` into `*out` on success.
template <typename T, typename F>
Bq2579xStatus get16(const Bq2579x* instance, uint8_t reg, T* out, F convert, const char* failure) {
    molt_check(instance != nullptr);
    molt_check(out != nullptr);
    uint16_t raw = 0;
    Bq2579xStatus status;
    {
        // This scope releases the bus before the conversion and the logging.
        Transfer bus(instance);
        status = bus.read16(reg, &raw);
    }
    if (status == Bq2579xStatusOk) {
        *out = convert(raw);
    }
    return finish(status, failure);
}

// Reads consecutive registers into a register union in one transfer; the size of its `data` array
// sets the count, so a union must cover exactly the registers that follow `reg`. The local copy
// keeps the caller's value intact when the transfer fails.
template <typename T>
Bq2579xStatus get_block(const Bq2579x* instance, uint8_t reg, T* out, const char* failure) {
    molt_check(instance != nullptr);
    molt_check(out != nullptr);
    T value{};
    Bq2579xStatus status;
    {
        Transfer bus(instance);
        status = bus.read(reg, value.data, sizeof(value.data));
    }
    if (status == Bq2579xStatusOk) {
        *out = value;
    }
    return finish(status, failure);
}

// `code` is already in register units, and its range is the caller's duty: the public setters
// check their argument and divide by 10 first.
Bq2579xStatus set16(const Bq2579x* instance, uint8_t reg, uint16_t code, const char* failure) {
    molt_check(instance != nullptr);
    Transfer bus(instance);
    return finish(bus.write16(reg, code), failure);
}

}  // namespace

extern "C" {

// Probes the address, hooks up the optional interrupt, identifies the part and loads the base
// configuration. The instance is freed only when the probe fails; later failures crash, so they
// have nothing to undo.
Bq2579x* bq2579x_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                      const GpioPin* pin_interrupt) {
    molt_check(i2c_handle != nullptr);
    auto* instance = static_cast<Bq2579x*>(molt_malloc(sizeof(Bq2579x)));
    instance->i2c_handle = i2c_handle;
    instance->address = address;
    instance->pin_interrupt = pin_interrupt;

    // Taken by hand because the probe is not a register access; released before either outcome is
    // logged.
    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag, "BQ2579X device not ready at address 0x%02X",
                              address);
        molt_free(instance);
        return nullptr;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "BQ2579X device ready at address 0x%02X",
                          address);
    // The handler receives the instance as its context, so the instance must stay allocated while
    // the handler is registered.
    if (pin_interrupt != nullptr) {
        molt_hal_gpio_init_simple(pin_interrupt, GpioModeInput);
        molt_hal_gpio_add_int_callback(
            pin_interrupt, GpioConditionFall,
            [](void* context) {
                auto* self = static_cast<Bq2579x*>(context);
                if (self->callback != nullptr) {
                    self->callback(self->context);
                }
            },
            instance);
    }

    // The read status can be dropped: a failed read leaves 0 here, which gives part number 0 and
    // ends in the unknown-part crash below.
    uint8_t part = 0;
    {
        Transfer bus(instance);
        (void)bus.read8(Bq2579xRegPartInformation, &part);
    }
    // Bits 3 to 5 are the part number and bits 0 to 2 the revision: 0x19 gives part 3, a BQ25798,
    // revision 1.
    const uint8_t pn = (part >> 3) & 0x07;
    const unsigned rev = part & 0x07;
    if (pn == 1) {
        instance->chip = Bq2579xChipBq25792;
        molt_log_print_format(MoltLogLevelInfo, kTag, "Detected BQ25792, revision %u", rev);
    } else if (pn == 3) {
        instance->chip = Bq2579xChipBq25798;
        molt_log_print_format(MoltLogLevelInfo, kTag, "Detected BQ25798, revision %u", rev);
    } else {
        molt_crash("BQ2579X unknown device part number!");
    }
    if (bq2579x_load_default_config(instance) != Bq2579xStatusOk) {
        molt_crash("BQ2579X failed to load default config");
    }
    return instance;
}

// Resets the chip's registers and then applies the settings one by one. Each step runs only if the
// one before it succeeded, so the first failure decides the returned status and may leave the chip
// partly configured.
Bq2579xStatus bq2579x_load_default_config(const Bq2579x* instance) {
    molt_check(instance != nullptr);
    Bq2579xStatus status;
    {
        Transfer bus(instance);
        // Must come first, since the register reset would wipe the settings made below.
        status = bus.write8(Bq2579xRegTerminationControl, kTermRegRst);
    }
    if (status == Bq2579xStatusOk) {
        // The first Transfer has ended, so other devices can use the bus while the chip settles; a
        // second one then covers the remaining steps.
        molt_delay_ms(kResetSettleMs);
        Transfer bus(instance);
        status = bus.modify8(Bq2579xRegChargerControl1, [](uint8_t v) {
            // Clears bits 0 to 5 and then sets the watchdog reset bit, so the watchdog time
            // becomes 0, disabled: 0x85 turns into 0x88.
            return static_cast<uint8_t>((v & kCtrl1KeepMask) | kCtrl1WdRst);
        });
        if (status == Bq2579xStatusOk) {
            // The current, voltage and temperature getters read ADC results, so they depend on
            // this bit.
            status = bus.modify8(Bq2579xRegADCControl,
                                 [](uint8_t v) { return static_cast<uint8_t>(v | kAdcEn); });
        }
        if (status == Bq2579xStatusOk) {
            // Writes the whole register, which also puts the power-switch field at
            // Bq2579xPowerIdle.
            status = bus.write8(Bq2579xRegChargerControl2, 0x00);
        }
        if (status == Bq2579xStatusOk) {
            // While the ship FET is not marked present, the chip keeps the power-switch field
            // locked at 0, so bq2579x_set_power_switch depends on this step. The battery current
            // bit lets the ADC measure discharge, and clearing the external limit stops the pin
            // from capping the input current.
            status = bus.modify8(Bq2579xRegChargerControl5, [](uint8_t v) {
                return static_cast<uint8_t>((v | kCtrl5SfetPresent | kCtrl5EnIbat) &
                                            ~kCtrl5EnExtilim);
            });
        }
        if (status == Bq2579xStatusOk) {
            // 500 mA in steps of 10 mA, code 50.
            status = bus.write16(Bq2579xRegInputCurrentLimit, 500 / 10);
        }
        if (status == Bq2579xStatusOk) {
            status = bus.modify8(Bq2579xRegChargerControl0,
                                 [](uint8_t v) { return static_cast<uint8_t>(v | kCtrl0EnIco); });
        }
    }
    return finish(status, "Failed to load config!");
}

Bq2579xStatus bq2579x_set_power_switch(const Bq2579x* instance, Bq2579xPowerSwitch power_switch) {
    molt_check(instance != nullptr);
    molt_check(power_switch <= Bq2579xPowerReset);
    Transfer bus(instance);
    return finish(bus.modify8(Bq2579xRegChargerControl2,
                              [power_switch](uint8_t v) {
                                  // The old field is cleared before the new one is ORed in, or
                                  // else a move from reset (3) to ship mode (2) would stay at 3.
                                  // Starting from 0x00, ship mode writes 0x05 and reset writes
                                  // 0x07. The delay bit makes the chip act without its ten-second
                                  // wait.
                                  return static_cast<uint8_t>(
                                      (v & ~kCtrl2SdrvCtrlMask) |
                                      (power_switch << kCtrl2SdrvCtrlShift) | kCtrl2SdrvDly);
                              }),
                  "Failed to set power switch!");
}

Bq2579xStatus bq2579x_watchdog_reset(const Bq2579x* instance) {
    molt_check(instance != nullptr);
    Transfer bus(instance);
    // Keeps the other bits, the watchdog time included, unlike the masked write in the base
    // configuration.
    return finish(bus.modify8(Bq2579xRegChargerControl1,
                              [](uint8_t v) { return static_cast<uint8_t>(v | kCtrl1WdRst); }),
                  "Failed to reset watchdog!");
}

Bq2579xStatus bq2579x_set_input_current_limit_ma(const Bq2579x* instance, uint16_t current_ma) {
    // The register counts 10 mA steps and the division rounds down: 505 becomes code 50 and reads
    // back as 500. The top value, 3300, is code 330.
    molt_check(current_ma <= 3300);
    return set16(instance, Bq2579xRegInputCurrentLimit, current_ma / 10,
                 "Failed to set input current limit!");
}

Bq2579xStatus bq2579x_set_charge_voltage_limit_ma(const Bq2579x* instance, uint16_t voltage_mv) {
    // 4.0 to 4.4 V for each of the two cells. 8400 mV becomes code 840; the highest code, 880,
    // fits the eleven-bit mask, so the mask never changes a value that passed this check.
    molt_check(voltage_mv >= 8000 && voltage_mv <= 8800);
    return set16(instance, Bq2579xRegChargeVoltageLimit, (voltage_mv / 10) & kVregMask,
                 "Failed to set charge voltage limit!");
}

Bq2579xStatus bq2579x_set_charge_current_limit_ma(const Bq2579x* instance, uint16_t current_ma) {
    // Zero is accepted and written as code 0; 5000 becomes code 500.
    molt_check(current_ma <= 5000);
    return set16(instance, Bq2579xRegChargeCurrentLimit, current_ma / 10,
                 "Failed to set charge current limit!");
}

Bq2579xStatus bq2579x_get_ibus_ma(const Bq2579x* instance, int16_t* value) {
    // Two's complement with 1 mA steps: 0xFF38 is -200 mA.
    return get16(instance, Bq2579xRegIBUSADC, value,
                 [](uint16_t raw) { return static_cast<int16_t>(raw); }, "Failed to get IBUS!");
}

Bq2579xStatus bq2579x_get_ibat_ma(const Bq2579x* instance, int16_t* value) {
    // Positive while the battery charges and negative while it discharges; the negative readings
    // need the battery current bit set by the base configuration.
    return get16(instance, Bq2579xRegIBATADC, value,
                 [](uint16_t raw) { return static_cast<int16_t>(raw); }, "Failed to get IBAT!");
}

Bq2579xStatus bq2579x_get_vbus_mv(const Bq2579x* instance, uint16_t* value) {
    // The ADC already counts in millivolts, so the raw value passes unchanged, as for VBAT and
    // VSYS below.
    return get16(instance, Bq2579xRegVBUSADC, value, [](uint16_t raw) { return raw; },
                 "Failed to get VBUS!");
}

Bq2579xStatus bq2579x_get_vbat_mv(const Bq2579x* instance, uint16_t* value) {
    return get16(instance, Bq2579xRegVBATADC, value, [](uint16_t raw) { return raw; },
                 "Failed to get VBAT!");
}

Bq2579xStatus bq2579x_get_vsys_mv(const Bq2579x* instance, uint16_t* value) {
    return get16(instance, Bq2579xRegVSYSADC, value, [](uint16_t raw) { return raw; },
                 "Failed to get VSYS!");
}

Bq2579xStatus bq2579x_get_bat_pct(const Bq2579x* instance, float* value) {
    // The thermistor's voltage ratio, not a charge level; bq2579x_get_temperature_battery_celsius
    // turns it into degrees.
    return get16(instance, Bq2579xRegTSADC, value,
                 [](uint16_t raw) { return static_cast<float>(raw) * kTsPercentPerUnit; },
                 "Failed to get battery percentage!");
}

float bq2579x_die_temperature_from_raw(uint16_t raw) {
    // Signed half degrees: 50 gives 25.0 and 0xFFF6, which is -10, gives -5.0. Without the cast to
    // int16_t first, a temperature below zero would come out as a huge positive one.
    return static_cast<float>(static_cast<int16_t>(raw)) / 2.0f;
}

Bq2579xStatus bq2579x_get_charger_temperature(const Bq2579x* instance, float* value) {
    return get16(instance, Bq2579xRegTDIEADC, value, bq2579x_die_temperature_from_raw,
                 "Failed to get charger temperature!");
}

// Solves the divider for the thermistor's conductance, takes off the parallel resistor's share,
// and feeds the resistance to the B equation. At 50 percent the conductance is 0.5 / 2615 - 1 /
// 31600, so r is about 6267 ohms and the result about 37.8 degrees.
Bq2579xStatus bq2579x_thermistor_celsius_from_pct(float pct, float* celsius) {
    molt_check(celsius != nullptr);
    const float p = pct / 100.0f;
    // TS = REGN x (31.6k || R) / (5.23k + (31.6k || R)): no resistance at all at p = 0, and at
    // p >= 31.6 / 36.83 the parallel resistor alone already gives that ratio.
    const float conductance = (1.0f - p) / (kTsUpperOhm * p) - 1.0f / kTsParallelOhm;
    // Negated comparisons, so that a NaN is rejected too; `celsius` is left unwritten.
    if (!(p > 0.0f) || !(conductance > 0.0f) || !std::isfinite(conductance)) {
        return Bq2579xStatusOutOfRange;
    }
    const float r = 1.0f / conductance;
    // At exactly 10 kOhm the logarithm is 0 and the result is the 25-degree reference; a smaller
    // resistance means a higher temperature.
    const float kelvin =
        1.0f / (1.0f / kThermistorRefKelvin + std::log(r / kThermistorOhm) / kThermistorBeta);
    if (!std::isfinite(kelvin)) {
        return Bq2579xStatusOutOfRange;
    }
    *celsius = kelvin - kKelvinOffset;
    return Bq2579xStatusOk;
}

Bq2579xStatus bq2579x_get_temperature_battery_celsius(const Bq2579x* instance, float* value) {
    molt_check(instance != nullptr);
    // Checked here because bq2579x_get_bat_pct is given only the local `pct`; a null output is
    // thus caught before the bus is used.
    molt_check(value != nullptr);
    float pct = 0;
    const Bq2579xStatus status = bq2579x_get_bat_pct(instance, &pct);
    // No message here, as the failed read has already been logged.
    if (status != Bq2579xStatusOk) {
        return status;
    }
    const Bq2579xStatus converted = bq2579x_thermistor_celsius_from_pct(pct, value);
    // The conversion itself logs nothing, so the rejected reading is reported here.
    if (converted != Bq2579xStatusOk) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Battery thermistor reading out of range: %.2f%%",
                              static_cast<double>(pct));
    }
    return converted;
}

Bq2579xStatus bq2579x_get_input_current_limit_ma(const Bq2579x* instance, uint16_t* value) {
    // The inverse of the setter: code 50 reads as 500 mA.
    return get16(instance, Bq2579xRegInputCurrentLimit, value,
                 [](uint16_t raw) { return static_cast<uint16_t>(raw * 10); },
                 "Failed to get input current limit!");
}

Bq2579xStatus bq2579x_get_charge_voltage_limit_ma(const Bq2579x* instance, uint16_t* value) {
    // Steps of 10 mV: code 840 reads as 8400.
    return get16(instance, Bq2579xRegChargeVoltageLimit, value,
                 [](uint16_t raw) { return static_cast<uint16_t>(raw * 10); },
                 "Failed to get charge voltage limit!");
}

Bq2579xStatus bq2579x_get_charge_current_limit_ma(const Bq2579x* instance, uint16_t* value) {
    return get16(instance, Bq2579xRegChargeCurrentLimit, value,
                 [](uint16_t raw) { return static_cast<uint16_t>(raw * 10); },
                 "Failed to get charge current limit!");
}

Bq2579xStatus bq2579x_get_ico_current_limit_ma(const Bq2579x* instance, uint16_t* value) {
    // The mask drops the bits above the nine-bit limit before scaling.
    return get16(instance, Bq2579xRegICOCurrentLimit, value,
                 [](uint16_t raw) { return static_cast<uint16_t>((raw & kIcoIlimMask) * 10); },
                 "Failed to get ICO current limit!");
}

Bq2579xStatus bq2579x_charge_is_enabled(const Bq2579x* instance, bool* value) {
    molt_check(instance != nullptr);
    molt_check(value != nullptr);
    uint8_t raw = 0;
    Bq2579xStatus status;
    {
        Transfer bus(instance);
        // Reads the enable bit, which is a setting; whether current is actually flowing into the
        // battery is told by chg_stat in the charger status.
        status = bus.read8(Bq2579xRegChargerControl0, &raw);
    }
    if (status == Bq2579xStatusOk) {
        *value = (raw & kCtrl0EnChg) != 0;
    }
    return finish(status, "Failed to get charge enable status!");
}

Bq2579xStatus bq2579x_get_charger_status(const Bq2579x* instance, Bq2579xChargerStatusReg* value) {
    // Five bytes, 0x1B to 0x1F, taken in one transfer.
    return get_block(instance, Bq2579xRegChargerStatus0, value, "Failed to get charger status!");
}

Bq2579xStatus bq2579x_get_charger_fault(const Bq2579x* instance, Bq2579xFaultStatusReg* value) {
    // Two bytes, 0x20 and 0x21, holding the present state of the faults rather than latched
    // events.
    return get_block(instance, Bq2579xRegFaultStatus0, value, "Failed to get charger fault!");
}

Bq2579xStatus bq2579x_get_charger_irq_flags(const Bq2579x* instance, Bq2579xChargerFlagReg* value) {
    // Takes 0x22 to 0x25 in one transfer. Because the read clears them, the caller must handle
    // every flag it needs from this one result; a second call reports only newer events.
    return get_block(instance, Bq2579xRegChargerFlag0, value, "Failed to get charger irq flags!");
}

}  // extern "C"
