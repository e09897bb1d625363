// The settings store: named values in a log-structured key-value store on the flash's storage
// partition, with typed get and set, delete, listing and wipe, and the block device beneath it.
//
// Keys are NUL-terminated texts. Values are stored as their own bytes with no type tag: 4 bytes
// little-endian for the 32-bit integers, 1 byte for a boolean, strings with their terminating NUL,
// records with the size the caller gives. A get must ask for exactly the stored size; any other
// size is an error (the owner then falls back to its default).
//
// Every call checks that the key (and, for reads, the destination) is given, and returns
// MoltHalNvmStorage: OK, ItemNotFound for a missing key, Error for any other failure (also when no
// store could be opened on the partition). Calls before molt_hal_nvm_init are failed checks.
// Callers may be any thread, never an interrupt.
#pragma once

#include <kvstore/blockdevice.h>
#include <molt/core/string.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltHalNvmStorageOK = 0,
    MoltHalNvmStorageItemNotFound = 1,
    MoltHalNvmStorageError = 2,
} MoltHalNvmStorage;

typedef enum : uint8_t {
    MoltHalRtcBootModeDummy = 0,
} MoltHalNvmBootMode;

/* Settings keys of the system, with their owners' defaults. */
#define MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME "LedBacklightTime"                /* uint32 ms */
#define MOLT_HAL_NVM_KEY_LED_GROUP_LINK_BRIGHTNESS "LedGroupLinkBrightness"   /* uint32 */
#define MOLT_HAL_NVM_KEY_LED_GROUP_POWER_BRIGHTNESS "LedGroupPowerBrightness" /* uint32 */
#define MOLT_HAL_NVM_KEY_LED_GROUP_WATTMETER_BRIGHTNESS "LedGroupWattmeterBrightness" /* uint32 */
#define MOLT_HAL_NVM_KEY_LED_BACKLIGHT_BRIGHTNESS "LedBacklightBrightness"            /* uint32 */
#define MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA "HapticCalibrationData"              /* record */

#define MOLT_HAL_NVM_LED_BACKLIGHT_TIME_DEFAULT 10000u
#define MOLT_HAL_NVM_LED_BACKLIGHT_TIME_MAX 6553500u /* larger stored values are invalid */
#define MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT 255u
#define MOLT_HAL_NVM_LED_BACKLIGHT_BRIGHTNESS_DEFAULT 26u

typedef struct {
    const char* key;
    const char* type;  /* "uint32", "record" */
    const char* owner; /* the service that reads and writes it */
    bool has_default;  /* false: the owner computes the value (calibration) */
    uint32_t default_value;
} MoltHalNvmKeyInfo;

/* Every settings key of the system, in the order above. */
const MoltHalNvmKeyInfo* molt_hal_nvm_key_table(size_t* count);

/* Builds the block device over the storage partition and opens the store on it. When the store
 * cannot be opened the partition is wiped and the store created afresh; if that fails too, the
 * firmware runs without a store and every call returns Error. Called once, at start-up. */
void molt_hal_nvm_init(void);

MoltHalNvmStorage molt_hal_nvm_set_int32(const char* key, int32_t value);
MoltHalNvmStorage molt_hal_nvm_get_int32(const char* key, int32_t* value);
MoltHalNvmStorage molt_hal_nvm_set_uint32(const char* key, uint32_t value);
MoltHalNvmStorage molt_hal_nvm_get_uint32(const char* key, uint32_t* value);
MoltHalNvmStorage molt_hal_nvm_set_bool(const char* key, bool value);
/* The stored byte is true when it is not zero. */
MoltHalNvmStorage molt_hal_nvm_get_bool(const char* key, bool* value);
/* The string must be given; it is stored with its terminating NUL. */
MoltHalNvmStorage molt_hal_nvm_set_str(const char* key, const MoltString* value);
/* Read through a 256-byte buffer (terminator included); `value` changes only on success. */
MoltHalNvmStorage molt_hal_nvm_get_str(const char* key, MoltString* value);
MoltHalNvmStorage molt_hal_nvm_set_struct(const char* key, const void* data, size_t size);
/* `size` must equal the stored size; `data` is untouched on failure. */
MoltHalNvmStorage molt_hal_nvm_get_struct(const char* key, void* data, size_t size);
MoltHalNvmStorage molt_hal_nvm_delete(const char* key);

/* Returns true to go on to the next key. */
typedef bool (*MoltHalNvmListCallback)(const char* key, void* context);
/* Calls `callback` (must be given) for every key, in byte order, until it returns false. The
 * store may not be changed from the callback. */
MoltHalNvmStorage molt_hal_nvm_list_keys(MoltHalNvmListCallback callback, void* context);

/* Erases the whole partition and opens a fresh, empty store on it (Error if that fails). */
MoltHalNvmStorage molt_hal_nvm_wipe(void);

/* Always MoltHalRtcBootModeDummy. */
MoltHalNvmBootMode molt_hal_nvm_get_boot_mode(void);
/* Takes a value from the crash handler; this board keeps none. */
void molt_hal_nvm_set_fault_data(uint32_t value);

/* The block device over the storage partition ("flash": read 1, program 256, erase 4096 bytes).
 * The partition must exist, start and end on 4096-byte sectors: failed check otherwise. */
blockdevice_t* molt_hal_nvm_storage_init(void);
/* Erases the whole device: 0, or the block device's error code. */
int molt_hal_nvm_storage_wipe(blockdevice_t* device);

#ifdef __cplusplus
}
#endif
