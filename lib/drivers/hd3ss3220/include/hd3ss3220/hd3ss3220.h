// HD3SS3220 USB Type-C port controller and mux: detection only.
#pragma once

#include <stdint.h>

#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Hd3ss3220Callback)(void* context);

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    uint8_t address;
    const GpioPin* pin_interrupt; /* none on this board */
    Hd3ss3220Callback callback;
    void* context;
} Hd3ss3220;

/* None if the chip does not answer. */
Hd3ss3220* hd3ss3220_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                          const GpioPin* pin_interrupt);

#ifdef __cplusplus
}
#endif
