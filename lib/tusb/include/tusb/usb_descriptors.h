// The USB identity of the device: one CDC-ACM virtual serial port, vendor 0x37C1, product 0xF101.
// The descriptor callbacks of the device stack (tud_descriptor_*_cb in <tusb.h>) are defined
// here; the tables are exposed for inspection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_VENDOR_ID 0x37C1u
#define USB_PRODUCT_ID 0xF101u
#define USB_DEVICE_DESCRIPTOR_LENGTH 18u
#define USB_CONFIGURATION_DESCRIPTOR_LENGTH 75u
#define USB_STRING_COUNT 5u         /* indices 0 (languages) to 4 */
#define USB_STRING_MAX_CHARS 63u

extern const uint8_t usb_device_descriptor[USB_DEVICE_DESCRIPTOR_LENGTH];
extern const uint8_t usb_configuration_descriptor[USB_CONFIGURATION_DESCRIPTOR_LENGTH];

/* The product string's fixed part; the board id follows it. */
#define USB_PRODUCT_PREFIX "Quarlo Tern MCU Debug "

#ifdef __cplusplus
}
#endif
