// INA219 driver.
#include <ina219/ina219.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

#include <cmath>

namespace {

constexpr const char* kTag = "Ina219";
constexpr uint32_t kTimeoutUs = 1'000'000;
// Added to both conversion times in measure, so a bus reading waits 532 + 200 = 732 us before the
// result is fetched.
constexpr uint32_t kSettleUs = 200;
// The mode bits (0-2) and the gain bits (11-12) are zero here, so init can OR the gain in and
// measure can set the mode without clearing anything first.
constexpr uint16_t kConfigBase = 0x01D0;  // 16 V, 12-bit bus, shunt 12-bit x4, power-down

// The register number goes first, then the value high byte first: 0x9174 for register 5 is sent as
// 05 91 74. The bus is released before the result is checked, so a failed transfer does not leave
// it held.
bool write_reg(const Ina219* d, uint8_t reg, uint16_t value) {
    const uint8_t tx[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    molt_hal_i2c_acquire(d->i2c_handle);
    const int result = molt_hal_i2c_master_tx_blocking(d->i2c_handle, d->address, tx, 3, kTimeoutUs);
    molt_hal_i2c_release(d->i2c_handle);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", reg);
        return false;
    }
    return true;
}

// Two separate transactions: one sets the chip's register pointer, the other reads two bytes from
// it. The bus is released in between, which works because the pointer survives a stop. On failure
// *value is left untouched.
bool read_reg(const Ina219* d, uint8_t reg, uint16_t* value) {
    molt_hal_i2c_acquire(d->i2c_handle);
    int result = molt_hal_i2c_master_tx_blocking(d->i2c_handle, d->address, &reg, 1, kTimeoutUs);
    molt_hal_i2c_release(d->i2c_handle);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Failed to write reg address 0x%02X for reading", reg);
        return false;
    }
    uint8_t rx[2] = {};
    molt_hal_i2c_acquire(d->i2c_handle);
    result = molt_hal_i2c_master_rx_blocking(d->i2c_handle, d->address, rx, 2, kTimeoutUs);
    molt_hal_i2c_release(d->i2c_handle);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read reg 0x%02X", reg);
        return false;
    }
    *value = static_cast<uint16_t>(rx[0] << 8 | rx[1]);
    return true;
}

// Starts one conversion in `mode`, waits for it and reads `reg`; 0 and false on failure.
bool measure(Ina219* d, Ina219Mode mode, uint32_t wait_us, uint8_t reg, uint16_t* raw) {
    d->mode = mode;
    // Only the mode field changes, so the gain and ADC settings chosen at init are sent again with
    // each trigger. A bus reading turns 0x01D0 into 0x01D2.
    d->config.mode = mode;
    if (!write_reg(d, Ina219RegConfig, d->config.raw)) {
        return false;
    }
    // Without this wait the result register would still hold the previous conversion.
    molt_delay_us(wait_us + kSettleUs);
    return read_reg(d, reg, raw);
}

}  // namespace

