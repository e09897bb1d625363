// The settings store's front: typed calls over the key-value store, serialised by the kernel's
// critical section, with the store's results mapped to MoltHalNvmStorage and logged.
#include <kvstore/kvstore.h>
#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/nvm.h>

#include <cstring>

#include "nvm_internal.h"

namespace {

constexpr const char* kTag = "MoltHalNvm";
// Includes the terminating NUL, so molt_hal_nvm_get_str can return at most 255 characters. The
// setter has no such limit.
constexpr size_t kStringBufferSize = 256;
constexpr size_t kKeyBufferSize = 256;

// Same order as the key macros in the header. The calibration record has has_default false, so its
// 0 is only a filler.
constexpr MoltHalNvmKeyInfo kKeys[] = {
    {MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME, "uint32", "LED", true,
     MOLT_HAL_NVM_LED_BACKLIGHT_TIME_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_GROUP_LINK_BRIGHTNESS, "uint32", "LED", true,
     MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_GROUP_POWER_BRIGHTNESS, "uint32", "LED", true,
     MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_GROUP_WATTMETER_BRIGHTNESS, "uint32", "LED", true,
     MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_BACKLIGHT_BRIGHTNESS, "uint32", "LED", true,
     MOLT_HAL_NVM_LED_BACKLIGHT_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, "record", "Haptic", false, 0},
};

// Shared by every call here. Started with a null store is a legal state in which calls return
// Error, while not started at all is a failed check.
struct NvmState {
    bool started = false;
    blockdevice_t* device = nullptr;
    kvs_t* store = nullptr;
    uint32_t generation = 0;  // changes whenever the store is replaced
};

NvmState g_nvm;

// Stands for "no store is open" in the result mapping (never a result of the store itself).
constexpr int kNoStore = KVSTORE_ERROR_NO_STORE;

// Opens the store on the device and assigns it; false when it cannot be opened.
bool open_store() {
    g_nvm.store = kvs_logkvs_create(g_nvm.device);
    // Counted even when the create failed, so a cursor from an earlier store can never match
    // again.
    g_nvm.generation++;
    // A null store is assigned too, which keeps the comparison with kvs_assigned() in with_store
    // true after a failed open.
    kvs_assign(g_nvm.store);
    return g_nvm.store != nullptr;
}

// Drops the store, erases the partition and opens a fresh store. Caller holds the critical
// section.
bool wipe_and_reopen() {
    kvs_logkvs_free(g_nvm.store);
    g_nvm.store = nullptr;
    // A successful wipe counts twice, here and in open_store: after the first open the generation
    // is 1, after a wipe it is 3. Listings only compare for equality, so the size of the step does
    // not matter.
    g_nvm.generation++;
    if (molt_hal_nvm_storage_wipe(g_nvm.device) != BD_ERROR_OK) {
        return false;
    }
    return open_store();
}

// Every result but success is logged as an error, an absent key included. A null key, as the
// listing passes, is shown as "(null)".
MoltHalNvmStorage map_result(const char* key, int result) {
    if (result == KVSTORE_SUCCESS) {
        return MoltHalNvmStorageOK;
    }
    const char* shown = key ? key : "(null)";
    if (result == kNoStore) {
        MOLT_LOG_E(kTag, "Key = \"%s\", %s", shown, "no store");
        return MoltHalNvmStorageError;
    }
    // Success and "no store" are dealt with above, so what is left must be one of the store's
    // positive codes.
    molt_check(result > 0);
    MOLT_LOG_E(kTag, "Key = \"%s\", %s", shown, kvs_strerror(result));
    return result == KVSTORE_ERROR_ITEM_NOT_FOUND ? MoltHalNvmStorageItemNotFound
                                                  : MoltHalNvmStorageError;
}

// Runs one store operation inside the critical section, unless no store is open.
template <typename Operation>
MoltHalNvmStorage with_store(const char* key, Operation operation) {
    // Calling before start-up is a programming error and stops here, whereas a store that failed
    // to open is an ordinary Error result.
    molt_check(g_nvm.started);
    int result;
    {
        // The inner scope ends before map_result, so the logging is done outside the critical
        // section.
        molt::CriticalSection critical;
        // A store assigned elsewhere (or unassigned) would be our bug.
        molt_check(kvs_assigned() == g_nvm.store);
        result = g_nvm.store ? operation() : kNoStore;
    }
    return map_result(key, result);
}

// Size and bytes are passed on as they are, with no type tag. That is why a later get has to name
// the same size.
MoltHalNvmStorage set_bytes(const char* key, const void* data, size_t size) {
    molt_check(key != nullptr);
    return with_store(key, [&] { return kvs_set(key, data, size); });
}

MoltHalNvmStorage get_bytes(const char* key, void* data, size_t size) {
    molt_check(key != nullptr && data != nullptr);
    return with_store(key, [&] { return kvs_get(key, data, size, nullptr); });
}

}  // namespace

