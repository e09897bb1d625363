// The RP2350 USB controller in device mode, as the device stack drives it.
//
// A small interface over the controller: the D+ pull-up, the device address, the setup packet
// buffer, one single-packet buffer per endpoint and direction in the controller's RAM, and an
// interrupt (USBCTRL, line 14) with a status word of bus events and a buffer-done word.
//
// Endpoint buffers: usb_device_ep_start arms one packet. For an IN endpoint the bytes are copied
// into the buffer and the host takes them at its next poll; for an OUT endpoint `length` is the
// room offered and the host fills it with at most one packet. When the host has taken or filled
// an armed buffer the endpoint's bit in the buffer-done word is set (bit 2n for endpoint n IN,
// bit 2n + 1 for endpoint n OUT) and UsbIntBuffStatus is raised. A setup packet from the host
// disarms both directions of endpoint 0, clears their stalls and raises UsbIntSetupReq.
//
// All calls are thread or interrupt safe on the single core (they touch controller registers).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USBCTRL_IRQ 14u
#define USB_NUM_ENDPOINTS 16u
#define USB_MAX_PACKET_SIZE 64u

/* Bits of the interrupt status word. */
typedef enum {
    UsbIntBuffStatus = 1u << 4,    /* usb_device_buffer_done() is not zero */
    UsbIntBusReset = 1u << 12,     /* the host reset the bus; the address is back to 0 */
    UsbIntDevConnDis = 1u << 13,   /* VBUS came or went: see usb_device_vbus_present() */
    UsbIntDevSuspend = 1u << 14,   /* the bus has been idle for 3 ms */
    UsbIntDevResume = 1u << 15,    /* the host resumed the bus */
    UsbIntSetupReq = 1u << 16,     /* a setup packet waits in the setup buffer */
} UsbInt;

typedef enum {
    UsbEpTypeControl = 0,
    UsbEpTypeIsochronous = 1,
    UsbEpTypeBulk = 2,
    UsbEpTypeInterrupt = 3,
} UsbEpType;

typedef void (*UsbDeviceIrqHandler)(void);

/* Resets the controller into device mode: pull-up off, address 0, every endpoint closed except
 * endpoint 0 (64-byte packets), status words cleared. Installs `handler` on USBCTRL_IRQ and
 * enables the line. */
void usb_device_init(UsbDeviceIrqHandler handler);
/* Switches the D+ pull-up on (the host sees a device attached) or off. */
void usb_device_pullup(bool enable);
bool usb_device_vbus_present(void);

/* Interrupt status: the pending bits, and clearing them (write one to clear). */
uint32_t usb_device_irq_status(void);
void usb_device_irq_clear(uint32_t bits);

/* Copies the 8 bytes of the last setup packet. */
void usb_device_read_setup(uint8_t setup[8]);
/* Sets the address the controller answers to (0 to 127). */
void usb_device_set_address(uint8_t address);

/* Opens endpoint `ep_addr` (bit 7: IN) with its type and packet size (1 to 64). */
void usb_device_ep_open(uint8_t ep_addr, UsbEpType type, uint16_t max_packet_size);
void usb_device_ep_close(uint8_t ep_addr);
/* Arms one packet buffer: IN `length` bytes from `data` (at most the packet size; 0 sends a
 * zero-length packet); OUT room for `length` bytes (`data` unused). The endpoint must be open
 * and not armed. */
void usb_device_ep_start(uint8_t ep_addr, const uint8_t* data, uint16_t length);
bool usb_device_ep_busy(uint8_t ep_addr);
/* OUT endpoints: copies the packet that completed into `dst` (at most `max` bytes) and
 * returns its length. */
uint16_t usb_device_ep_read(uint8_t ep_addr, uint8_t* dst, uint16_t max);
/* Stall (the host's next transaction on the endpoint gets STALL) and clear it. */
void usb_device_ep_stall(uint8_t ep_addr);
void usb_device_ep_clear_stall(uint8_t ep_addr);

/* Buffer-done word (see above) and clearing bits of it. */
uint32_t usb_device_buffer_done(void);
void usb_device_buffer_done_clear(uint32_t bits);

#ifdef __cplusplus
}
#endif
