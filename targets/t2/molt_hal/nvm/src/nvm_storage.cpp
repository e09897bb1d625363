// The block device of the settings store over the flash's storage partition. Reads come
// through the uncached read window; erase and program go through the platform's safe execution,
// which keeps the other core and interrupts away from the flash meanwhile.
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/flash.h>
#include <molt_hal/nvm.h>
#include <platform/rp2350/flash.h>
#include <platform/rp2350/sync.h>

#include <cstring>

#include "nvm_internal.h"

namespace {

constexpr const char* kTag = "MoltHalNvmStorage";
// Passed to flash_safe_execute. When the other core cannot be brought to a halt in this time, the
// caller gets BD_ERROR_TIMEOUT.
constexpr uint32_t kSafeExecuteTimeoutMs = 10000;
constexpr size_t kReadSize = 1;
constexpr size_t kProgramSize = MOLT_HAL_FLASH_PAGE_SIZE;
constexpr size_t kEraseSize = MOLT_HAL_FLASH_SECTOR_SIZE;

// Allocated along with its device, reached through device->context and released by
// molt_hal_nvm_storage_free.
struct StorageContext {
    uint32_t offset;  // of the partition from the start of flash
    uint32_t size;
    mutex_t mutex;
};

// Parameters of one erase or program, packed into a struct because flash_safe_execute hands its
// function a single pointer. The address counts from the start of flash, not of the partition.
struct FlashJob {
    uint32_t address;
    const uint8_t* data;  // none: erase
    size_t length;
};

StorageContext& context_of(blockdevice_t* device) {
    molt_check(device != nullptr && device->context != nullptr);
    return *static_cast<StorageContext*>(device->context);
}

bool in_partition(const StorageContext& context, size_t address, size_t length) {
    // Compares with the room left instead of adding, as the sum could wrap: with 32-bit sizes,
    // address 4096 plus length 0xFFFFF000 gives 0 and would pass. Address equal to size is
    // accepted for length 0 only.
    return address <= context.size && length <= context.size - address;
}

// Results without a counterpart among the device's codes become BD_ERROR_DEVICE_ERROR.
int to_device_error(int pico_result) {
    switch (pico_result) {
        case PICO_OK:
            return BD_ERROR_OK;
        case PICO_ERROR_TIMEOUT:
            return BD_ERROR_TIMEOUT;
        case PICO_ERROR_NOT_PERMITTED:
            return BD_ERROR_NOT_PERMITTED;
        default:
            return BD_ERROR_DEVICE_ERROR;
    }
}

// Called by flash_safe_execute while normal execution is held off, so it does nothing but the one
// flash call.
void run_flash_job(void* param) {
    const FlashJob& job = *static_cast<const FlashJob*>(param);
    if (job.data) {
        flash_range_program(job.address, job.data, job.length);
    } else {
        flash_range_erase(job.address, job.length);
    }
}

int flash_job(const StorageContext& context, size_t address, const uint8_t* data, size_t length) {
    // Turns the partition's address into one of the flash: offset 0x00800000 and address 4096 give
    // 0x00801000. The job can live on the stack because the call below returns only after it is
    // finished with it.
    FlashJob job = {context.offset + static_cast<uint32_t>(address), data, length};
    return to_device_error(flash_safe_execute(&run_flash_job, &job, kSafeExecuteTimeoutMs));
}

int storage_init(blockdevice_t* device) {
    device->is_initialized = true;
    return BD_ERROR_OK;
}

int storage_deinit(blockdevice_t* device) {
    device->is_initialized = false;
    return BD_ERROR_OK;
}

// Nothing is buffered here: program and erase have reached the flash by the time they return.
int storage_sync(blockdevice_t*) {
    return BD_ERROR_OK;
}

// Trim is accepted and ignored. Only an erase changes the contents.
int storage_trim(blockdevice_t*, size_t, size_t) {
    return BD_ERROR_OK;
}

size_t storage_size(blockdevice_t* device) {
    return context_of(device).size;
}

int storage_read(blockdevice_t* device, void* buffer, size_t address, size_t length) {
    StorageContext& context = context_of(device);
    // A null buffer is allowed when nothing is to be read.
    if (!in_partition(context, address, length) || (buffer == nullptr && length != 0)) {
        return BD_ERROR_INVALID_ARGUMENT;
    }
    mutex_enter_blocking(&context.mutex);
    std::memcpy(buffer,
                molt_hal_flash_get_read_ptr(context.offset + static_cast<uint32_t>(address)),
                length);
    mutex_exit(&context.mutex);
    return BD_ERROR_OK;
}

int storage_program(blockdevice_t* device, const void* buffer, size_t address, size_t length) {
    StorageContext& context = context_of(device);
    // Only whole 256-byte pages are taken: address 256 with length 512 passes, address 100 is
    // refused.
    if (!in_partition(context, address, length) || address % kProgramSize != 0 ||
        length % kProgramSize != 0 || buffer == nullptr) {
        return BD_ERROR_INVALID_ARGUMENT;
    }
    return flash_job(context, address, static_cast<const uint8_t*>(buffer), length);
}

int storage_erase(blockdevice_t* device, size_t address, size_t length) {
    StorageContext& context = context_of(device);
    // Only whole 4096-byte sectors are taken. Nothing is rounded, since rounding would erase
    // neighbouring data.
    if (!in_partition(context, address, length) || address % kEraseSize != 0 ||
        length % kEraseSize != 0) {
        return BD_ERROR_INVALID_ARGUMENT;
    }
    return flash_job(context, address, nullptr, length);
}

}  // namespace

