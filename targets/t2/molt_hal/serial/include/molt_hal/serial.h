// The board's serial ports: UART0, UART1 and the transmit-only PIO UART on the debug pin.
//
// A port is used through the handle the serial control hands out (serial_control.h); one user
// per port. Callbacks run in the UART's interrupt.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltHalSerialIdUart0 = 0,
    MoltHalSerialIdUart1 = 1,
    MoltHalSerialIdUartPio = 2,
    MoltHalSerialIdMax = 3, /* also: no port */
} MoltHalSerialId;

typedef struct {
    MoltHalSerialId id;
    bool in_use;
} MoltHalSerialHandle;

typedef enum : uint8_t {
    MoltHalSerialRxEventData = 1,
    MoltHalSerialRxEventIdle = 2,
    MoltHalSerialRxEventFrameError = 4,
    MoltHalSerialRxEventBreakError = 8,
    MoltHalSerialRxEventParityError = 16,
    MoltHalSerialRxEventOverrunError = 32,
} MoltHalSerialRxEvent;

typedef enum : uint8_t {
    MoltHalSerialTxEventComplete = 1,
} MoltHalSerialTxEvent;

typedef enum : uint8_t {
    MoltHalSerialConfigDataBits5 = 0,
    MoltHalSerialConfigDataBits6 = 1,
    MoltHalSerialConfigDataBits7 = 2,
    MoltHalSerialConfigDataBits8 = 3,
} MoltHalSerialConfigDataBits;

typedef enum : uint8_t {
    MoltHalSerialConfigParityNone = 0,
    MoltHalSerialConfigParityEven = 1,
    MoltHalSerialConfigParityOdd = 2,
} MoltHalSerialConfigParity;

typedef enum : uint8_t {
    MoltHalSerialConfigStopBits1 = 0,
    MoltHalSerialConfigStopBits2 = 1,
} MoltHalSerialConfigStopBits;

typedef enum : uint8_t {
    MoltHalSerialHwFlowControlNone = 0,
    MoltHalSerialHwFlowControlRts = 1,
    MoltHalSerialHwFlowControlCts = 2,
    MoltHalSerialHwFlowControlRtsCts = 3,
} MoltHalSerialHwFlowControl;

/* `events` is a mask of MoltHalSerialRxEvent bits. */
typedef void (*MoltHalSerialRxCallback)(MoltHalSerialHandle* handle, MoltHalSerialRxEvent events,
                                        void* context);
typedef void (*MoltHalSerialTxCallback)(MoltHalSerialHandle* handle, MoltHalSerialTxEvent event,
                                        void* context);

/* Every call: a null handle crashes with "Serial: handle is NULL". */

/* 8N1, no flow control, FIFOs on, receive FIFO drained. A port already initialised is a failed
 * check. */
void molt_hal_serial_init(MoltHalSerialHandle* handle, uint32_t baud_rate);
void molt_hal_serial_deinit(MoltHalSerialHandle* handle);
/* Ignored for the PIO port. */
void molt_hal_serial_set_config(MoltHalSerialHandle* handle, MoltHalSerialConfigDataBits data_bits,
                                MoltHalSerialConfigParity parity,
                                MoltHalSerialConfigStopBits stop_bits);
/* The board has no RTS/CTS pins: only None is accepted (a failed check otherwise). */
void molt_hal_serial_set_hw_flow_control(MoltHalSerialHandle* handle,
                                         MoltHalSerialHwFlowControl flow_control);
/* 10 to 7800000. */
bool molt_hal_serial_is_baud_rate_supported(MoltHalSerialHandle* handle, uint32_t baud_rate);
/* Blocking until every bit is on the wire; `timeout` is not used. */
void molt_hal_serial_tx(MoltHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size,
                        uint32_t timeout);
/* One byte into the transmit FIFO (check molt_hal_serial_tx_ready first). With a transmit
 * callback installed this arms the transmit interrupt, so the callback tells when room returns. */
void molt_hal_serial_tx_non_blocking(MoltHalSerialHandle* handle, uint8_t byte);
/* Room in the transmit FIFO; always true for the PIO port. */
bool molt_hal_serial_tx_ready(MoltHalSerialHandle* handle);
/* Bytes taken from the receive FIFO (at most data_size); 0 for the PIO port. */
size_t molt_hal_serial_rx_data_non_blocking(MoltHalSerialHandle* handle, uint8_t* data,
                                            size_t data_size);
void molt_hal_serial_set_callback(MoltHalSerialHandle* handle, MoltHalSerialTxCallback tx_callback,
                                  MoltHalSerialRxCallback rx_callback, void* context);
/* A callback must be set. Nothing for the PIO port. */
void molt_hal_serial_async_rx_start(MoltHalSerialHandle* handle, bool report_errors);
void molt_hal_serial_async_rx_stop(MoltHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif
