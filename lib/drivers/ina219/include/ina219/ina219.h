// INA219 current and power monitor: calibration from the shunt and the largest expected current,
// one triggered conversion per reading (the chip sleeps in between), SI units.
#pragma once

#include <stdint.h>

#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Ina219RegConfig = 0,
    Ina219RegShuntVoltage = 1,
    Ina219RegBusVoltage = 2,
    Ina219RegPower = 3,
    Ina219RegCurrent = 4,
    Ina219RegCalibration = 5,
} Ina219Reg;

typedef enum {
    Ina219Gain40mV = 0,
    Ina219Gain80mV = 1,
    Ina219Gain160mV = 2,
    Ina219Gain320mV = 3,
} Ina219Gain;

typedef enum {
    Ina219ModePowerDown = 0,
    Ina219ModeShuntTrig = 1,
    Ina219ModeBusTrig = 2,
    Ina219ModeShuntBusTrig = 3,
    Ina219ModeAdcOff = 4,
    Ina219ModeShuntCont = 5,
    Ina219ModeBusCont = 6,
    Ina219ModeShuntBusCont = 7,
} Ina219Mode;

typedef union {
    struct {
        uint16_t mode : 3, sadc : 4, badc : 4, pg : 2, brng : 1, : 1, rst : 1;
    };
    uint16_t raw;
} Ina219ConfigRegBits;

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
    float current_lsb;
    float power_lsb;
    Ina219Gain v_shunt_max;
    Ina219Mode mode;
    Ina219ConfigRegBits config;
    uint32_t bus_conv_time_us;
    uint32_t shunt_conv_time_us;
} Ina219;

/* None if the chip does not answer. A shunt voltage above 0.32 V at the largest current is a
 * programming error (crash). */
Ina219* ina219_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                    float shunt_resistance_om, float max_expected_current_a);
/* Each returns 0 when its read fails. */
float ina219_get_bus_voltage_v(Ina219* instance);
float ina219_get_current_a(Ina219* instance);
float ina219_get_power_w(Ina219* instance);
float ina219_get_shunt_voltage_mv(Ina219* instance);

/* The current-LSB rule shared with the INA4230: max / 32768, truncated to 1e-8 A in 16 bits,
 * rounded up to a whole microampere. */
float ina2xx_current_lsb(float max_expected_current_a);
/* Calibration register value: trunc(0.04096 / (current_lsb x shunt)). */
uint16_t ina219_calibration(float current_lsb, float shunt_resistance_om);

#ifdef __cplusplus
}
#endif
