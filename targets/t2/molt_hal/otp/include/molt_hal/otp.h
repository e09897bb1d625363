// The boot ROM's USB white label in OTP, the device information and the chip's unique id.
//
// The white label gives the boot ROM's USB boot mode the product's identity (vendor 0x37C1,
// product 0xF102, strings, drive label, UF2 information). OTP bits can only be set, so it is
// programmed once per chip; callers check molt_hal_otp_usb_white_label_valid first.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <toolbox/property.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltHalOtpUsbWhiteLabelErrorNone = 0,
    MoltHalOtpUsbWhiteLabelErrorBoardIdTooLong = 1,
    MoltHalOtpUsbWhiteLabelErrorWriteTableFailed = 2,
    MoltHalOtpUsbWhiteLabelErrorWriteManufacturerFailed = 3,
    MoltHalOtpUsbWhiteLabelErrorWriteProductFailed = 4,
    MoltHalOtpUsbWhiteLabelErrorWriteVolumeLabelFailed = 5,
    MoltHalOtpUsbWhiteLabelErrorWriteScsiVendorFailed = 6,
    MoltHalOtpUsbWhiteLabelErrorWriteScsiProductFailed = 7,
    MoltHalOtpUsbWhiteLabelErrorWriteScsiVersionFailed = 8,
    MoltHalOtpUsbWhiteLabelErrorWriteRedirectUrlFailed = 9,
    MoltHalOtpUsbWhiteLabelErrorWriteRedirectNameFailed = 10,
    MoltHalOtpUsbWhiteLabelErrorWriteModelFailed = 11,
    MoltHalOtpUsbWhiteLabelErrorWriteBoardIdFailed = 12,
    MoltHalOtpUsbWhiteLabelErrorWriteAddrFailed = 13,
    MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsFailed = 14,
    MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsR1Failed = 15,
    MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsR2Failed = 16,
} MoltHalOtpUsbWhiteLabelError;

/* OTP rows of the white label and the boot flags. */
#define MOLT_HAL_OTP_ROW_BOOT_FLAGS0 0x048u
#define MOLT_HAL_OTP_ROW_USB_BOOT_FLAGS 0x059u /* and its copies at 0x05A, 0x05B */
#define MOLT_HAL_OTP_ROW_USB_WHITE_LABEL_ADDR 0x05Cu
#define MOLT_HAL_OTP_ROW_WHITE_LABEL 0x400u /* 16 entries, then the strings */
#define MOLT_HAL_OTP_USB_BOOT_FLAGS_VALUE 0x40FFBFu
#define MOLT_HAL_OTP_USB_BOOT_FLAGS_WHITE_LABEL_ADDR_VALID (1u << 22)
#define MOLT_HAL_OTP_BOOT_FLAGS0_BOOTSEL_LED (1u << 1)

/* The redirect page of the drive's update information. */
#define MOLT_HAL_OTP_REDIRECT_URL "https://quarlo-labs.example/tern/mcu-update"

/* Start-up check: logs whether the white label and the BOOTSEL LED setting are present. Writes
 * nothing. */
void molt_hal_otp_init(void);

/* Bit 22 of the USB boot flags row (false when it cannot be read). */
bool molt_hal_otp_usb_white_label_valid(void);

/* Programs the white label with the board id "F<firmware>B<body>C<connectivity>": the table, its
 * strings, the table address, then the USB boot flags and their two copies, stopping at the first
 * failure with its code. The boot flags go last, so a partly written table is ignored by the
 * boot ROM. */
MoltHalOtpUsbWhiteLabelError molt_hal_otp_write_usb_white_label(uint32_t firmware_id,
                                                                uint32_t body_id,
                                                                uint32_t connectivity_id);

/* The chip's unique id (8 bytes). */
const uint8_t* molt_hal_version_uid(void);
size_t molt_hal_version_uid_size(void);

/* The API version of this hardware layer: 0.0. */
void molt_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

/* Emits the device information (build version data, API version, unique id) as key/value pairs
 * through `out`; key parts are joined with `sep`. The last pair has `last` set. */
void molt_hal_info_get(PropertyValueCallback out, char sep, void* context);

#ifdef __cplusplus
}
#endif
