// The board's three I2C buses behind one model: a bus owns its hardware and mutex; a handle is
// what a driver names to use a bus. Acquire a handle, make blocking transfers (time-outs in
// microseconds), release it.
//
// Transfer results: negative is failure (no acknowledge, time-out), non-negative success (the
// byte count on the hardware buses, 0 on the PIO bus).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <molt/core/mutex.h>
#include <molt_hal/gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltHalI2cModeMaster = 0,
    MoltHalI2cModeSlave = 1,
} MoltHalI2cMode;

typedef enum : uint8_t {
    MoltHalI2cBusEventInit = 0,
    MoltHalI2cBusEventDeinit = 1,
    MoltHalI2cBusEventLock = 2,
    MoltHalI2cBusEventUnlock = 3,
    MoltHalI2cBusEventActivate = 4,
    MoltHalI2cBusEventDeactivate = 5,
} MoltHalI2cBusEvent;

typedef enum : uint8_t {
    MoltHalI2cBusHandleEventActivate = 0,
    MoltHalI2cBusHandleEventDeactivate = 1,
} MoltHalI2cBusHandleEvent;

typedef enum : uint8_t {
    MoltHalI2cBusSlaveEventStart = 0,
    MoltHalI2cBusSlaveEventWrite = 1, /* the master writes to us */
    MoltHalI2cBusSlaveEventRead = 2,  /* the master reads from us */
    MoltHalI2cBusSlaveEventRepeatedStart = 3,
    MoltHalI2cBusSlaveEventStop = 4,
} MoltHalI2cBusSlaveEvent;

typedef struct MoltHalI2cBus MoltHalI2cBus;
typedef struct MoltHalI2cBusHandle MoltHalI2cBusHandle;

typedef void (*MoltHalI2cBusEventCallback)(MoltHalI2cBus* bus, MoltHalI2cBusEvent event);
typedef void (*MoltHalI2cBusHandleEventCallback)(const MoltHalI2cBusHandle* handle,
                                                 MoltHalI2cBusHandleEvent event);
/* Runs in the I2C interrupt. */
typedef void (*MoltHalI2cBusSlaveCallback)(const MoltHalI2cBusHandle* handle,
                                           MoltHalI2cBusSlaveEvent event, void* context);
/* Master transfer on the bus driver's instance; `deadline_us` is absolute. */
typedef int (*MoltHalI2cMasterRead)(void* instance, uint8_t address, uint8_t* buffer, size_t length,
                                    bool no_stop, uint64_t deadline_us);
typedef int (*MoltHalI2cMasterWrite)(void* instance, uint8_t address, const uint8_t* buffer,
                                     size_t length, bool no_stop, uint64_t deadline_us);
/* Slave FIFO access: bytes put into the transmit FIFO / taken from the receive FIFO; no wait. */
typedef uint8_t (*MoltHalI2cSlaveWrite)(const MoltHalI2cBusHandle* handle, const uint8_t* buffer,
                                        size_t length);
typedef uint8_t (*MoltHalI2cSlaveRead)(const MoltHalI2cBusHandle* handle, uint8_t* buffer,
                                       size_t length);
typedef void (*MoltHalI2cSlaveBusReset)(const MoltHalI2cBusHandle* handle);

typedef struct {
    MoltHalI2cBusEventCallback event;
    struct {
        MoltHalI2cMasterRead read_blocking;
        MoltHalI2cMasterWrite write_blocking;
    } master;
    struct {
        MoltHalI2cSlaveWrite write_blocking;
        MoltHalI2cSlaveRead read_blocking;
        MoltHalI2cSlaveBusReset bus_reset;
        volatile MoltHalI2cBusSlaveCallback callback;
        void* volatile context;
        uint8_t address;
    } slave;
} MoltHalI2cBusAPI;

struct MoltHalI2cBus {
    void* data; /* the bus driver's instance (null while the PIO bus is inactive) */
    const char* name;
    const MoltHalI2cBusHandle* volatile current_handle;
    const GpioPin* sda;
    const GpioPin* scl;
    MoltHalI2cMode mode;
    MoltMutex* mutex;
    MoltHalI2cBusAPI api;
};

struct MoltHalI2cBusHandle {
    MoltHalI2cBus* bus;
    MoltHalI2cBusHandleEventCallback callback;
};

extern MoltHalI2cBus molt_hal_i2c_bus_main;    /* "PIO I2C", GPIO 22/23, 400 kHz */
extern MoltHalI2cBus molt_hal_i2c_bus_control; /* "I2C0", GPIO 20/21, 400 kHz */
extern MoltHalI2cBus molt_hal_i2c_bus_cpu;     /* "I2C1", GPIO 2/3, slave at 0x69, 1 MHz */
extern const MoltHalI2cBusHandle molt_hal_i2c_handle_main;
extern const MoltHalI2cBusHandle molt_hal_i2c_handle_control;
extern const MoltHalI2cBusHandle molt_hal_i2c_handle_cpu;

/* Once each, at start-up. */
void molt_hal_i2c_init_main(void);
void molt_hal_i2c_init_control(void);
void molt_hal_i2c_init_cpu(void);

/* Takes the bus (waits while another thread holds it) and powers it. Acquiring a bus the calling
 * thread already holds is a failed check. */
void molt_hal_i2c_acquire(const MoltHalI2cBusHandle* handle);
/* Powers the bus down and gives it back; the handle must hold it. */
void molt_hal_i2c_release(const MoltHalI2cBusHandle* handle);

/* Each transfer: the handle must hold its bus and the bus be a master (failed checks). */
int molt_hal_i2c_master_tx_blocking(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                                    const uint8_t* tx_buffer, size_t size, uint32_t timeout_us);
int molt_hal_i2c_master_tx_blocking_nostop(const MoltHalI2cBusHandle* handle,
                                           uint8_t device_address, const uint8_t* tx_buffer,
                                           size_t size, uint32_t timeout_us);
int molt_hal_i2c_master_rx_blocking(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                                    uint8_t* rx_buffer, size_t size, uint32_t timeout_us);
int molt_hal_i2c_master_rx_blocking_nostop(const MoltHalI2cBusHandle* handle,
                                           uint8_t device_address, uint8_t* rx_buffer, size_t size,
                                           uint32_t timeout_us);
/* Write without stop, then read with stop (a register read). A failed write is returned as is
 * and no read follows. */
int molt_hal_i2c_master_trx_blocking(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                                     const uint8_t* tx_buffer, size_t tx_size, uint8_t* rx_buffer,
                                     size_t rx_size, uint32_t timeout_us);
/* True when a device acknowledges. Reserved addresses (0x00-0x07, 0x78-0x7F) give false at once,
 * before any check of the handle. */
bool molt_hal_i2c_device_ready(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                               uint32_t timeout_us);
const char* molt_hal_i2c_bus_name(const MoltHalI2cBusHandle* handle);

/* Slave bus only, on the handle that holds it; a second callback is a failed check. */
void molt_hal_i2c_slave_set_callback(const MoltHalI2cBusHandle* handle,
                                     MoltHalI2cBusSlaveCallback callback, void* context);
/* From the slave callback: bytes put into / taken from the FIFOs, never waiting. */
uint8_t molt_hal_i2c_slave_write_blocking(const MoltHalI2cBusHandle* handle, const uint8_t* data,
                                          size_t size);
uint8_t molt_hal_i2c_slave_read_blocking(const MoltHalI2cBusHandle* handle, uint8_t* data,
                                         size_t size);

#ifdef __cplusplus
}
#endif
