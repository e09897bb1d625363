// INA4230 four-channel current, voltage and power monitor (continuous conversion), and the table
// of the application processor's twenty rails on five of them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt/core/string.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Ina4230RegChannelShuntVoltage = 0,
    Ina4230RegChannelBusVoltage = 1,
    Ina4230RegChannelCurrent = 2,
    Ina4230RegChannelPower = 3,
    Ina4230RegChannelEnergy = 4,
    Ina4230RegChannelCalibration = 5,
    Ina4230RegChannelAlertLimit = 6,
    Ina4230RegChannelAlertConfig = 7,
    Ina4230RegConfig1 = 0x20,
    Ina4230RegConfig2 = 0x21,
    Ina4230RegFlag = 0x22,
    Ina4230RegManufacturerID = 0x7E,
} Ina4230Reg;

typedef enum {
    Ina4230ModeShutdown = 0,
    Ina4230ModeShuntTrig = 1,
    Ina4230ModeBusTrig = 2,
    Ina4230ModeShuntBusTrig = 3,
    Ina4230ModeShutdown2 = 4,
    Ina4230ModeShuntCont = 5,
    Ina4230ModeBusCont = 6,
    Ina4230ModeShuntBusCont = 7,
} Ina4230Mode;

typedef enum {
    Ina4230AdcConvTime140us = 0,
    Ina4230AdcConvTime204us = 1,
    Ina4230AdcConvTime332us = 2,
    Ina4230AdcConvTime588us = 3,
    Ina4230AdcConvTime1100us = 4,
    Ina4230AdcConvTime2116us = 5,
    Ina4230AdcConvTime4156us = 6,
    Ina4230AdcConvTime8244us = 7,
} Ina4230AdcConvTime;

typedef enum {
    Ina4230AvgSamples1 = 0,
    Ina4230AvgSamples4 = 1,
    Ina4230AvgSamples16 = 2,
    Ina4230AvgSamples64 = 3,
    Ina4230AvgSamples128 = 4,
    Ina4230AvgSamples256 = 5,
    Ina4230AvgSamples512 = 6,
    Ina4230AvgSamples1024 = 7,
} Ina4230AvgSamples;

typedef enum {
    Ina4230Gain81_92mV = 0,
    Ina4230Gain20_48mV = 1,
} Ina4230Gain;

typedef struct {
    uint16_t calibration; /* 15-bit shunt_cal */
    uint16_t alert_config;
    uint16_t alert_limit;
    MoltString* name;
    float current_lsb;
    float power_lsb;
    float energy_lsb;
    Ina4230Gain v_shunt_range;
} Ina4230ChannelConfig;

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
    Ina4230Mode mode;
    uint16_t config1;
    uint16_t config2;
    Ina4230ChannelConfig channel_config[4];
} Ina4230;

/* None if the chip does not answer (nothing stays allocated). Otherwise converts continuously on
 * all four channels (1100 us, 64 samples). */
Ina4230* ina4230_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address);
/* Frees the instance and its names; none is allowed. */
void ina4230_free(Ina4230* instance);
void ina4230_set_config(Ina4230* instance, Ina4230AdcConvTime shunt_time,
                        Ina4230AdcConvTime bus_time, Ina4230AvgSamples avg, Ina4230Mode mode);
/* A shunt voltage above 81.92 mV at the largest current, or a calibration that does not fit, is a
 * programming error (failed check). */
void ina4230_set_config_channel(Ina4230* instance, uint8_t channel, const char* name,
                                float shunt_resistance_om, float max_expected_current_a);
/* Each returns 0 when its read fails. */
float ina4230_get_bus_voltage_v(Ina4230* instance, uint8_t channel);
float ina4230_get_shunt_voltage_mv(Ina4230* instance, uint8_t channel);
float ina4230_get_current_a(Ina4230* instance, uint8_t channel);
float ina4230_get_power_w(Ina4230* instance, uint8_t channel);
const char* ina4230_get_channel_name(const Ina4230* instance, uint8_t channel);

/* The rail table: five chips, four channels each. */
typedef struct {
    const char* name; /* 19 characters, padded with spaces */
    float shunt_om;
    float max_current_a;
} Ina4230Rail;

#define INA4230_RAIL_CHIPS 5
extern const uint8_t ina4230_rail_addresses[INA4230_RAIL_CHIPS];
extern const Ina4230Rail ina4230_rails[INA4230_RAIL_CHIPS][4];

#ifdef __cplusplus
}
#endif
