// Device, configuration and string descriptors.
#include <tusb/usb_descriptors.h>

#include <string.h>

#include <platform/rp2350/unique_id.h>
#include <tusb.h>

namespace {

constexpr uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

constexpr uint8_t kItfComm = 0;
constexpr uint8_t kItfData = 1;
constexpr uint8_t kEpNotify = 0x81;
constexpr uint8_t kEpDataOut = 0x02;
constexpr uint8_t kEpDataIn = 0x82;
constexpr uint8_t kStrCdc = 4;

// Product string in RAM: the prefix and 20 placeholder characters that the board id overwrites
// the first time a string is asked for.
char g_product[] = USB_PRODUCT_PREFIX "00112233445566778899";
constexpr size_t kPrefixLength = sizeof(USB_PRODUCT_PREFIX) - 1;
constexpr size_t kIdRoom = sizeof(g_product) - kPrefixLength;  // 20 characters and the zero
static_assert(kIdRoom == 21, "placeholder of 20 characters");

const char* const kStrings[USB_STRING_COUNT] = {
    nullptr,  // languages
    "Quarlo Labs",
    g_product,
    "quar_tern_mcu",
    "CDC",
};

uint16_t g_string[1 + USB_STRING_MAX_CHARS];

}  // namespace

extern "C" {

const uint8_t usb_device_descriptor[USB_DEVICE_DESCRIPTOR_LENGTH] = {
    USB_DEVICE_DESCRIPTOR_LENGTH, TUSB_DESC_DEVICE,
    lo(0x0100), hi(0x0100),                 // bcdUSB 1.0
    TUSB_CLASS_MISC, 0x02, 0x01,            // interface association
    CFG_TUD_ENDPOINT0_SIZE,
    lo(USB_VENDOR_ID), hi(USB_VENDOR_ID),
    lo(USB_PRODUCT_ID), hi(USB_PRODUCT_ID),
    lo(0x0100), hi(0x0100),                 // bcdDevice
    1, 2, 3,                                // manufacturer, product, serial number
    1,                                      // configurations
};

const uint8_t usb_configuration_descriptor[USB_CONFIGURATION_DESCRIPTOR_LENGTH] = {
    // Configuration: 2 interfaces, value 1, no string, bus powered, 100 mA
    9, TUSB_DESC_CONFIGURATION, lo(USB_CONFIGURATION_DESCRIPTOR_LENGTH),
    hi(USB_CONFIGURATION_DESCRIPTOR_LENGTH), 2, 1, 0, TUSB_DESC_CONFIG_ATT_BUS_POWERED, 100 / 2,
    // Interface association: interfaces 0 and 1, CDC ACM
    8, TUSB_DESC_INTERFACE_ASSOCIATION, kItfComm, 2, TUSB_CLASS_CDC,
    CDC_COMM_SUBCLASS_ABSTRACT_CONTROL_MODEL, 0x00, 0,
    // Interface 0: communication, 1 endpoint, string 4
    9, TUSB_DESC_INTERFACE, kItfComm, 0, 1, TUSB_CLASS_CDC,
    CDC_COMM_SUBCLASS_ABSTRACT_CONTROL_MODEL, 0x00, kStrCdc,
    // CDC header 1.20
    5, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_HEADER, lo(0x0120), hi(0x0120),
    // Call management: no capabilities, data interface 1
    5, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_CALL_MANAGEMENT, 0x00, kItfData,
    // ACM: line coding and send break
    4, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_ABSTRACT_CONTROL_MANAGEMENT, 0x06,
    // Union: control 0, subordinate 1
    5, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_UNION, kItfComm, kItfData,
    // Notification endpoint: interrupt IN, 8 bytes, interval 16
    7, TUSB_DESC_ENDPOINT, kEpNotify, TUSB_XFER_INTERRUPT, lo(8), hi(8), 16,
    // Interface 1: data, 2 endpoints
    9, TUSB_DESC_INTERFACE, kItfData, 0, 2, TUSB_CLASS_CDC_DATA, 0, 0, 0,
    // Bulk OUT and IN, 64 bytes
    7, TUSB_DESC_ENDPOINT, kEpDataOut, TUSB_XFER_BULK, lo(64), hi(64), 0,
    7, TUSB_DESC_ENDPOINT, kEpDataIn, TUSB_XFER_BULK, lo(64), hi(64), 0,
};

uint8_t const* tud_descriptor_device_cb(void) { return usb_device_descriptor; }

uint8_t const* tud_descriptor_configuration_cb(uint8_t index) {
    (void)index;  // one configuration
    return usb_configuration_descriptor;
}

uint16_t const* tud_descriptor_string_cb(uint8_t index, uint16_t langid) {
    (void)langid;
    if (g_product[kPrefixLength] == '0') {
        pico_get_unique_board_id_string(g_product + kPrefixLength, kIdRoom - 1);
    }
    size_t count;
    if (index == 0) {
        g_string[1] = 0x0409;
        count = 1;
    } else if (index < USB_STRING_COUNT) {
        const char* text = kStrings[index];
        count = strlen(text);
        if (count > USB_STRING_MAX_CHARS) {
            count = USB_STRING_MAX_CHARS;
        }
        for (size_t i = 0; i < count; i++) {
            g_string[1 + i] = static_cast<uint8_t>(text[i]);
        }
    } else {
        return nullptr;
    }
    g_string[0] = static_cast<uint16_t>((TUSB_DESC_STRING << 8) | (2 * count + 2));
    return g_string;
}

}  // extern "C"