extern "C" {

float ina2xx_current_lsb(float max_expected_current_a) {
    const float lsb = max_expected_current_a / 32768.0f;
    // Counts of 1e-8 A. For 9 A the LSB is 274.658 uA, which becomes 27465 and then rounds up to
    // 275 uA. Sixteen bits are enough for currents up to about 21.4 A.
    const auto scaled = static_cast<uint16_t>(static_cast<uint32_t>(lsb * 1e8f) & 0xFFFF);
    const float truncated = static_cast<float>(scaled) / 1e8f;
    return std::ceil(truncated / 1e-6f) * 1e-6f;
}

// With 275 uA and 4 mOhm: 0.04096 / 1.1e-6 = 37236.4, cut to 37236 (0x9174).
uint16_t ina219_calibration(float current_lsb, float shunt_resistance_om) {
    return static_cast<uint16_t>(0.04096 / (static_cast<double>(current_lsb) *
                                            static_cast<double>(shunt_resistance_om)));
}

// The instance is allocated here and belongs to the caller, who frees it with molt_free. The bus
// handle is only stored as a pointer, so it must outlive the instance.
Ina219* ina219_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                    float shunt_resistance_om, float max_expected_current_a) {
    molt_check(i2c_handle != nullptr);
    auto* d = static_cast<Ina219*>(molt_malloc(sizeof(Ina219)));
    d->i2c_handle = i2c_handle;
    d->address = address;
    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag, "INA219 device not ready at address 0x%02X",
                              address);
        molt_free(d);
        return nullptr;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "INA219 device ready at address 0x%02X", address);
    // Voltage across the shunt at full current; it picks the smallest range that holds it. 0.004
    // Ohm x 9 A = 0.036 V selects 40 mV. A value on one of the lower limits moves to the next
    // range, while 0.32 V itself is still accepted.
    const float v = shunt_resistance_om * max_expected_current_a;
    if (v < 0.04f) {
        d->v_shunt_max = Ina219Gain40mV;
    } else if (v < 0.08f) {
        d->v_shunt_max = Ina219Gain80mV;
    } else if (v < 0.16f) {
        d->v_shunt_max = Ina219Gain160mV;
    } else if (v <= 0.32f) {
        d->v_shunt_max = Ina219Gain320mV;
    } else {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Calculated shunt voltage %.6f V exceeds maximum for INA219!",
                              static_cast<double>(v));
        molt_crash(nullptr);
    }
    d->current_lsb = ina2xx_current_lsb(max_expected_current_a);
    // The chip fixes the power LSB at 20 current LSBs: 275 uA gives 5.5 mW.
    d->power_lsb = 20.0f * d->current_lsb;
    (void)write_reg(d, Ina219RegCalibration, ina219_calibration(d->current_lsb, shunt_resistance_om));
    // The gain lands in bits 11-12: the 80 mV range gives 1 << 11 | 0x01D0 = 0x09D0.
    d->config.raw = static_cast<uint16_t>(d->v_shunt_max << 11 | kConfigBase);
    d->mode = Ina219ModePowerDown;
    (void)write_reg(d, Ina219RegConfig, d->config.raw);
    // These times belong to the ADC settings in kConfigBase; change them together, or measure may
    // read too early.
    d->bus_conv_time_us = 532;
    d->shunt_conv_time_us = 2130;
    return d;
}

float ina219_get_bus_voltage_v(Ina219* d) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    if (!measure(d, Ina219ModeBusTrig, d->bus_conv_time_us, Ina219RegBusVoltage, &raw)) {
        return 0;
    }
    // Bit 0 says that the chip's current or power calculation overflowed. The voltage does not
    // depend on that calculation, so it is still returned.
    if (raw & 1) {
        molt_log_print_format(MoltLogLevelWarn, kTag, "Bus voltage overflow detected!");
    }
    // The voltage sits above three low bits, in 4 mV steps: 0x5D52 >> 3 = 2986, or 11.944 V.
    return static_cast<float>(raw >> 3) * 0.004f;
}

float ina219_get_shunt_voltage_mv(Ina219* d) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    if (!measure(d, Ina219ModeShuntTrig, d->shunt_conv_time_us, Ina219RegShuntVoltage, &raw)) {
        return 0;
    }
    // Signed, in 10 uV steps, so reverse current gives a negative voltage: 800 counts are 8 mV.
    return static_cast<float>(static_cast<int16_t>(raw)) * 0.01f;
}

float ina219_get_current_a(Ina219* d) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    // The chip derives current from the shunt voltage and the calibration register, so a shunt
    // conversion is enough.
    if (!measure(d, Ina219ModeShuntTrig, d->shunt_conv_time_us, Ina219RegCurrent, &raw)) {
        return 0;
    }
    return static_cast<float>(static_cast<int16_t>(raw)) * d->current_lsb;
}

float ina219_get_power_w(Ina219* d) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    // Power needs both voltages, so both conversion times are waited for: 532 + 2130 + 200 = 2862
    // us. The result is unsigned, unlike the current.
    if (!measure(d, Ina219ModeShuntBusTrig, d->bus_conv_time_us + d->shunt_conv_time_us,
                 Ina219RegPower, &raw)) {
        return 0;
    }
    return static_cast<float>(raw) * d->power_lsb;
}

}  // extern "C"
