// BQ25792 / BQ25798 I2C buck-boost charger for a two-cell battery: part detection, the base
// configuration, ADC channels, limits, status, faults, read-to-clear flags, the power-path switch
// and the watchdog.
//
// The instance holds only what init settles (bus, address, part); it is never written after
// that, so the power service and the charger interrupt (on the expander worker) may use it at the
// same time. Each operation takes the bus for all its transfers.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Bq2579xRegMinimalSystemVoltage = 0x00,
    Bq2579xRegChargeVoltageLimit = 0x01,
    Bq2579xRegChargeCurrentLimit = 0x03,
    Bq2579xRegInputVoltageLimit = 0x05,
    Bq2579xRegInputCurrentLimit = 0x06,
    Bq2579xRegPrechargeControl = 0x08,
    Bq2579xRegTerminationControl = 0x09,
    Bq2579xRegRechargeControl = 0x0A,
    Bq2579xRegVOTGRegulation = 0x0B,
    Bq2579xRegIOTGRegulation = 0x0D,
    Bq2579xRegTimerControl = 0x0E,
    Bq2579xRegChargerControl0 = 0x0F,
    Bq2579xRegChargerControl1 = 0x10,
    Bq2579xRegChargerControl2 = 0x11,
    Bq2579xRegChargerControl3 = 0x12,
    Bq2579xRegChargerControl4 = 0x13,
    Bq2579xRegChargerControl5 = 0x14,
    Bq2579xRegMPPTControl = 0x15,
    Bq2579xRegTemperatureControl = 0x16,
    Bq2579xRegNTCControl0 = 0x17,
    Bq2579xRegNTCControl1 = 0x18,
    Bq2579xRegICOCurrentLimit = 0x19,
    Bq2579xRegChargerStatus0 = 0x1B,
    Bq2579xRegChargerStatus1 = 0x1C,
    Bq2579xRegChargerStatus2 = 0x1D,
    Bq2579xRegChargerStatus3 = 0x1E,
    Bq2579xRegChargerStatus4 = 0x1F,
    Bq2579xRegFaultStatus0 = 0x20,
    Bq2579xRegFaultStatus1 = 0x21,
    Bq2579xRegChargerFlag0 = 0x22,
    Bq2579xRegChargerFlag1 = 0x23,
    Bq2579xRegChargerFlag2 = 0x24,
    Bq2579xRegChargerFlag3 = 0x25,
    Bq2579xRegFaultFlag0 = 0x26,
    Bq2579xRegFaultFlag1 = 0x27,
    Bq2579xRegChargerMask0 = 0x28,
    Bq2579xRegChargerMask1 = 0x29,
    Bq2579xRegChargerMask2 = 0x2A,
    Bq2579xRegChargerMask3 = 0x2B,
    Bq2579xRegFaultMask0 = 0x2C,
    Bq2579xRegFaultMask1 = 0x2D,
    Bq2579xRegADCControl = 0x2E,
    Bq2579xRegADCFunctionDisable0 = 0x2F,
    Bq2579xRegADCFunctionDisable1 = 0x30,
    Bq2579xRegIBUSADC = 0x31,
    Bq2579xRegIBATADC = 0x33,
    Bq2579xRegVBUSADC = 0x35,
    Bq2579xRegVAC1ADC = 0x37,
    Bq2579xRegVAC2ADC = 0x39,
    Bq2579xRegVBATADC = 0x3B,
    Bq2579xRegVSYSADC = 0x3D,
    Bq2579xRegTSADC = 0x3F,
    Bq2579xRegTDIEADC = 0x41,
    Bq2579xRegDPlusADC = 0x43,
    Bq2579xRegDMinusADC = 0x45,
    Bq2579xRegDPDMDriver = 0x47,
    Bq2579xRegPartInformation = 0x48,
} Bq2579xReg;

typedef enum {
    Bq2579xStatusUnknown = 0,
    Bq2579xStatusOk = 1,
    Bq2579xStatusError = -1,
    Bq2579xStatusTimeout = -2,
    /* The chip answered with a value that has no meaning (a thermistor reading outside the
     * divider's range). */
    Bq2579xStatusOutOfRange = -3,
} Bq2579xStatus;

