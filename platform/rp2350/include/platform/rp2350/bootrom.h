// The boot ROM's calls: partition table and system information queries, OTP access, flash
// cache flush, the reboot into USB boot mode, and the hardware locks that guard them.
#pragma once

#include <platform/rp2350/types.h>

// Results of boot ROM calls (negative: errors).
enum {
    BOOTROM_OK = 0,
    BOOTROM_ERROR_NOT_PERMITTED = -4,
    BOOTROM_ERROR_INVALID_ARG = -5,
    BOOTROM_ERROR_INVALID_ADDRESS = -10,
    BOOTROM_ERROR_BAD_ALIGNMENT = -11,
    BOOTROM_ERROR_BUFFER_TOO_SMALL = -13,
    BOOTROM_ERROR_UNSUPPORTED_MODIFICATION = -18,
    BOOTROM_ERROR_LOCK_REQUIRED = -19,
};

// rom_get_partition_table_info flags. Per partition the answer holds, in this order, the
// location word and the flags word (LOCATION_AND_FLAGS), then the id's low and high words
// (PARTITION_ID). The first word echoes the flags.
#define PT_INFO_PARTITION_LOCATION_AND_FLAGS 0x0010u
#define PT_INFO_PARTITION_ID 0x0020u
// Location word: first sector in bits 12..0, last sector in bits 25..13.
#define PICOBIN_PARTITION_LOCATION_FIRST_SECTOR_LSB 0
#define PICOBIN_PARTITION_LOCATION_FIRST_SECTOR_BITS 0x00001fffu
#define PICOBIN_PARTITION_LOCATION_LAST_SECTOR_LSB 13
#define PICOBIN_PARTITION_LOCATION_LAST_SECTOR_BITS 0x03ffe000u

// rom_get_sys_info flags. BOOT_INFO answers the flags word and four words: word 1 holds the
// diagnostic partition (bits 7..0, signed), the boot type (15..8), the booted partition
// (23..16, signed: -1 none) and the update information (31..24); words 2-4 the boot diagnostic
// and the reboot parameters.
#define SYS_INFO_CHIP_INFO 0x0001u
#define SYS_INFO_BOOT_INFO 0x0040u
#define BOOT_TYPE_NORMAL 0
#define BOOT_TYPE_BOOTSEL 2
#define BOOT_TYPE_FLASH_UPDATE 4

// OTP access command: row number, direction and ECC.
typedef struct {
    uint32_t flags;
} otp_cmd_t;
#define OTP_CMD_ROW_LSB 0
#define OTP_CMD_ROW_BITS 0x0000ffffu
#define OTP_CMD_WRITE_BITS 0x00010000u
#define OTP_CMD_ECC_BITS 0x00020000u
#define NUM_OTP_ROWS 4096

// Hardware locks of the boot ROM's resources.
enum { BOOTROM_LOCK_SHA_256 = 0, BOOTROM_LOCK_FLASH_OP = 1, BOOTROM_LOCK_OTP = 2 };

#ifdef __cplusplus
extern "C" {
#endif

// Takes a lock at once or fails (false); released with bootrom_release_lock.
bool bootrom_try_acquire_lock(uint lock_num);
void bootrom_release_lock(uint lock_num);

// Fills `out` (at most `out_words`) and returns the words written, or an error.
int rom_get_partition_table_info(uint32_t* out, uint32_t out_words, uint32_t flags);
int rom_get_sys_info(uint32_t* out, uint32_t out_words, uint32_t flags);
// Reads or writes consecutive OTP rows from the command's row: raw rows take 4 bytes each
// (24 bits used), ECC rows 2 bytes each. Writes can only set bits: a row that would need a bit
// cleared fails the call (BOOTROM_ERROR_UNSUPPORTED_MODIFICATION).
int rom_func_otp_access(uint8_t* buf, uint32_t buf_len, otp_cmd_t cmd);
void rom_flash_flush_cache(void);
// Reboots into the boot ROM's USB mode (mass storage and picoboot).
[[noreturn]] void rom_reset_usb_boot(uint32_t usb_activity_gpio_pin_mask,
                                     uint32_t disable_interface_mask);

#ifdef __cplusplus
}
#endif
