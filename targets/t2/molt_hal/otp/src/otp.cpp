// The USB white label in OTP: the start-up check and the one-time programming.
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt_hal/otp.h>
#include <platform/rp2350/bootrom.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "otp_access.h"

namespace {

constexpr const char* kTag = "MoltHalOtp";

// A row written with ECC holds two bytes, so the 16 two-byte entries fill rows 0x400 to 0x40F and
// the first string starts right behind them, at offset 0x10.
constexpr unsigned kEntries = 16;
constexpr unsigned kFirstStringRowOffset = 0x10;
constexpr uint16_t kTableAddress = MOLT_HAL_OTP_ROW_WHITE_LABEL;
constexpr size_t kBoardIdLimit = 127;  // a string entry's count has seven bits

// Entries of the boot ROM's white-label table, in its order.
enum Entry : unsigned {
    // The values serve directly as indexes into the table built in
    // molt_hal_otp_write_usb_white_label, so they must stay below kEntries.
    kUsbVendorId = 0,
    kUsbProductId = 1,
    kBcdDevice = 2,
    kLanguageId = 3,
    kManufacturer = 4,
    kProduct = 5,
    kSerialNumber = 6,
    kConfigAttributesMaxPower = 7,
    kVolumeLabel = 8,
    kScsiVendor = 9,
    kScsiProduct = 10,
    kScsiVersion = 11,
    kRedirectUrl = 12,
    kRedirectName = 13,
    kUf2Model = 14,
    kUf2BoardId = 15,
};

struct NumberEntry {
    Entry entry;
    uint16_t value;
};

// These six entries and the ten in kStrings together cover all 16 table slots, each exactly once.
constexpr NumberEntry kNumbers[] = {
    {kUsbVendorId, 0x37C1}, {kUsbProductId, 0xF102}, {kBcdDevice, 0x0100},
    {kLanguageId, 0x0409},  {kSerialNumber, 0x0000}, {kConfigAttributesMaxPower, 0xFA80},
};

struct StringEntry {
    Entry entry;
    const char* text;  // none: the board id
    // Returned when writing this string fails, so the caller learns which one it was.
    MoltHalOtpUsbWhiteLabelError error;
};

// The order here sets the layout: the strings are placed one after another in this sequence, and a
// longer text moves all those behind it.
constexpr StringEntry kStrings[] = {
    {kManufacturer, "Quarlo Labs", MoltHalOtpUsbWhiteLabelErrorWriteManufacturerFailed},
    {kProduct, "Quarlo Tern MCU Bootloader", MoltHalOtpUsbWhiteLabelErrorWriteProductFailed},
    {kVolumeLabel, "QuarTernMCU", MoltHalOtpUsbWhiteLabelErrorWriteVolumeLabelFailed},
    {kScsiVendor, "Quarlo", MoltHalOtpUsbWhiteLabelErrorWriteScsiVendorFailed},
    {kScsiProduct, "Tern", MoltHalOtpUsbWhiteLabelErrorWriteScsiProductFailed},
    {kScsiVersion, "1.00", MoltHalOtpUsbWhiteLabelErrorWriteScsiVersionFailed},
    {kRedirectUrl, MOLT_HAL_OTP_REDIRECT_URL, MoltHalOtpUsbWhiteLabelErrorWriteRedirectUrlFailed},
    {kRedirectName, "How to Update Firmware", MoltHalOtpUsbWhiteLabelErrorWriteRedirectNameFailed},
    {kUf2Model, "Quarlo Tern", MoltHalOtpUsbWhiteLabelErrorWriteModelFailed},
    {kUf2BoardId, nullptr, MoltHalOtpUsbWhiteLabelErrorWriteBoardIdFailed},
};

// Rounds up to whole rows of two characters: 11 characters take 6 rows, 26 take 13.
constexpr size_t rows_for(size_t count) {
    return (count + 1) / 2;
}

// Summed at compile time for the check below. The board id counts as 0 here, since its text is
// known only at run time; the check adds its longest accepted length, 126 characters or 63 rows.
constexpr size_t fixed_string_rows() {
    size_t rows = 0;
    for (const StringEntry& s : kStrings) {
        rows += s.text ? rows_for(std::char_traits<char>::length(s.text)) : 0;
    }
    return rows;
}

// The row offsets are 8 bits: every string, the longest board id included, must fit below 256.
static_assert(kFirstStringRowOffset + fixed_string_rows() + rows_for(kBoardIdLimit - 1) <= 0x100,
              "white-label strings do not fit the table's row offsets");
static_assert(std::char_traits<char>::length(MOLT_HAL_OTP_REDIRECT_URL) < 128,
              "a white-label string holds at most 127 characters");

// Runs parallel to kBootFlagErrors: the same index gives the row and the code for its failure, so
// both must keep the same order and length.
constexpr uint32_t kBootFlagRows[] = {MOLT_HAL_OTP_ROW_USB_BOOT_FLAGS,
                                      MOLT_HAL_OTP_ROW_USB_BOOT_FLAGS + 1,
                                      MOLT_HAL_OTP_ROW_USB_BOOT_FLAGS + 2};
constexpr MoltHalOtpUsbWhiteLabelError kBootFlagErrors[] = {
    MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsFailed,
    MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsR1Failed,
    MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsR2Failed,
};

// Two characters per row, the first in the low byte; an odd count is padded with 0.
int write_string(uint32_t row, const char* text, size_t count) {
    // Holds 128 bytes, enough for the longest string of 127 characters plus padding. The zero fill
    // supplies the pad byte, and `count` must not exceed the buffer.
    std::array<uint8_t, 2 * rows_for(kBoardIdLimit)> buffer{};
    std::memcpy(buffer.data(), text, count);
    // The byte count is rounded up to whole rows: 11 characters are written as 12 bytes.
    return molt_hal::otp::write_ecc(row, buffer.data(), 2 * rows_for(count));
}

}  // namespace

