// INA4230 driver.
#include <ina4230/ina4230.h>

#include <ina219/ina219.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

namespace {

// Each register access takes the bus, moves one 16-bit value high byte first and gives the bus
// back, so other users of the bus can run between two accesses. ina4230_init probes the chip,
// creates the instance and starts conversion. ina4230_set_config_channel then picks a shunt range
// and computes the scale factors kept in `channel_config`. The getters multiply raw register
// counts by those factors, so a channel must be configured before its shunt voltage, current or
// power is read; bus voltage has a fixed scale. The range bits of all four channels share
// `config2`.
constexpr const char* kTag = "Ina4230";
constexpr uint32_t kTimeoutUs = 1'000'000;

// Sends the register number and both value bytes in one transfer: 0xF727 to 0x20 goes out as 20 F7
// 27.
bool write_reg(const Ina4230* d, uint8_t reg, uint16_t value) {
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

// The pointer write and the read under one taken bus.
bool read_reg(const Ina4230* d, uint8_t reg, uint16_t* value) {
    uint8_t rx[2] = {};
    molt_hal_i2c_acquire(d->i2c_handle);
    int result = molt_hal_i2c_master_tx_blocking(d->i2c_handle, d->address, &reg, 1, kTimeoutUs);
    // The bus must be released on this path too, or it would stay taken. `*value` is written only
    // after both transfers succeed.
    if (result < 0) {
        molt_hal_i2c_release(d->i2c_handle);
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Failed to write reg address 0x%02X for reading", reg);
        return false;
    }
    result = molt_hal_i2c_master_rx_blocking(d->i2c_handle, d->address, rx, 2, kTimeoutUs);
    molt_hal_i2c_release(d->i2c_handle);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read reg 0x%02X", reg);
        return false;
    }
    *value = static_cast<uint16_t>(rx[0] << 8 | rx[1]);
    return true;
}

// Channel registers repeat every 8 addresses: calibration of channel 3 is 3 * 8 + 5 = 0x1D. The
// check also protects the getters, which index `channel_config` with the same number afterwards.
uint8_t channel_reg(uint8_t channel, Ina4230Reg k) {
    molt_check(channel < 4);
    return static_cast<uint8_t>(channel * 8 + k);
}

}  // namespace

extern "C" {

Ina4230* ina4230_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address) {
    molt_check(i2c_handle != nullptr);
    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    // Probing comes before the allocation, so there is nothing to undo here.
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag, "INA4230 device not ready at address 0x%02X",
                              address);
        return nullptr;
    }
    auto* d = static_cast<Ina4230*>(molt_malloc(sizeof(Ina4230)));
    d->i2c_handle = i2c_handle;
    d->address = address;
    for (Ina4230ChannelConfig& c : d->channel_config) {
        c.name = molt_string_alloc();
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "INA4230 device ready at address 0x%02X", address);
    // Needs `i2c_handle` and `address` already stored, since the register helpers take them from
    // the instance.
    ina4230_set_config(d, Ina4230AdcConvTime1100us, Ina4230AdcConvTime1100us, Ina4230AvgSamples64,
                       Ina4230ModeShuntBusCont);
    // Later range changes flip one bit of this copy, so it starts from the chip's own value.
    uint16_t config2 = 0;
    if (read_reg(d, Ina4230RegConfig2, &config2)) {
        d->config2 = config2;
    }
    return d;
}

void ina4230_free(Ina4230* d) {
    if (d == nullptr) {
        return;
    }
    // The name pointers live inside the instance, so they go first.
    for (Ina4230ChannelConfig& c : d->channel_config) {
        molt_string_free(c.name);
    }
    molt_free(d);
}

void ina4230_set_config(Ina4230* d, Ina4230AdcConvTime shunt_time, Ina4230AdcConvTime bus_time,
                        Ina4230AvgSamples avg, Ina4230Mode mode) {
    molt_check(d != nullptr);
    d->mode = mode;
    uint16_t unused = 0;
    (void)read_reg(d, Ina4230RegConfig1, &unused);
    // Averaging sits at bit 9, bus time at 6, shunt time at 3, mode at 0, and 0xF enables the four
    // channels. The values from ina4230_init give 0xF000 + 0x600 + 0x100 + 0x20 + 7 = 0xF727.
    d->config1 = static_cast<uint16_t>(0xF << 12 | (avg & 7) << 9 | (bus_time & 7) << 6 |
                                       (shunt_time & 7) << 3 | (mode & 7));
    (void)write_reg(d, Ina4230RegConfig1, d->config1);
}