extern "C" blockdevice_t* molt_hal_nvm_storage_init(void) {
    uint32_t offset = 0;
    uint32_t size = 0;
    molt_check(molt_hal_flash_get_partition_info(FlashPartitionIdStorage, &offset, &size));
    MOLT_LOG_I(kTag, "NVM partition: 0x%08x %uk", static_cast<unsigned>(offset),
               static_cast<unsigned>(size / 1024));
    // With the partition itself on a sector boundary, an address aligned within it is aligned in
    // flash too, so storage_program and storage_erase need to check only the relative one.
    molt_check(offset != 0 && offset % kEraseSize == 0);
    molt_check(size != 0 && size % kEraseSize == 0);

    // Raw memory on which no constructor runs, so each field, the mutex included, is set by hand.
    auto* context = static_cast<StorageContext*>(molt_malloc(sizeof(StorageContext)));
    context->offset = offset;
    context->size = size;
    mutex_init(&context->mutex);

    auto* device = static_cast<blockdevice_t*>(molt_malloc(sizeof(blockdevice_t)));
    device->init = &storage_init;
    device->deinit = &storage_deinit;
    device->sync = &storage_sync;
    device->read = &storage_read;
    device->program = &storage_program;
    device->erase = &storage_erase;
    device->trim = &storage_trim;
    device->size = &storage_size;
    device->read_size = kReadSize;
    device->program_size = kProgramSize;
    device->erase_size = kEraseSize;
    device->name = "flash";
    device->context = context;
    device->is_initialized = false;
    // Sets is_initialized, so the device is handed over ready for use.
    molt_check(device->init(device) == BD_ERROR_OK);
    return device;
}

extern "C" int molt_hal_nvm_storage_wipe(blockdevice_t* device) {
    molt_check(device != nullptr && device->context != nullptr);
    // Goes through the device's own function pointers, so a device that wraps this one sees the
    // erase as well.
    return device->erase(device, 0, device->size(device));
}

extern "C" void molt_hal_nvm_storage_free(blockdevice_t* device) {
    if (device == nullptr) {
        return;
    }
    // The context is reached through the device, so it has to be freed first.
    molt_free(device->context);
    molt_free(device);
}