typedef enum {
    Bq2579xChipBq25792 = 0,
    Bq2579xChipBq25798 = 1,
} Bq2579xChip;

typedef enum {
    Bq2579xPowerIdle = 0,
    Bq2579xPowerShutdown = 1,
    Bq2579xPowerShipMode = 2,
    Bq2579xPowerReset = 3,
} Bq2579xPowerSwitch;

typedef enum {
    Bq2579xWatchdogTimeDisabled = 0,
} Bq2579xWatchdogTime;

typedef enum {
    Bq2579xChargerStatus1VbusNoInput = 0,
    Bq2579xChargerStatus1VbusSdp = 1,
    Bq2579xChargerStatus1VbusCdp = 2,
    Bq2579xChargerStatus1VbusDcp = 3,
    Bq2579xChargerStatus1VbusHVDCP = 4,
    Bq2579xChargerStatus1VbusUnknown = 5,
    Bq2579xChargerStatus1VbusNonStandard = 6,
    Bq2579xChargerStatus1VbusOtg = 7,
    Bq2579xChargerStatus1VbusNotQualified = 8,
    Bq2579xChargerStatus1VbusVbus = 11,
    Bq2579xChargerStatus1VbusBackup = 12,
} Bq2579xChargerStatus1Vbus;

typedef enum {
    Bq2579xChargerStatus1ChargeNot = 0,
    Bq2579xChargerStatus1ChargeTrickle = 1,
    Bq2579xChargerStatus1ChargePre = 2,
    Bq2579xChargerStatus1ChargeFast = 3,
    Bq2579xChargerStatus1ChargeTaper = 4,
    Bq2579xChargerStatus1ChargeTopOff = 6,
    Bq2579xChargerStatus1ChargeTermination = 7,
} Bq2579xChargerStatus1Charge;

typedef enum {
    Bq2579xChargerStatus2IcoDisabled = 0,
    Bq2579xChargerStatus2IcoOptimization = 1,
    Bq2579xChargerStatus2IcoMaximum = 2,
} Bq2579xChargerStatus2Ico;

/* Charger Status 0..4 (0x1B-0x1F). */
typedef union {
    struct {
        uint8_t vbus_present_stat : 1, ac1_present_stat : 1, ac2_present_stat : 1, pg_stat : 1,
            poorsrc_stat : 1, wd_stat : 1, vindpm_stat : 1, iindpm_stat : 1;
        uint8_t bc12_done_stat : 1, vbus_stat : 4, chg_stat : 3;
        uint8_t vbat_present_stat : 1, dpdm_stat : 1, treg_stat : 1, : 3, ico_stat : 2;
        uint8_t : 1, prechg_tmr_stat : 1, trichg_tmr_stat : 1, chg_tmr_stat : 1, vsys_stat : 1,
            adc_done_stat : 1, acrb1_stat : 1, acrb2_stat : 1;
        uint8_t ts_hot_stat : 1, ts_warm_stat : 1, ts_cool_stat : 1, ts_cold_stat : 1,
            vbatotg_low_stat : 1, : 3;
    };
    uint8_t data[5];
} Bq2579xChargerStatusReg;

/* Fault Status 0..1 (0x20-0x21). */
typedef union {
    struct {
        uint8_t vac1_ovp_stat : 1, vac2_ovp_stat : 1, conv_ocp_stat : 1, ibat_ocp_stat : 1,
            ibus_ocp_stat : 1, vbat_ovp_stat : 1, vbus_ovp_stat : 1, ibat_reg_stat : 1;
        uint8_t : 2, tshut_stat : 1, : 1, otg_uvp_stat : 1, otg_ovp_stat : 1, vsys_ovp_stat : 1,
            vsys_short_stat : 1;
    };
    uint8_t data[2];
} Bq2579xFaultStatusReg;

