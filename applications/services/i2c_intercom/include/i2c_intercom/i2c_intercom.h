// "I2CIntercomSrv": the application processor's I2C link. It owns the CPU bus as a slave at
// 0x69, runs the transaction state machine in the bus interrupt over the register file of
// <i2c_intercom/i2c_registers.h>, and reports invalid accesses once a second.
//
// The slave is switched on only after i2c_intercom_setup_end, so the application processor never
// sees a half-built register map.
#pragma once

#include <stdint.h>

#include <molt/core/thread.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_I2C_INTERCOM "i2c_intercom"

typedef enum {
    I2CIntercomStateIdle = 0,
    I2CIntercomStateStart = 1,
    I2CIntercomStateAddressSet = 2,
    I2CIntercomStateAddressNoSet = 3,
    I2CIntercomStateDataTransmitted = 4,
} I2CIntercomState;

typedef struct {
    MoltThreadId thread_id;
    const MoltHalI2cBusHandle* bus_handle;
    volatile I2CIntercomState state;
    volatile uint16_t mem_address;
    volatile uint32_t invalid_read_count;
    volatile uint32_t invalid_write_count;
    volatile uint32_t dropped_byte_count;
} I2CIntercom;

/* The service thread (never returns). */
int32_t i2c_intercom_srv(void* context);
/* Tells the service that every register exists: it switches the slave on. */
void i2c_intercom_setup_end(I2CIntercom* instance);
/* The bus's slave callback: one event of a transaction (interrupt context). */
void i2c_intercom_isr(const MoltHalI2cBusHandle* handle, MoltHalI2cBusSlaveEvent event,
                      void* context);

#ifdef __cplusplus
}
#endif
