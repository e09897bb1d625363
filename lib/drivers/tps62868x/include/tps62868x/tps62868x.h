// TPS62868x I2C step-down converter, 0.8 V to 3.35 V in 10 mV steps.
#pragma once

#include <stdint.h>

#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fields of the control register (0x03). */
typedef enum {
    TPS62868XControlVRampSpeedMask = 0x03,
    TPS62868XControlEnHiccup = 0x04,
    TPS62868XControlEnOutDischarge = 0x08,
    TPS62868XControlEnFpwmMode = 0x10,
    TPS62868XControlSoftEnDevice = 0x20,
    TPS62868XControlEnFpwmModeOutVChange = 0x40,
    TPS62868XControlReset = 0x80,
} TPS62868XControl;

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
} Tps62868x;

/* Switches the converter's enable line on, probes it and sets forced PWM. None if the chip does
 * not answer (the enable line stays high). */
Tps62868x* tps62868x_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address);
/* `volt` outside 0.8..3.35 is a failed check. Returns the bus result (negative: failure). */
int tps62868x_set_voltage(Tps62868x* instance, float volt);
/* The output-voltage register code for `volt`: 100 x volt - 80. */
uint8_t tps62868x_voltage_code(float volt);

#ifdef __cplusplus
}
#endif
