// PCAL6416 16-bit I2C I/O expander. A port pair is one 16-bit word: port 0 is the low byte
// (pins 0..7), port 1 the high byte (pins 8..15).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Pcal6416StatusUnknown = 0,
    Pcal6416StatusOk = 1,
    Pcal6416StatusError = -1,
    Pcal6416StatusTimeout = -2,
} Pcal6416Status;

typedef enum {
    Pcal6416RegInputPort0 = 0x00,
    Pcal6416RegInputPort1 = 0x01,
    Pcal6416RegOutputPort0 = 0x02,
    Pcal6416RegOutputPort1 = 0x03,
    Pcal6416RegPolarityInversionPort0 = 0x04,
    Pcal6416RegPolarityInversionPort1 = 0x05,
    Pcal6416RegConfigurationPort0 = 0x06,
    Pcal6416RegConfigurationPort1 = 0x07,
    Pcal6416RegOutputDriveStrength0_0 = 0x40,
    Pcal6416RegOutputDriveStrength0_1 = 0x41,
    Pcal6416RegOutputDriveStrength1_0 = 0x42,
    Pcal6416RegOutputDriveStrength1_1 = 0x43,
    Pcal6416RegInputLatchPort0 = 0x44,
    Pcal6416RegInputLatchPort1 = 0x45,
    Pcal6416RegPullupPulldownEnablePort0 = 0x46,
    Pcal6416RegPullupPulldownEnablePort1 = 0x47,
    Pcal6416RegPullupPulldownSelectionPort0 = 0x48,
    Pcal6416RegPullupPulldownSelectionPort1 = 0x49,
    Pcal6416RegInterruptMaskPort0 = 0x4A,
    Pcal6416RegInterruptMaskPort1 = 0x4B,
    Pcal6416RegInterruptStatusPort0 = 0x4C,
    Pcal6416RegInterruptStatusPort1 = 0x4D,
    Pcal6416RegOutputPortConfiguration = 0x4F,
} Pcal6416Reg;

/* Called from interrupt context on each falling edge of the interrupt line. */
typedef void (*Pcal6416CallbackInput)(void* context);

typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    const GpioPin* pin_reset;
    const GpioPin* pin_interrupt;
    uint8_t address;
    volatile Pcal6416CallbackInput input_callback;
    void* volatile callback_context;
} Pcal6416;

/* Releases the reset line, probes the chip and attaches the interrupt line. None if the chip does
 * not answer. */
Pcal6416* pcal6416_init(const MoltHalI2cBusHandle* i2c_handle, const GpioPin* pin_reset,
                        const GpioPin* pin_interrupt, uint8_t address);
/* A callback of none disables the callback. */
void pcal6416_set_input_callback(Pcal6416* instance, Pcal6416CallbackInput callback,
                                 void* context);
/* Bit set = input. Writes configuration, interrupt mask (inputs only) and input latch; false at
 * the first failed write. */
bool pcal6416_write_mode(Pcal6416* instance, uint16_t port_mask);
/* Writes both output ports; false on a bus failure. */
bool pcal6416_write_output(Pcal6416* instance, uint16_t output_mask);
/* Both input ports (the level of every pin, outputs included); 0xFFFF on a bus failure. */
uint16_t pcal6416_read_input(Pcal6416* instance);
/* The same, telling a failed read apart: false and `*value` untouched on a bus failure. */
bool pcal6416_read_input_ex(Pcal6416* instance, uint16_t* value);

#ifdef __cplusplus
}
#endif
