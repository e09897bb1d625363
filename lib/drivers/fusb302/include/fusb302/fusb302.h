// FUSB302 USB Type-C controller: probe and software reset (the controller stays in its reset
// state; no power-delivery negotiation runs).
#pragma once

#include <stdint.h>

#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FUSB302_REG_RESET 0x0C
#define FUSB302_RESET_SW_RES 0x01

typedef void (*Fusb302Callback)(void* context);

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
    const GpioPin* pin_interrupt; /* none on this board */
    Fusb302Callback callback;
    void* context;
} Fusb302;

/* None if the chip does not answer; otherwise it has been reset (a failed reset is logged). */
Fusb302* fusb302_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                      const GpioPin* pin_interrupt);
/* 1 on success, -1 or -2 on bus error or time-out, 0 otherwise. */
int fusb302_sw_reset(const Fusb302* instance);

#ifdef __cplusplus
}
#endif