/* Charger Flag 0..3 (0x22-0x25); reading clears them in the chip. */
typedef union {
    struct {
        uint8_t vbus_present_flag : 1, ac1_present_flag : 1, ac2_present_flag : 1, pg_flag : 1,
            poorsrc_flag : 1, wd_flag : 1, vindpm_flag : 1, iindpm_flag : 1;
        uint8_t bc12_done_flag : 1, vbat_present_flag : 1, treg_flag : 1, : 1, vbus_flag : 1, : 1,
            ico_flag : 1, chg_flag : 1;
        uint8_t topoff_tmr_flag : 1, prechg_tmr_flag : 1, trichg_tmr_flag : 1, chg_tmr_flag : 1,
            vsys_flag : 1, adc_done_flag : 1, dpdm_done_flag : 1, : 1;
        uint8_t ts_hot_flag : 1, ts_warm_flag : 1, ts_cool_flag : 1, ts_cold_flag : 1,
            vbatotg_low_flag : 1, : 3;
    };
    uint8_t data[4];
} Bq2579xChargerFlagReg;

typedef void (*Bq2579xCallback)(void* context);

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
    const GpioPin* pin_interrupt; /* none on this board */
    Bq2579xCallback callback;     /* called by the driver's interrupt handler; unused here */
    void* context;
    Bq2579xChip chip;
} Bq2579x;

/* None if the chip does not answer. An unknown part number or a failed base configuration is
 * fatal. */
Bq2579x* bq2579x_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                      const GpioPin* pin_interrupt);
Bq2579xStatus bq2579x_load_default_config(const Bq2579x* instance);
Bq2579xStatus bq2579x_set_power_switch(const Bq2579x* instance, Bq2579xPowerSwitch power_switch);
Bq2579xStatus bq2579x_watchdog_reset(const Bq2579x* instance);

/* Out-of-range arguments are failed checks. */
Bq2579xStatus bq2579x_set_input_current_limit_ma(const Bq2579x* instance, uint16_t current_ma);
Bq2579xStatus bq2579x_set_charge_voltage_limit_ma(const Bq2579x* instance, uint16_t voltage_mv);
Bq2579xStatus bq2579x_set_charge_current_limit_ma(const Bq2579x* instance, uint16_t current_ma);

/* Getters: the output is written only on success. */
Bq2579xStatus bq2579x_get_ibus_ma(const Bq2579x* instance, int16_t* value);
Bq2579xStatus bq2579x_get_ibat_ma(const Bq2579x* instance, int16_t* value);
Bq2579xStatus bq2579x_get_vbus_mv(const Bq2579x* instance, uint16_t* value);
Bq2579xStatus bq2579x_get_vbat_mv(const Bq2579x* instance, uint16_t* value);
Bq2579xStatus bq2579x_get_vsys_mv(const Bq2579x* instance, uint16_t* value);
/* The TS pin voltage in percent of REGN. */
Bq2579xStatus bq2579x_get_bat_pct(const Bq2579x* instance, float* value);
Bq2579xStatus bq2579x_get_charger_temperature(const Bq2579x* instance, float* value);
/* The battery thermistor (10 kOhm, B 3380 K) behind the board's TS divider. A TS reading at
 * either end of the divider's range has no temperature: Bq2579xStatusOutOfRange. */
Bq2579xStatus bq2579x_get_temperature_battery_celsius(const Bq2579x* instance, float* value);
Bq2579xStatus bq2579x_get_input_current_limit_ma(const Bq2579x* instance, uint16_t* value);
/* Millivolts, despite the name. */
Bq2579xStatus bq2579x_get_charge_voltage_limit_ma(const Bq2579x* instance, uint16_t* value);
Bq2579xStatus bq2579x_get_charge_current_limit_ma(const Bq2579x* instance, uint16_t* value);
Bq2579xStatus bq2579x_get_ico_current_limit_ma(const Bq2579x* instance, uint16_t* value);
Bq2579xStatus bq2579x_charge_is_enabled(const Bq2579x* instance, bool* value);
Bq2579xStatus bq2579x_get_charger_status(const Bq2579x* instance, Bq2579xChargerStatusReg* value);
Bq2579xStatus bq2579x_get_charger_fault(const Bq2579x* instance, Bq2579xFaultStatusReg* value);
Bq2579xStatus bq2579x_get_charger_irq_flags(const Bq2579x* instance, Bq2579xChargerFlagReg* value);

/* The die-temperature and thermistor conversions, for tables of worked values. */
float bq2579x_die_temperature_from_raw(uint16_t raw);
Bq2579xStatus bq2579x_thermistor_celsius_from_pct(float pct, float* celsius);

#ifdef __cplusplus
}
#endif
