// Partitions, the running slot, image blocks, and flash erase and program.
#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/flash.h>
#include <platform/rp2350/bootrom.h>
#include <platform/rp2350/flash.h>
#include <platform/rp2350/irq.h>

#include <kernel/krn.h>

#include <cstring>
#include <span>

#include "image_block.h"

namespace {

using namespace molt_hal::flash;

constexpr const char* kTag = "molt_hal_flash";
// The one interrupt line served while the flash is busy with a page during a write.
constexpr uint kHostLinkIrq = I2C1_IRQ;

constexpr uint32_t kPartitionQueryFlags =
    PT_INFO_PARTITION_LOCATION_AND_FLAGS | PT_INFO_PARTITION_ID;
constexpr uint32_t kWordsPerPartition = 4;  // location, flags, id low, id high
constexpr uint32_t kPartitionsExamined = 3;
// The extra word is the flags word that the boot ROM puts ahead of the partition entries: 1 + 3 *
// 4 = 13.
constexpr uint32_t kPartitionQueryWords = 1 + kPartitionsExamined * kWordsPerPartition;
constexpr uint32_t kBootInfoWords = 5;
constexpr uint32_t kInvalidateScanSize = MOLT_HAL_FLASH_SECTOR_SIZE;

static_assert(kPartitionQueryWords == 13);

// A page program and its read-back inside one critical section.
void program_pages(uint32_t address, const uint8_t* data, size_t size) {
    molt::CriticalSection critical;
    flash_range_program(address, data, size);
}

// A page program from a thread: the CPU bus's interrupt (I2C1, the application processor's link)
// stays enabled while the flash is busy with each page, so the host link keeps receiving; every
// other line and the tick wait for the page. The scheduler is suspended meanwhile, since a
// thread runs from flash. Masked or before the scheduler runs, the plain program inside a
// critical section.
void program_pages_irq_on(uint32_t address, const uint8_t* data, size_t size) {
    if (molt_kernel_is_irq_or_masked() || krn_get_scheduler_state() != KrnSchedulerRunning) {
        program_pages(address, data, size);
        return;
    }
    krn_suspend_all();
    flash_range_program_irq_on(address, data, size, kHostLinkIrq);
    (void)krn_resume_all();
}

// Compares through the uncached window, so stale cache lines cannot hide what was really
// programmed.
bool flash_equals(uint32_t address, const uint8_t* data, size_t size) {
    return std::memcmp(molt_hal_flash_get_read_ptr(address), data, size) == 0;
}

void check_range(uint32_t address, size_t size) {
    // Written as a subtraction because address + size could wrap in 32 bits: 0xFFFFF000 + 0x1000
    // is 0. The first test must come first, as it keeps the subtraction from going below zero.
    molt_check(address <= PICO_FLASH_SIZE_BYTES && size <= PICO_FLASH_SIZE_BYTES - address);
}

// A view of at most `limit` bytes directly in flash, not a copy: it never runs past the partition,
// and later programming shows through it.
std::span<const uint8_t> partition_bytes(uint32_t base, uint32_t size, uint32_t limit) {
    return {molt_hal_flash_get_read_ptr(base), size < limit ? size : limit};
}

}  // namespace