extern "C" const MoltHalNvmKeyInfo* molt_hal_nvm_key_table(size_t* count) {
    molt_check(count != nullptr);
    *count = sizeof(kKeys) / sizeof(kKeys[0]);
    return kKeys;
}

// Opens the store on the given device and, if that fails, wipes the partition and tries once more.
// The retry costs all stored settings.
extern "C" void molt_hal_nvm_start(blockdevice_t* device) {
    molt_check(device != nullptr);
    molt_check(!g_nvm.started);
    // Set before the open, so that a failure on both attempts still leaves a started module whose
    // calls return Error.
    g_nvm.started = true;
    g_nvm.device = device;
    MOLT_LOG_I(kTag, "Create a Log structured Key-Value Store that uses a block device");
    if (open_store()) {
        return;
    }
    MOLT_LOG_E(kTag, "Failed to initialize Key-Value Store");
    bool reopened;
    {
        // wipe_and_reopen expects its caller to hold the critical section.
        molt::CriticalSection critical;
        reopened = wipe_and_reopen();
    }
    // The store stays null from here on, and a later molt_hal_nvm_wipe can try again to create it.
    if (!reopened) {
        MOLT_LOG_E(kTag, "Failed to initialize Key-Value Store");
    }
}

extern "C" void molt_hal_nvm_init(void) {
    // Checked here as well as in molt_hal_nvm_start, because molt_hal_nvm_storage_init allocates
    // and a second call should stop before that.
    molt_check(!g_nvm.started);
    blockdevice_t* device = molt_hal_nvm_storage_init();
    molt_hal_nvm_start(device);
}

extern "C" void molt_hal_nvm_stop(void) {
    // As a restart: the store's memory is not handed back (after a reset it is gone anyway,
    // and a store cut off in the middle of an operation cannot be closed).
    kvs_assign(nullptr);
    // Puts started back to false, which is what lets molt_hal_nvm_init run again.
    g_nvm = NvmState{};
}

extern "C" MoltHalNvmStorage molt_hal_nvm_set_int32(const char* key, int32_t value) {
    return set_bytes(key, &value, sizeof(value));
}

extern "C" MoltHalNvmStorage molt_hal_nvm_get_int32(const char* key, int32_t* value) {
    // sizeof does not evaluate its operand, so a null value gets as far as the check in get_bytes.
    return get_bytes(key, value, sizeof(*value));
}

extern "C" MoltHalNvmStorage molt_hal_nvm_set_uint32(const char* key, uint32_t value) {
    return set_bytes(key, &value, sizeof(value));
}

extern "C" MoltHalNvmStorage molt_hal_nvm_get_uint32(const char* key, uint32_t* value) {
    return get_bytes(key, value, sizeof(*value));
}

extern "C" MoltHalNvmStorage molt_hal_nvm_set_bool(const char* key, bool value) {
    // Written as an explicit 0 or 1, so the stored form does not depend on how the compiler
    // represents a bool.
    const uint8_t byte = value ? 1 : 0;
    return set_bytes(key, &byte, sizeof(byte));
}

extern "C" MoltHalNvmStorage molt_hal_nvm_get_bool(const char* key, bool* value) {
    molt_check(value != nullptr);
    // Read into a byte first: any stored value from 0 to 255 is possible, and 0x80 must become
    // true and not an invalid bool. The caller's variable is written only on success.
    uint8_t byte = 0;
    const MoltHalNvmStorage result = get_bytes(key, &byte, sizeof(byte));
    if (result == MoltHalNvmStorageOK) {
        *value = byte != 0;
    }
    return result;
}

