// BQ28Z620 fuel gauge: its standard commands, 16-bit little-endian words, a few converted to
// physical units.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

// Compare with Bq28z620StatusOk rather than testing for non-zero: the errors are negative and
// would count as true, and Unknown is 0.
typedef enum {
    Bq28z620StatusUnknown = 0,
    Bq28z620StatusOk = 1,
    Bq28z620StatusError = -1,
    Bq28z620StatusTimeout = -2,
} Bq28z620Status;

// Command codes double as byte addresses: a word takes its code and the one after it, low byte
// first, which is why most codes are even. AtRate and the four MAC entries have no getter below.
typedef enum {
    Bq28z620StdCmdManufacturerAccessAndControlStatus = 0x00,
    Bq28z620StdCmdAtRate = 0x02,
    Bq28z620StdCmdAtRateTimeToEmpty = 0x04,
    Bq28z620StdCmdTemperature = 0x06,
    Bq28z620StdCmdVoltage = 0x08,
    Bq28z620StdCmdBatteryStatus = 0x0A,
    Bq28z620StdCmdCurrent = 0x0C,
    Bq28z620StdCmdRemainingCapacity = 0x10,
    Bq28z620StdCmdFullChargeCapacity = 0x12,
    Bq28z620StdCmdAverageCurrent = 0x14,
    Bq28z620StdCmdAverageTimeToEmpty = 0x16,
    Bq28z620StdCmdAverageTimeToFull = 0x18,
    Bq28z620StdCmdStandbyCurrent = 0x1A,
    Bq28z620StdCmdStandbyTimeToEmpty = 0x1C,
    Bq28z620StdCmdMaxLoadCurrent = 0x1E,
    Bq28z620StdCmdMaxLoadTimeToEmpty = 0x20,
    Bq28z620StdCmdAveragePower = 0x22,
    Bq28z620StdCmdInternalTemperature = 0x28,
    Bq28z620StdCmdCycleCount = 0x2A,
    Bq28z620StdCmdRelativeStateOfCharge = 0x2C,
    Bq28z620StdCmdStateOfHealth = 0x2E,
    Bq28z620StdCmdChargeVoltage = 0x30,
    Bq28z620StdCmdChargeCurrent = 0x32,
    Bq28z620StdCmdDesignCapacity = 0x3C,
    Bq28z620StdCmdMACSubcmd = 0x3E,
    Bq28z620StdCmdMACData = 0x40,
    Bq28z620StdCmdMACDataSum = 0x60,
    Bq28z620StdCmdMACDataLen = 0x61,
} Bq28z620StdCmd;

// The unnamed fields hold the gaps open, so checksum_valid is bit 9, authcalm bit 12 and sec bits
// 14:13. This relies on the compiler filling bit-fields from the least significant bit. The widths
// must go on adding up to 16.
typedef union {
    struct {
        uint16_t qmax : 1, vok : 1, r_dis : 1, ldmd : 1, : 5, checksum_valid : 1, : 2,
            authcalm : 1, sec : 2, : 1;
    };
    uint16_t raw;
} Bq28z620StdCmdControlStatusRegBits;

// Built like the control status: the error code is in bits 3:0, and bits 10 and 13 are unnamed
// gaps. For example, raw 0x4020 has bits 14 and 5 set, which reads as fully_charged with
// terminate_charge_alarm.
typedef union {
    struct {
        uint16_t error_code : 4, fully_discharged : 1, fully_charged : 1, discharging : 1,
            initialization : 1, remaining_time_alarm : 1, remaining_capacity_alarm : 1, : 1,
            terminate_discharge_alarm : 1, overtemperature_alarm : 1, : 1,
            terminate_charge_alarm : 1, overcharged_alarm : 1;
    };
    uint16_t raw;
} Bq28z620StdCmdBatteryStatusRegBits;

// Created by bq28z620_init. The bus handle is stored as a pointer and used by each getter, so it
// must outlive this object.
typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
    void* context;
} Bq28z620;

/* None if the gauge does not answer. */
Bq28z620* bq28z620_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address);

/* Getters: one transaction each; the output is written only on success. */
Bq28z620Status bq28z620_get_control_status(const Bq28z620* g, Bq28z620StdCmdControlStatusRegBits* out);
// Reads the AtRate figure at 0x04. The estimate from the average current is
// bq28z620_get_average_time_to_empty.
Bq28z620Status bq28z620_get_time_to_empty(const Bq28z620* g, uint16_t* out);
// In degrees Celsius, converted from the gauge's tenths of a kelvin.
Bq28z620Status bq28z620_get_temperature(const Bq28z620* g, float* out);
// In volts, converted from millivolts.
Bq28z620Status bq28z620_get_voltage(const Bq28z620* g, float* out);
Bq28z620Status bq28z620_get_battery_status(const Bq28z620* g, Bq28z620StdCmdBatteryStatusRegBits* out);
// The current and power getters return signed values, so the sign tells the direction of flow.
Bq28z620Status bq28z620_get_current(const Bq28z620* g, int16_t* out);
Bq28z620Status bq28z620_get_remaining_capacity(const Bq28z620* g, uint16_t* out);
Bq28z620Status bq28z620_get_full_charge_capacity(const Bq28z620* g, uint16_t* out);
Bq28z620Status bq28z620_get_average_current(const Bq28z620* g, int16_t* out);
Bq28z620Status bq28z620_get_average_time_to_empty(const Bq28z620* g, uint16_t* out);
Bq28z620Status bq28z620_get_average_time_to_full(const Bq28z620* g, uint16_t* out);
Bq28z620Status bq28z620_get_standby_current(const Bq28z620* g, int16_t* out);
Bq28z620Status bq28z620_get_standby_time_to_empty(const Bq28z620* g, uint16_t* out);
Bq28z620Status bq28z620_get_max_load_current(const Bq28z620* g, int16_t* out);
Bq28z620Status bq28z620_get_max_load_time_to_empty(const Bq28z620* g, uint16_t* out);
Bq28z620Status bq28z620_get_average_power(const Bq28z620* g, int16_t* out);
Bq28z620Status bq28z620_get_internal_temperature(const Bq28z620* g, float* out);
Bq28z620Status bq28z620_get_cycle_count(const Bq28z620* g, uint16_t* out);
// Only the low byte of the word is returned, here and for the state of health.
Bq28z620Status bq28z620_get_relative_state_of_charge(const Bq28z620* g, uint8_t* out);
Bq28z620Status bq28z620_get_state_of_health(const Bq28z620* g, uint8_t* out);
Bq28z620Status bq28z620_get_charging_voltage(const Bq28z620* g, float* out);
Bq28z620Status bq28z620_get_charging_current(const Bq28z620* g, int16_t* out);
Bq28z620Status bq28z620_get_design_capacity(const Bq28z620* g, uint16_t* out);

/* The conversions, for tables of worked values. */
float bq28z620_celsius_from_raw(uint16_t raw);
// Pure arithmetic with no bus access, so it can be called without a gauge.
float bq28z620_volts_from_raw(uint16_t raw);

#ifdef __cplusplus
}
#endif