extern "C" bool molt_hal_flash_get_partition_info(FlashPartitionId partition_id, uint32_t* base,
                                                  uint32_t* size) {
    uint32_t words[kPartitionQueryWords] = {};
    // Only tries the lock: when someone else holds it the caller gets false at once instead of
    // waiting.
    if (!bootrom_try_acquire_lock(BOOTROM_LOCK_FLASH_OP)) {
        return false;
    }
    const int count =
        rom_get_partition_table_info(words, kPartitionQueryWords, kPartitionQueryFlags);
    // Released before the result is examined, so none of the returns below can leave the lock
    // held.
    bootrom_release_lock(BOOTROM_LOCK_FLASH_OP);
    if (count <= 0 || words[0] != kPartitionQueryFlags) {
        return false;
    }
    // The flags word is taken off before dividing: 9 words give 2 partitions, 13 give 3. Division
    // drops an incomplete entry, and the cap keeps the loop inside `words`.
    uint32_t partitions = (static_cast<uint32_t>(count) - 1) / kWordsPerPartition;
    if (partitions > kPartitionsExamined) {
        partitions = kPartitionsExamined;
    }
    for (uint32_t i = 0; i < partitions; i++) {
        const uint32_t* entry = &words[1 + i * kWordsPerPartition];
        // Only the low word of the ID is compared; the high word in entry[3] is ignored. The first
        // match wins.
        if (entry[2] != partition_id) {
            continue;
        }
        const uint32_t first = (entry[0] & PICOBIN_PARTITION_LOCATION_FIRST_SECTOR_BITS) >>
                               PICOBIN_PARTITION_LOCATION_FIRST_SECTOR_LSB;
        // The last sector is inclusive, hence the + 1 in the size. Sectors 2 to 5 give base 8192
        // and size 4 * 4096 = 16384.
        const uint32_t last = (entry[0] & PICOBIN_PARTITION_LOCATION_LAST_SECTOR_BITS) >>
                              PICOBIN_PARTITION_LOCATION_LAST_SECTOR_LSB;
        if (last < first) {
            return false;  // not a location the boot ROM writes
        }
        if (base) {
            *base = first * MOLT_HAL_FLASH_SECTOR_SIZE;
        }
        if (size) {
            *size = (last - first + 1) * MOLT_HAL_FLASH_SECTOR_SIZE;
        }
        return true;
    }
    return false;
}

extern "C" bool molt_hal_flash_get_active_fw_partition(FlashPartitionId* partition_id) {
    molt_check(partition_id != nullptr);
    uint32_t info[kBootInfoWords] = {};
    const int count = rom_get_sys_info(info, kBootInfoWords, SYS_INFO_BOOT_INFO);
    if (count != static_cast<int>(kBootInfoWords) || info[0] != SYS_INFO_BOOT_INFO) {
        MOLT_LOG_E(kTag, "Failed to get boot info");
        return false;
    }
    // The partition number is a signed byte in bits 16 to 23. Through int8_t, 0xFF becomes -1
    // rather than 255, so negative values are logged as such and match neither slot.
    const int partition = static_cast<int8_t>((info[1] >> 16) & 0xFFu);
    if (partition != FlashPartitionIdFwA && partition != FlashPartitionIdFwB) {
        MOLT_LOG_E(kTag, "Boot partition %d is not a firmware partition", partition);
        return false;
    }
    *partition_id = static_cast<FlashPartitionId>(partition);
    return true;
}

extern "C" bool molt_hal_flash_fw_partition_is_valid(FlashPartitionId partition_id) {
    uint32_t base = 0;
    uint32_t size = 0;
    if (!molt_hal_flash_get_partition_info(partition_id, &base, &size)) {
        return false;
    }
    return find_block(partition_bytes(base, size, MOLT_HAL_FLASH_IMAGE_SCAN_SIZE)).has_value();
}

extern "C" bool molt_hal_flash_fw_partition_invalidate(FlashPartitionId partition_id) {
    uint32_t base = 0;
    uint32_t size = 0;
    if (!molt_hal_flash_get_partition_info(partition_id, &base, &size)) {
        return false;
    }
    // Searches a full sector, more than the 3456 bytes the validity check looks at, so a block can
    // be invalidated here even where that check does not find it.
    const std::optional<BlockMarkers> block =
        find_block(partition_bytes(base, size, kInvalidateScanSize));
    if (!block) {
        return false;
    }
    // The block start is relative to the slot. With base 0x2000 and start 0x134 the marker is at
    // 0x2134, its page at 0x2100, and the bytes to clear at offset 0x34 of the copy.
    const uint32_t marker = base + static_cast<uint32_t>(block->start);
    const uint32_t page = marker & ~(MOLT_HAL_FLASH_PAGE_SIZE - 1);
    auto* copy = static_cast<uint8_t*>(molt_malloc(MOLT_HAL_FLASH_PAGE_SIZE));
    std::memcpy(copy, molt_hal_flash_get_read_ptr(page), MOLT_HAL_FLASH_PAGE_SIZE);
    // No erase is needed: programming NOR flash can turn ones into zeros, and the rest of the page
    // is programmed with the values it already holds.
    std::memset(copy + (marker - page), 0, sizeof(uint32_t));
    program_pages(page, copy, MOLT_HAL_FLASH_PAGE_SIZE);
    // An image that is still bootable after this call must not go unnoticed, so a mismatch stops
    // the system instead of returning false.
    if (!flash_equals(page, copy, MOLT_HAL_FLASH_PAGE_SIZE)) {
        molt_crash("Picobin overwrite failed");
    }
    molt_free(copy);
    return true;
}