extern "C" void molt_hal_otp_init(void) {
    MOLT_LOG_I(kTag, "OTP init");
    uint32_t value = 0;
    int result = molt_hal::otp::read_raw(MOLT_HAL_OTP_ROW_USB_BOOT_FLAGS, &value);
    if (result != BOOTROM_OK) {
        MOLT_LOG_E(kTag, "OTP read failed: %d", result);
        MOLT_LOG_E(kTag, "USB white label is not valid");
    } else if (!(value & MOLT_HAL_OTP_USB_BOOT_FLAGS_WHITE_LABEL_ADDR_VALID)) {
        MOLT_LOG_E(kTag, "USB white label is not valid");
    }
    // Runs whatever the first check found. `value` is used again, but it is tested only after a
    // successful read.
    result = molt_hal::otp::read_raw(MOLT_HAL_OTP_ROW_BOOT_FLAGS0, &value);
    if (result != BOOTROM_OK) {
        MOLT_LOG_E(kTag, "OTP read failed: %d", result);
        MOLT_LOG_E(kTag, "BOOTSEL LED is not valid");
    } else if (!(value & MOLT_HAL_OTP_BOOT_FLAGS0_BOOTSEL_LED)) {
        MOLT_LOG_E(kTag, "BOOTSEL LED is not valid");
    }
}

// Looks only at the first of the three flag rows, the one programmed first, so true doesn't tell
// whether the two copies were written.
extern "C" bool molt_hal_otp_usb_white_label_valid(void) {
    uint32_t value = 0;
    if (molt_hal::otp::read_raw(MOLT_HAL_OTP_ROW_USB_BOOT_FLAGS, &value) != BOOTROM_OK) {
        return false;
    }
    return (value & MOLT_HAL_OTP_USB_BOOT_FLAGS_WHITE_LABEL_ADDR_VALID) != 0;
}