void ina4230_set_config_channel(Ina4230* d, uint8_t channel, const char* name,
                                float shunt_resistance_om, float max_expected_current_a) {
    molt_check(d != nullptr);
    molt_check(channel < 4);
    molt_check(name != nullptr);
    Ina4230ChannelConfig& c = d->channel_config[channel];
    const float v = shunt_resistance_om * max_expected_current_a;
    molt_check(v <= 0.08192f);
    unsigned divisor = 1;
    // At or below 20.48 mV the finer range is used: 0.05 ohm x 0.3 A = 0.015 V takes it, 0.01 ohm
    // x 6 A = 0.06 V does not.
    if (v > 0.02048f) {
        c.v_shunt_range = Ina4230Gain81_92mV;
        d->config2 = static_cast<uint16_t>(d->config2 & ~(1u << channel));
    } else {
        c.v_shunt_range = Ina4230Gain20_48mV;
        d->config2 = static_cast<uint16_t>(d->config2 | (1u << channel));
        // The fine range has a step four times smaller, so the same current gives four times the
        // count and the calibration shrinks to match.
        divisor = 4;
    }
    c.current_lsb = ina2xx_current_lsb(max_expected_current_a);
    c.power_lsb = 32.0f * c.current_lsb;
    c.energy_lsb = c.power_lsb;
    // Both steps round down. 10 uA and 0.05 ohm give 10240, then 10240 / 4 = 2560 in the fine
    // range.
    const auto cal = static_cast<uint16_t>(static_cast<uint16_t>(
                         0.00512 / (static_cast<double>(c.current_lsb) * shunt_resistance_om)) /
                     divisor);
    molt_check((cal & 0x8000) == 0);
    c.calibration = cal;
    molt_string_set_str(c.name, name);
    (void)write_reg(d, Ina4230RegConfig2, d->config2);
    (void)write_reg(d, channel_reg(channel, Ina4230RegChannelCalibration), cal);
}

float ina4230_get_bus_voltage_v(Ina4230* d, uint8_t channel) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    if (!read_reg(d, channel_reg(channel, Ina4230RegChannelBusVoltage), &raw)) {
        return 0;
    }
    // Signed count of 1.6 mV: 750 is 1.2 V.
    return static_cast<float>(static_cast<int16_t>(raw)) * 0.0016f;
}

float ina4230_get_shunt_voltage_mv(Ina4230* d, uint8_t channel) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    if (!read_reg(d, channel_reg(channel, Ina4230RegChannelShuntVoltage), &raw)) {
        return 0;
    }
    // Must match the range bit in the chip: 16000 counts are 10 mV in the fine range but 40 mV in
    // the wide one.
    const float lsb = d->channel_config[channel].v_shunt_range == Ina4230Gain20_48mV ? 0.000625f
                                                                                     : 0.0025f;
    return static_cast<float>(static_cast<int16_t>(raw)) * lsb;
}

float ina4230_get_current_a(Ina4230* d, uint8_t channel) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    if (!read_reg(d, channel_reg(channel, Ina4230RegChannelCurrent), &raw)) {
        return 0;
    }
    // Signed, so reverse current comes out negative.
    return static_cast<float>(static_cast<int16_t>(raw)) * d->channel_config[channel].current_lsb;
}

float ina4230_get_power_w(Ina4230* d, uint8_t channel) {
    molt_check(d != nullptr);
    uint16_t raw = 0;
    if (!read_reg(d, channel_reg(channel, Ina4230RegChannelPower), &raw)) {
        return 0;
    }
    // Power is unsigned, unlike the other readings: at 5.888 mW per count, 1121 is about 6.6 W.
    return static_cast<float>(raw) * d->channel_config[channel].power_lsb;
}

const char* ina4230_get_channel_name(const Ina4230* d, uint8_t channel) {
    molt_check(d != nullptr);
    molt_check(channel < 4);
    return molt_string_get_cstr(d->channel_config[channel].name);
}

}  // extern "C"
