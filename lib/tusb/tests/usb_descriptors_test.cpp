// The USB descriptors byte for byte, and the string descriptors as the host receives them.
#include <tusb/usb_descriptors.h>

#include <gtest/gtest.h>

#include <tusb.h>

#include <molt/core/testing/testing.h>
#include <sim/chip/chip.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(UsbDescriptorsTest, DeviceDescriptor) {
    const std::vector<uint8_t> expected = {
        18,   0x01,        // length, device
        0x00, 0x01,        // bcdUSB 0x0100
        0xEF, 0x02, 0x01,  // interface association class
        64,                // endpoint 0 packet size
        0xC1, 0x37,        // vendor 0x37C1
        0x01, 0xF1,        // product 0xF101
        0x00, 0x01,        // bcdDevice 0x0100
        1,    2,    3,     // manufacturer, product, serial number strings
        1,                 // one configuration
    };
    EXPECT_EQ(bytes(tud_descriptor_device_cb(), USB_DEVICE_DESCRIPTOR_LENGTH), expected);
}

TEST(UsbDescriptorsTest, ConfigurationDescriptor) {
    const std::vector<uint8_t> expected = {
        9, 0x02, 75, 0, 2, 1, 0, 0x80, 50,       // configuration: 2 interfaces, 100 mA
        8, 0x0B, 0, 2, 0x02, 0x02, 0x00, 0,      // interface association 0..1, CDC ACM
        9, 0x04, 0, 0, 1, 0x02, 0x02, 0x00, 4,   // interface 0: communication, string 4
        5, 0x24, 0x00, 0x20, 0x01,               // CDC header 1.20
        5, 0x24, 0x01, 0x00, 1,                  // call management, data interface 1
        4, 0x24, 0x02, 0x06,                     // ACM: line coding, send break
        5, 0x24, 0x06, 0, 1,                     // union 0 -> 1
        7, 0x05, 0x81, 0x03, 8, 0, 16,           // notification: interrupt IN, 8 bytes, 16
        9, 0x04, 1, 0, 2, 0x0A, 0x00, 0x00, 0,   // interface 1: data
        7, 0x05, 0x02, 0x02, 64, 0, 0,           // bulk OUT 64
        7, 0x05, 0x82, 0x02, 64, 0, 0,           // bulk IN 64
    };
    ASSERT_EQ(expected.size(), 75u);
    const uint8_t* d = tud_descriptor_configuration_cb(0);
    EXPECT_EQ(bytes(d, USB_CONFIGURATION_DESCRIPTOR_LENGTH), expected);
}

// A string descriptor as the host receives it: length byte, type 3, UTF-16LE.
std::vector<uint8_t> received(const uint16_t* d) {
    const auto* raw = reinterpret_cast<const uint8_t*>(d);
    return bytes(raw, raw[0]);
}

std::vector<uint8_t> utf16(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

TEST(UsbDescriptorsTest, StringsAreUtf16WithTheirLengths) {
    molt::testing::run_ok([] {
        sim::ChipConfig config;
        config.unique_id = 0xE6614104030A2B2Cull;
        sim::Chip chip(config);
        EXPECT_EQ(received(tud_descriptor_string_cb(0, 0)),
                  (std::vector<uint8_t>{4, 0x03, 0x09, 0x04}));
        const struct {
            uint8_t index;
            const char* text;
        } kStrings[] = {
            {1, "Quarlo Labs"},
            {2, "Quarlo Tern MCU Debug E6614104030A2B2C"},
            {3, "quar_tern_mcu"},
            {4, "CDC"},
        };
        for (const auto& s : kStrings) {
            EXPECT_EQ(received(tud_descriptor_string_cb(s.index, 0x0409)), utf16(s.text))
                << int(s.index);
        }
        for (uint8_t index : {5, 6, 0xEE, 0xFF}) {
            EXPECT_EQ(tud_descriptor_string_cb(index, 0x0409), nullptr) << int(index);
        }
    });
}

// The board id replaces the placeholder at the first request of any string; the serial number
// is the same on every unit.
TEST(UsbDescriptorsTest, ProductStringTakesTheBoardIdAtTheFirstRequest) {
    molt::testing::run_ok([] {
        sim::ChipConfig config;
        config.unique_id = 0x00000000000000A5ull;  // starts with '0' like the placeholder
        sim::Chip chip(config);
        EXPECT_EQ(received(tud_descriptor_string_cb(3, 0x0409)), utf16("quar_tern_mcu"));
        EXPECT_EQ(received(tud_descriptor_string_cb(2, 0x0409)),
                  utf16("Quarlo Tern MCU Debug 00000000000000A5"));
        EXPECT_EQ(received(tud_descriptor_string_cb(2, 0x0409)),
                  utf16("Quarlo Tern MCU Debug 00000000000000A5"));
    });
}

}  // namespace
