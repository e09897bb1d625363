// The RP2350 I2C controller as a slave: the controller is configured for one 7-bit address and
// its interrupt is decoded into transaction events for one handler per controller.
//
// The receive FIFO is read through i2c_slave_read, which never returns bytes of two
// transactions in one go: when interrupts were held back long enough for a second write
// transaction to queue behind the first, the handler sees Stop and Start between them, exactly
// as if it had run in time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <platform/rp2350/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    I2cSlaveEventStart = 0,         /* start of a transaction addressed to us */
    I2cSlaveEventReceive = 1,       /* the master wrote bytes: the receive FIFO has data */
    I2cSlaveEventRequest = 2,       /* the master reads a byte: put one into the transmit FIFO */
    I2cSlaveEventRepeatedStart = 3, /* a repeated start within the transaction */
    I2cSlaveEventStop = 4,          /* stop (or transmit abort): the transaction ended */
} I2cSlaveEvent;

/* Called in interrupt context. */
typedef void (*I2cSlaveHandler)(i2c_inst_t* i2c, I2cSlaveEvent event);

/* Only i2c0 or i2c1 and a handler are accepted (failed check otherwise). Switches the controller
 * to slave mode at `address` and installs the interrupt handler. */
void i2c_slave_init(i2c_inst_t* i2c, uint8_t address, I2cSlaveHandler handler);
/* Forgets the handler, removes the interrupt handler and returns the controller to master
 * mode. */
void i2c_slave_deinit(i2c_inst_t* i2c);
/* Deinit and init again with the stored address and handler, if the slave was configured. */
void i2c_slave_reset(i2c_inst_t* i2c);

/* Bytes of the current transaction waiting in the receive FIFO (a queued next transaction is not
 * counted). Never waits. */
size_t i2c_slave_read_available(i2c_inst_t* i2c);
/* Takes up to `size` bytes of the current transaction from the receive FIFO; returns how many.
 * Stops before the first byte of a following transaction. Never waits. */
size_t i2c_slave_read(i2c_inst_t* i2c, uint8_t* data, size_t size);
/* Puts up to `size` bytes into the transmit FIFO while it has room; returns how many. */
size_t i2c_slave_write(i2c_inst_t* i2c, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif
