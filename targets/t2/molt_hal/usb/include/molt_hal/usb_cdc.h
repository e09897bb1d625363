// The USB virtual serial port (CDC-ACM interface 0): callbacks for its events and a
// send/receive layer with time-outs, over the device stack that "UsbSrv" runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tusb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Events of the port. Each may be null; each gets the context registered with it first. They
 * run in the USB service thread. */
typedef struct {
    void (*tx_ep_callback)(void* context);                     /* a transmission finished */
    void (*rx_ep_callback)(void* context);                     /* data arrived */
    void (*state_callback)(void* context, uint8_t state);      /* 1 connected, 0 disconnected */
    void (*ctrl_line_callback)(void* context, uint8_t state);  /* bit 0 DTR, bit 1 RTS */
    void (*config_callback)(void* context, const cdc_line_coding_t* config); /* never called */
} CdcCallbacks;

/* Allocates and frees the module's lock. A second init, or a deinit without init, is a failed
 * check. */
void molt_hal_usb_cdc_init(void);
void molt_hal_usb_cdc_deinit(void);

/* Installs `callbacks` (null detaches) with `context` for interface `if_num` (only 0 exists).
 * With a host connected the old set hears state 0 and the new one state 1 and the current
 * control lines at once. */
void molt_hal_cdc_set_callbacks(uint8_t if_num, const CdcCallbacks* callbacks, void* context);

/* Sends `len` bytes. Reports nothing: without a host (not configured or suspended) the data is
 * dropped; a host that stops reading makes it drop the rest after 500 ms without progress;
 * a port busy for 1000 ms drops it all. Thread only. */
void molt_hal_cdc_send(uint8_t if_num, const uint8_t* buf, size_t len);

/* Reads up to `length` received bytes: the count, or -3 when nothing can be read (no host,
 * suspended, no data, or the port busy for 1000 ms). Thread only. */
int32_t molt_hal_cdc_receive(uint8_t if_num, uint8_t* buf, size_t length);

/* Discards what the host sent and nobody has read yet (a new session starts with an empty
 * receive path); the port takes the host's data again at once. Thread only. */
void molt_hal_cdc_receive_flush(uint8_t if_num);

#ifdef __cplusplus
}
#endif
