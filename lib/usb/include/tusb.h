// The USB device stack: device core, the CDC-ACM class and the RP2350 controller driver.
//
// The application supplies the descriptors and the event callbacks declared at the end (all
// of them; there are no defaults), runs the stack in one thread with tud_task_ext, and uses the
// CDC calls from any thread. Every callback runs in the thread that calls tud_task_ext.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- configuration ---- */
#define CFG_TUD_CDC 1u               /* CDC-ACM functions */
#define CFG_TUD_CDC_RX_BUFSIZE 256u  /* received bytes not yet read */
#define CFG_TUD_CDC_TX_BUFSIZE 256u  /* bytes written, not yet sent */
#define CFG_TUD_CDC_EP_BUFSIZE 64u   /* one bulk packet */
#define CFG_TUD_ENDPOINT0_SIZE 64u
#define CFG_TUD_CTRL_BUFSIZE 64u     /* data stage of requests the host sends */

/* ---- USB constants the descriptors use ---- */
typedef enum {
    TUSB_DESC_DEVICE = 0x01,
    TUSB_DESC_CONFIGURATION = 0x02,
    TUSB_DESC_STRING = 0x03,
    TUSB_DESC_INTERFACE = 0x04,
    TUSB_DESC_ENDPOINT = 0x05,
    TUSB_DESC_DEVICE_QUALIFIER = 0x06,
    TUSB_DESC_INTERFACE_ASSOCIATION = 0x0B,
    TUSB_DESC_CS_INTERFACE = 0x24,
} tusb_desc_type_t;

typedef enum {
    TUSB_XFER_CONTROL = 0,
    TUSB_XFER_ISOCHRONOUS = 1,
    TUSB_XFER_BULK = 2,
    TUSB_XFER_INTERRUPT = 3,
} tusb_xfer_type_t;

typedef enum {
    TUSB_CLASS_CDC = 0x02,
    TUSB_CLASS_CDC_DATA = 0x0A,
    TUSB_CLASS_MISC = 0xEF,
} tusb_class_code_t;

#define TUSB_DESC_CONFIG_ATT_BUS_POWERED 0x80u
#define CDC_COMM_SUBCLASS_ABSTRACT_CONTROL_MODEL 0x02u
#define CDC_FUNC_DESC_HEADER 0x00u
#define CDC_FUNC_DESC_CALL_MANAGEMENT 0x01u
#define CDC_FUNC_DESC_ABSTRACT_CONTROL_MANAGEMENT 0x02u
#define CDC_FUNC_DESC_UNION 0x06u

typedef enum {
    TUSB_ROLE_INVALID = 0,
    TUSB_ROLE_DEVICE = 1,
    TUSB_ROLE_HOST = 2,
} tusb_role_t;

typedef enum {
    TUSB_SPEED_FULL = 0,
    TUSB_SPEED_LOW = 1,
    TUSB_SPEED_HIGH = 2,
    TUSB_SPEED_AUTO = 0xFF,
} tusb_speed_t;

typedef struct {
    tusb_role_t role;
    tusb_speed_t speed;
} tusb_rhport_init_t;

typedef struct {
    uint32_t bit_rate;
    uint8_t stop_bits; /* 0: 1 stop bit, 1: 1.5, 2: 2 */
    uint8_t parity;    /* 0: none, 1: odd, 2: even, 3: mark, 4: space */
    uint8_t data_bits;
} cdc_line_coding_t;

/* ---- device core ---- */

/* Initialises the stack on root port `rhport` (only 0) in the device role at full speed
 * (TUSB_SPEED_AUTO picks it) and attaches to the bus. Thread only. False for a port, role or
 * speed this controller cannot do. A second call does nothing and returns true. */
bool tud_rhport_init(uint8_t rhport, const tusb_rhport_init_t* rh_init);
bool tud_inited(void);
/* Waits up to `timeout_ms` (UINT32_MAX: no limit) for controller events and handles every one
 * that is pending, running the application's callbacks. Call from one thread only; `in_isr`
 * must be false. */
void tud_task_ext(uint32_t timeout_ms, bool in_isr);
static inline void tud_task(void) { tud_task_ext(UINT32_MAX, false); }

bool tud_connected(void); /* the host talked to the device since the last reset */
bool tud_mounted(void);   /* configured by the host */
bool tud_suspended(void); /* the host suspended the bus */

/* ---- CDC-ACM (interface numbers count CDC functions from 0; others read and write nothing) ---- */
uint32_t tud_cdc_n_available(uint8_t itf);
uint32_t tud_cdc_n_read(uint8_t itf, void* buffer, uint32_t bufsize);
/* Discards every received byte not yet read; the OUT endpoint takes packets again at once. */
void tud_cdc_n_read_flush(uint8_t itf);
/* Copies as much as fits into the transmit buffer and returns the count; a full packet's worth
 * starts a transfer at once. */
uint32_t tud_cdc_n_write(uint8_t itf, const void* buffer, uint32_t bufsize);
/* Starts sending what the transmit buffer holds; returns the bytes handed to the controller
 * (0 when nothing to send, a transfer is still running or the device is not configured). */
uint32_t tud_cdc_n_write_flush(uint8_t itf);
uint32_t tud_cdc_n_write_available(uint8_t itf);
bool tud_cdc_n_connected(uint8_t itf); /* configured and DTR set */
uint8_t tud_cdc_n_get_line_state(uint8_t itf); /* bit 0 DTR, bit 1 RTS */
void tud_cdc_n_get_line_coding(uint8_t itf, cdc_line_coding_t* coding);

/* ---- supplied by the application ---- */
uint8_t const* tud_descriptor_device_cb(void);
/* The configuration descriptor, its total length in bytes 2 and 3. */
uint8_t const* tud_descriptor_configuration_cb(uint8_t index);
/* A string descriptor: element 0 holds the type (high byte) and the length in bytes (low byte),
 * the UTF-16 code units follow. None: the host's request is stalled. */
uint16_t const* tud_descriptor_string_cb(uint8_t index, uint16_t langid);
void tud_mount_cb(void);
void tud_suspend_cb(bool remote_wakeup_en);
void tud_cdc_rx_cb(uint8_t itf);
void tud_cdc_line_state_cb(uint8_t itf, bool dtr, bool rts);
void tud_cdc_tx_complete_cb(uint8_t itf);

#ifdef __cplusplus
}
#endif
