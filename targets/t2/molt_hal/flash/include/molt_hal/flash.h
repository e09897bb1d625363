// The flash: the two firmware slots and the storage partition of the boot ROM's partition table,
// the running slot, the version item of an image, and erase, program and read.
//
// Addresses are offsets from the start of flash. Data is read through the uncached, untranslated
// window (molt_hal_flash_get_read_ptr), which sees freshly programmed bytes and the physical
// flash whichever slot runs.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    FlashPartitionIdFwA = 0,
    FlashPartitionIdFwB = 1,
    FlashPartitionIdStorage = 2,
} FlashPartitionId;

/* An image's version item: the firmware version (major) and the update counter (minor). */
typedef union {
    struct {
        uint16_t version;
        uint16_t counter;
    };
    uint16_t words[2]; /* version first */
} ImageVersion;

#define MOLT_HAL_FLASH_SECTOR_SIZE 4096u
#define MOLT_HAL_FLASH_PAGE_SIZE 256u
/* How far into an image its first block may start and still count as a valid image. */
#define MOLT_HAL_FLASH_IMAGE_SCAN_SIZE 3456u

/* Base and size (either may be NULL) of the partition whose id's low word is `partition_id`,
 * among the first three of the table. False when the table cannot be read (boot ROM busy or no
 * answer) or has no such partition. */
[[nodiscard]] bool molt_hal_flash_get_partition_info(FlashPartitionId partition_id, uint32_t* base,
                                                     uint32_t* size);

/* The slot the boot ROM started. False (and logged) when the boot information cannot be read
 * or names no firmware slot. `partition_id` must be given. */
[[nodiscard]] bool molt_hal_flash_get_active_fw_partition(FlashPartitionId* partition_id);

/* True when the slot holds an image block (start and end marker) within its first 3456 bytes. */
[[nodiscard]] bool molt_hal_flash_fw_partition_is_valid(FlashPartitionId partition_id);

/* Clears the start marker of the slot's image block (found within its first 4096 bytes) so that
 * the boot ROM no longer boots it. False, writing nothing, when the slot holds no block. A page
 * that does not read back as written is fatal. */
[[nodiscard]] bool molt_hal_flash_fw_partition_invalidate(FlashPartitionId partition_id);

/* The version item of the image whose first `size` bytes are at `start` (flash through the read
 * window, or a RAM copy). Every read stays within those bytes. False when they hold no block,
 * or its items hold no well-formed version item. `start` and `version` must be given. */
[[nodiscard]] bool molt_hal_flash_get_image_version(const uint8_t* start, size_t size,
                                                    uint16_t version[2]);
/* Writes `version` into the version item of the image in the buffer (the caller programs it). */
[[nodiscard]] bool molt_hal_flash_set_image_version(uint8_t* start, size_t size,
                                                    const uint16_t version[2]);

/* Erases the 4096-byte sector at `address` (sector-aligned, within the flash: failed check). */
void molt_hal_flash_erase_sector(uint32_t address);
/* Programs `size` bytes (a multiple of 256) at the page-aligned `address` and compares the
 * flash with `data`: true when they are equal. Bad arguments are failed checks. From a thread
 * with interrupts enabled, interrupts are served while the flash is busy with a page and no other
 * thread runs until the program is over; otherwise interrupts stay masked throughout. */
[[nodiscard]] bool molt_hal_flash_write(uint32_t address, const uint8_t* data, size_t size);
/* Where `address` reads: 0x1C000000 + address. */
const uint8_t* molt_hal_flash_get_read_ptr(uint32_t address);
/* Drops the execute window's cached lines (after a slot was rewritten). */
void molt_hal_flash_flush_cache(void);

/* The execute window: 0x10000000 up to 0x11000000. */
uintptr_t molt_hal_flash_get_base(void);
uintptr_t molt_hal_flash_get_free_end_address(void);

#ifdef __cplusplus
}
#endif