// Works out the whole layout in RAM before the first write, so a board id error leaves OTP
// untouched. Later failures leave the rows already written as they are, as nothing is undone. It
// doesn't check for an existing white label itself.
extern "C" MoltHalOtpUsbWhiteLabelError molt_hal_otp_write_usb_white_label(
    uint32_t firmware_id, uint32_t body_id, uint32_t connectivity_id) {
    char board_id[kBoardIdLimit + 1];
    // Ids 12, 3 and 4 give "F12B3C4". Three ids of ten digits each make 33 characters, well within
    // the buffer.
    const int board_id_length = snprintf(
        board_id, sizeof(board_id), "F%luB%luC%lu", static_cast<unsigned long>(firmware_id),
        static_cast<unsigned long>(body_id), static_cast<unsigned long>(connectivity_id));
    // snprintf returns the length the full text would have, so a cut-off text is caught too. The
    // longest length let through is 126, the one the compile-time check reckons with.
    if (board_id_length < 0 || static_cast<size_t>(board_id_length) >= kBoardIdLimit) {
        return MoltHalOtpUsbWhiteLabelErrorBoardIdTooLong;
    }

    // The table: numbers as given, strings as (row offset << 8) | count, laid out in entry order.
    std::array<uint16_t, kEntries> table{};
    for (const NumberEntry& n : kNumbers) {
        table[n.entry] = n.value;
    }
    struct Placed {
        const char* text;
        size_t count;
        uint32_t row_offset;
    };
    // Remembers where each string was placed, so that the write loop uses the same rows and counts
    // as the table.
    std::array<Placed, std::size(kStrings)> placed{};
    uint32_t row_offset = kFirstStringRowOffset;
    for (size_t i = 0; i < std::size(kStrings); i++) {
        // `board_id` is a local buffer, and `placed` keeps a pointer to it, which is good only
        // until this function returns.
        const char* text = kStrings[i].text ? kStrings[i].text : board_id;
        const size_t count = strlen(text);
        placed[i] = {text, count, row_offset};
        // "Quarlo Labs" has 11 characters at offset 0x10, giving 0x100B. It takes 6 rows, so the
        // next string, with 26 characters, starts at 0x16 and gives 0x161A. The compile-time check
        // keeps the offset within the upper eight bits.
        table[kStrings[i].entry] = static_cast<uint16_t>((row_offset << 8) | count);
        row_offset += static_cast<uint32_t>(rows_for(count));
    }

    uint8_t table_bytes[2 * kEntries];
    for (unsigned i = 0; i < kEntries; i++) {
        // Splits each entry low byte first, whatever the byte order of the CPU: 0x37C1 becomes C1,
        // 37.
        table_bytes[2 * i] = static_cast<uint8_t>(table[i]);
        table_bytes[2 * i + 1] = static_cast<uint8_t>(table[i] >> 8);
    }
    int result =
        molt_hal::otp::write_ecc(MOLT_HAL_OTP_ROW_WHITE_LABEL, table_bytes, sizeof(table_bytes));
    if (result != BOOTROM_OK) {
        MOLT_LOG_E(kTag, "OTP white label table write failed: %d", result);
        return MoltHalOtpUsbWhiteLabelErrorWriteTableFailed;
    }

    for (size_t i = 0; i < std::size(kStrings); i++) {
        // Offsets count from the start of the table, so offset 0x10 is row 0x410.
        const uint32_t row = MOLT_HAL_OTP_ROW_WHITE_LABEL + placed[i].row_offset;
        result = write_string(row, placed[i].text, placed[i].count);
        if (result != BOOTROM_OK) {
            MOLT_LOG_E(kTag, "OTP string write row 0x%04x failed: %d", static_cast<unsigned>(row),
                       result);
            return kStrings[i].error;
        }
    }

    // The pointer to the table is a row number, not a byte address: 0x400 is stored as the bytes
    // 00, 04.
    const uint8_t address[2] = {static_cast<uint8_t>(kTableAddress),
                                static_cast<uint8_t>(kTableAddress >> 8)};
    result =
        molt_hal::otp::write_ecc(MOLT_HAL_OTP_ROW_USB_WHITE_LABEL_ADDR, address, sizeof(address));
    if (result != BOOTROM_OK) {
        MOLT_LOG_E(kTag, "OTP ECC write row 0x%04x failed: %d",
                   static_cast<unsigned>(MOLT_HAL_OTP_ROW_USB_WHITE_LABEL_ADDR), result);
        return MoltHalOtpUsbWhiteLabelErrorWriteAddrFailed;
    }

    // The value has bit 22 set, which marks the table address as valid, so this must come after
    // all other writes. It is wider than the 16 data bits of an ECC row, hence the raw writes. If
    // a copy fails, the first row is already set and molt_hal_otp_usb_white_label_valid reports
    // true despite the error returned here.
    for (size_t i = 0; i < std::size(kBootFlagRows); i++) {
        result = molt_hal::otp::write_raw(kBootFlagRows[i], MOLT_HAL_OTP_USB_BOOT_FLAGS_VALUE);
        if (result != BOOTROM_OK) {
            MOLT_LOG_E(kTag, "OTP raw write row 0x%04x failed: %d",
                       static_cast<unsigned>(kBootFlagRows[i]), result);
            return kBootFlagErrors[i];
        }
    }
    return MoltHalOtpUsbWhiteLabelErrorNone;
}