extern "C" MoltHalNvmStorage molt_hal_nvm_set_str(const char* key, const MoltString* value) {
    molt_check(value != nullptr);
    // The extra byte is the terminating NUL: an empty string takes 1 byte, "hello settings" takes
    // 15.
    return set_bytes(key, molt_string_get_cstr(value), molt_string_size(value) + 1);
}

extern "C" MoltHalNvmStorage molt_hal_nvm_get_str(const char* key, MoltString* value) {
    // The key is checked here because this path calls with_store directly and does not go through
    // get_bytes.
    molt_check(key != nullptr && value != nullptr);
    // The buffer keeps a failed read away from the caller's string, and being on the heap it costs
    // the caller no stack. Allocation, string assignment and free all lie outside the critical
    // section.
    auto* buffer = static_cast<char*>(molt_malloc(kStringBufferSize));
    const MoltHalNvmStorage result =
        with_store(key, [&] { return kvs_get_str(key, buffer, kStringBufferSize); });
    if (result == MoltHalNvmStorageOK) {
        molt_string_set_str(value, buffer);
    }
    molt_free(buffer);
    return result;
}

extern "C" MoltHalNvmStorage molt_hal_nvm_set_struct(const char* key, const void* data,
                                                     size_t size) {
    // Null data is accepted only for an empty record. The matching get refuses a null destination
    // even for size 0.
    molt_check(data != nullptr || size == 0);
    return set_bytes(key, data, size);
}

extern "C" MoltHalNvmStorage molt_hal_nvm_get_struct(const char* key, void* data, size_t size) {
    return get_bytes(key, data, size);
}

extern "C" MoltHalNvmStorage molt_hal_nvm_delete(const char* key) {
    molt_check(key != nullptr);
    return with_store(key, [&] { return kvs_delete(key); });
}

// Takes the critical section for each step instead of for the whole listing, so the callback runs
// outside it and may read settings. In return the store may be replaced between two steps, which
// the generation detects.
extern "C" MoltHalNvmStorage molt_hal_nvm_list_keys(MoltHalNvmListCallback callback,
                                                    void* context) {
    molt_check(callback != nullptr);
    kvs_find_t find;
    uint32_t generation = 0;
    MoltHalNvmStorage result = with_store(nullptr, [&] {
        // Taken in the same critical section as the cursor, so the two belong to the same store.
        generation = g_nvm.generation;
        return kvs_find(nullptr, &find);
    });
    // No cursor was opened, so there is nothing to close or free.
    if (result != MoltHalNvmStorageOK) {
        return result;
    }
    auto* key = static_cast<char*>(molt_malloc(kKeyBufferSize));
    for (;;) {
        int next;
        {
            molt::CriticalSection critical;
            // A wipe replaced the store under the listing: its cursor is gone.
            next = g_nvm.generation == generation ? kvs_find_next(&find, key, kKeyBufferSize)
                                                  : kNoStore;
        }
        // Tested before map_result, which would log an error and turn the normal end of a listing
        // into ItemNotFound.
        if (next == KVSTORE_ERROR_ITEM_NOT_FOUND) {
            break;  // the end of the listing
        }
        if (next != KVSTORE_SUCCESS) {
            result = map_result(nullptr, next);
            break;
        }
        // A stop asked for by the callback is no failure: the result stays OK.
        if (!callback(key, context)) {
            break;
        }
    }
    {
        molt::CriticalSection critical;
        // After a wipe the cursor refers to a store that has been freed, so it is dropped without
        // closing.
        if (g_nvm.generation == generation) {
            kvs_find_close(&find);
        }
    }
    molt_free(key);
    return result;
}

extern "C" MoltHalNvmStorage molt_hal_nvm_wipe(void) {
    // Asks only for a started module, not for an open store, so this call can also bring back a
    // store that failed to open.
    molt_check(g_nvm.started);
    bool reopened;
    {
        molt::CriticalSection critical;
        reopened = wipe_and_reopen();
    }
    if (!reopened) {
        MOLT_LOG_E(kTag, "Failed to initialize Key-Value Store");
        return MoltHalNvmStorageError;
    }
    return MoltHalNvmStorageOK;
}

extern "C" MoltHalNvmBootMode molt_hal_nvm_get_boot_mode(void) {
    return MoltHalRtcBootModeDummy;
}

extern "C" void molt_hal_nvm_set_fault_data(uint32_t value) {
    (void)value;
}