extern "C" bool molt_hal_flash_get_image_version(const uint8_t* start, size_t size,
                                                 uint16_t version[2]) {
    molt_check(start != nullptr && version != nullptr);
    // Limits the search to the image scan size even when the caller passes a larger buffer, so
    // both version functions look at the same region.
    const std::span<const uint8_t> bytes(
        start, size < MOLT_HAL_FLASH_IMAGE_SCAN_SIZE ? size : MOLT_HAL_FLASH_IMAGE_SCAN_SIZE);
    const std::optional<size_t> item = find_version_item(bytes);
    if (!item) {
        return false;
    }
    // Index 0 receives the major and index 1 the minor number. memcpy makes no demand on the
    // alignment of the caller's buffer.
    std::memcpy(&version[0], bytes.data() + *item + kVersionMajorOffset, sizeof(uint16_t));
    std::memcpy(&version[1], bytes.data() + *item + kVersionMinorOffset, sizeof(uint16_t));
    return true;
}

extern "C" bool molt_hal_flash_set_image_version(uint8_t* start, size_t size,
                                                 const uint16_t version[2]) {
    molt_check(start != nullptr && version != nullptr);
    const std::span<uint8_t> bytes(
        start, size < MOLT_HAL_FLASH_IMAGE_SCAN_SIZE ? size : MOLT_HAL_FLASH_IMAGE_SCAN_SIZE);
    // Changes only the caller's RAM buffer, and nothing at all when no version item is found.
    const std::optional<size_t> item = find_version_item(bytes);
    if (!item) {
        return false;
    }
    std::memcpy(bytes.data() + *item + kVersionMajorOffset, &version[0], sizeof(uint16_t));
    std::memcpy(bytes.data() + *item + kVersionMinorOffset, &version[1], sizeof(uint16_t));
    return true;
}

extern "C" void molt_hal_flash_erase_sector(uint32_t address) {
    molt_check(address % MOLT_HAL_FLASH_SECTOR_SIZE == 0);
    // Alignment and range are checked before interrupts are masked. The critical section then
    // lasts until the function returns, covering the whole erase.
    check_range(address, MOLT_HAL_FLASH_SECTOR_SIZE);
    molt::CriticalSection critical;
    flash_range_erase(address, MOLT_HAL_FLASH_SECTOR_SIZE);
}

extern "C" bool molt_hal_flash_write(uint32_t address, const uint8_t* data, size_t size) {
    molt_check(data != nullptr);
    // All arguments are checked before anything is programmed, so a bad call leaves the flash as
    // it was. Size 768 at address 512 passes; size 700 does not.
    molt_check(size % MOLT_HAL_FLASH_PAGE_SIZE == 0);
    molt_check(address % MOLT_HAL_FLASH_PAGE_SIZE == 0);
    check_range(address, size);
    program_pages_irq_on(address, data, size);
    // Also reveals a target that was not erased: programming cannot turn a 0 bit back into 1, so
    // writing 0x0F over 0xF0 leaves 0x00 and the comparison fails.
    return flash_equals(address, data, size);
}

// Pure address arithmetic with no range check; keeping the access inside the flash is up to the
// caller.
extern "C" const uint8_t* molt_hal_flash_get_read_ptr(uint32_t address) {
    return reinterpret_cast<const uint8_t*>(uintptr_t{XIP_NOCACHE_NOALLOC_NOTRANSLATE_BASE} +
                                            address);
}

extern "C" void molt_hal_flash_flush_cache(void) {
    molt::CriticalSection critical;
    rom_flash_flush_cache();
}

extern "C" uintptr_t molt_hal_flash_get_base(void) {
    return XIP_BASE;
}
// One past the last address of the execute window. It marks the end of the window, not of the
// fitted flash, whose size is PICO_FLASH_SIZE_BYTES.
extern "C" uintptr_t molt_hal_flash_get_free_end_address(void) {
    return XIP_END;
}
