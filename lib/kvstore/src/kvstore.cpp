// The C interface: the store object, the globally assigned store and the result texts.
#include <kvstore/kvstore.h>

#include <cstring>

#include <molt/core/allocator.h>
#include <molt/core/check.h>

#include "logkvs.h"

// Wraps the C++ log store so that C callers hold an opaque handle. Construction only sets up
// memory; the flash contents are read later by `mount`.
struct kvs {
    explicit kvs(blockdevice_t* device) : store(device) {}
    kvstore::LogStore store;
};

namespace {

// The target of the global calls. It is a borrowed pointer: assigning a store does not transfer
// ownership, and replacing it frees nothing.
kvs_t* g_store = nullptr;

// Indexed directly by result code, so the order must match the enum values 0 to 11: code 4 picks
// "item not found". A new code needs its text at the same position.
constexpr const char* kErrorTexts[] = {
    "success",
    "invalid data detected",
    "invalid size",
    "invalid argument",
    "item not found",
    "read failed",
    "write failed",
    "media full",
    "out of resources",
    "write protected",
    "failed operation",
    "authentication failed",
};

}  // namespace

// The geometry checks come before the store is built because its constructor divides by the erase
// size and subtracts fixed amounts from the sector size and count.
extern "C" kvs_t* kvs_logkvs_create(blockdevice_t* device) {
    molt_check(device != nullptr);
    molt_check(device->read != nullptr && device->program != nullptr && device->erase != nullptr &&
               device->size != nullptr);
    // Records are read at arbitrary offsets and lengths, which needs byte-granular reads.
    molt_check(device->read_size == 1);
    molt_check(device->program_size > 0 && device->erase_size > 0);
    molt_check(device->erase_size % device->program_size == 0);
    // The lower bound leaves room in a sector for its 32-byte header and the largest record of
    // 1164 bytes.
    molt_check(device->erase_size >= 4096 && device->erase_size <= 65536);
    size_t size = device->size(device);
    molt_check(size % device->erase_size == 0 && size / device->erase_size >= 3);
    if (device->init != nullptr && device->init(device) != BD_ERROR_OK) {
        return nullptr;
    }
    kvs_t* store = molt::make<kvs>(device);
    // Mounting fails only on a device error; the half-built store is released before NULL is
    // returned.
    if (!store->store.mount()) {
        molt::destroy(store);
        return nullptr;
    }
    return store;
}

extern "C" void kvs_logkvs_free(kvs_t* store) {
    if (store == nullptr) {
        return;
    }
    // Clears the global pointer first, so later global calls report NO_STORE instead of using
    // freed memory.
    if (g_store == store) {
        g_store = nullptr;
    }
    molt::destroy(store);
}

extern "C" void kvs_assign(kvs_t* store) {
    g_store = store;
}

extern "C" kvs_t* kvs_assigned(void) {
    return g_store;
}

extern "C" int kvs_set(const char* key, const void* value, size_t size) {
    return g_store == nullptr ? KVSTORE_ERROR_NO_STORE : g_store->store.set(key, value, size);
}

extern "C" int kvs_get(const char* key, void* buffer, size_t buffer_size, size_t* actual_size) {
    return g_store == nullptr ? KVSTORE_ERROR_NO_STORE
                              : g_store->store.get(key, buffer, buffer_size, actual_size);
}

extern "C" int kvs_get_str(const char* key, char* buffer, size_t buffer_size) {
    return g_store == nullptr ? KVSTORE_ERROR_NO_STORE : g_store->store.get_str(key, buffer, buffer_size);
}

extern "C" int kvs_delete(const char* key) {
    return g_store == nullptr ? KVSTORE_ERROR_NO_STORE : g_store->store.remove(key);
}

extern "C" int kvs_find(const char* prefix, kvs_find_t* ctx) {
    molt_check(ctx != nullptr);
    if (g_store == nullptr) {
        return KVSTORE_ERROR_NO_STORE;
    }
    // An overlong prefix yields 128 here and is rejected, not cut short.
    size_t length = prefix == nullptr ? 0 : kvstore::bounded_length(prefix, KVSTORE_MAX_KEY_LENGTH);
    if (length > KVSTORE_MAX_KEY_LENGTH) {
        return KVSTORE_ERROR_INVALID_ARGUMENT;
    }
    memset(ctx, 0, sizeof(*ctx));
    // The cursor keeps the store assigned now. A later `kvs_assign` does not redirect the listing,
    // and the store must outlive it.
    ctx->store = g_store;
    if (length > 0) {
        memcpy(ctx->prefix, prefix, length);
    }
    ctx->open = true;
    return KVSTORE_SUCCESS;
}

extern "C" int kvs_find_next(kvs_find_t* ctx, char* key, size_t key_size) {
    molt_check(ctx != nullptr && ctx->open);
    molt_check(key != nullptr || key_size == 0);
    char next[KVSTORE_MAX_KEY_LENGTH + 1];
    // The position is the last key returned, not an index slot, so the listing continues correctly
    // even if that key has since been deleted.
    int rc = ctx->store->store.next_key(ctx->prefix, ctx->started ? ctx->last : nullptr, next);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    size_t length = strlen(next);
    // `last` is still unchanged here, so a retry with a larger buffer gets the same key.
    if (length + 1 > key_size) {
        return KVSTORE_ERROR_INVALID_SIZE;
    }
    memcpy(key, next, length + 1);
    memcpy(ctx->last, next, length + 1);
    ctx->started = true;
    return KVSTORE_SUCCESS;
}

extern "C" void kvs_find_close(kvs_find_t* ctx) {
    molt_check(ctx != nullptr);
    ctx->open = false;
    ctx->store = nullptr;
}

extern "C" const char* kvs_strerror(int error) {
    // Negative codes, KVSTORE_ERROR_NO_STORE among them, have no table entry.
    if (error < 0 || static_cast<size_t>(error) >= sizeof(kErrorTexts) / sizeof(kErrorTexts[0])) {
        return "unknown error";
    }
    return kErrorTexts[error];
}

extern "C" int kvs_get_stats(kvs_stats_t* stats) {
    molt_check(stats != nullptr);
    if (g_store == nullptr) {
        return KVSTORE_ERROR_NO_STORE;
    }
    g_store->store.stats(stats);
    return KVSTORE_SUCCESS;
}

extern "C" int kvs_get_erase_count(size_t sector, uint32_t* count) {
    molt_check(count != nullptr);
    if (g_store == nullptr) {
        return KVSTORE_ERROR_NO_STORE;
    }
    return g_store->store.erase_count(sector, count) ? KVSTORE_SUCCESS : KVSTORE_ERROR_INVALID_ARGUMENT;
}
