// A log-structured key-value store on a NOR flash block device.
//
// Values are byte strings of 0..KVSTORE_MAX_VALUE_SIZE bytes stored under NUL-terminated keys of
// 1..KVSTORE_MAX_KEY_LENGTH characters. Every change is appended to the flash as a checksummed
// record; compaction moves live records out of the oldest sector and reuses it; mounting finds the
// newest valid state after any power cut. The on-flash format is described in
// lib/kvstore/README.md.
//
// The store takes no locks: its caller serialises every call. Memory comes from the firmware heap.
//
// The global calls (`kvs_set`, `kvs_get`, ...) act on the store made current by `kvs_assign`; they
// return KVSTORE_ERROR_NO_STORE when none is assigned.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <kvstore/blockdevice.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KVSTORE_SUCCESS = 0,
    KVSTORE_ERROR_INVALID_DATA_DETECTED = 1,
    KVSTORE_ERROR_INVALID_SIZE = 2,
    KVSTORE_ERROR_INVALID_ARGUMENT = 3,
    KVSTORE_ERROR_ITEM_NOT_FOUND = 4,
    KVSTORE_ERROR_READ_FAILED = 5,
    KVSTORE_ERROR_WRITE_FAILED = 6,
    KVSTORE_ERROR_MEDIA_FULL = 7,
    KVSTORE_ERROR_OUT_OF_RESOURCES = 8,
    KVSTORE_ERROR_WRITE_PROTECTED = 9,
    KVSTORE_ERROR_FAILED_OPERATION = 10,
    KVSTORE_ERROR_AUTHENTICATION_FAILED = 11,
    KVSTORE_ERROR_NO_STORE = -1, /* no store has been assigned */
};

#define KVSTORE_MAX_KEY_LENGTH 127
#define KVSTORE_MAX_VALUE_SIZE 1024

typedef struct kvs kvs_t;

/* Cursor of a listing; the caller owns it (it may live on the stack). */
typedef struct kvs_find {
    kvs_t* store;
    char prefix[KVSTORE_MAX_KEY_LENGTH + 1];
    char last[KVSTORE_MAX_KEY_LENGTH + 1];
    bool started;
    bool open;
} kvs_find_t;

/* Mounts the log-structured store on `device` (initialising the device first). Returns NULL when
 * the device cannot be read. Corrupt or foreign flash contents are not a failure: they read as
 * free space and are erased when reused. The device must be given and have a usable geometry
 * (erase size a multiple of the program size, at least three erase units): failed check. */
kvs_t* kvs_logkvs_create(blockdevice_t* device);

/* Releases the store's memory (the flash is untouched). If it is the assigned store, no store is
 * assigned afterwards. Accepts NULL. */
void kvs_logkvs_free(kvs_t* store);

/* Makes `store` the target of the global calls; NULL assigns none. */
void kvs_assign(kvs_t* store);

/* Returns the assigned store, or NULL. */
kvs_t* kvs_assigned(void);

/* Stores `size` bytes under `key`, replacing any previous value.
 * Fails with INVALID_ARGUMENT (key NULL, empty or too long; value NULL with a non-zero size),
 * INVALID_SIZE (size above KVSTORE_MAX_VALUE_SIZE), MEDIA_FULL (no room for the live data), or
 * WRITE_FAILED / READ_FAILED (device failure; the previous value stays readable after a
 * remount). */
int kvs_set(const char* key, const void* value, size_t size);

/* Reads the value of `key` into `buffer`, which must be exactly as large as the stored value.
 * A query with buffer NULL and size 0 succeeds and only reports the stored size.
 * Writes the stored size to `*actual_size` when given (also on INVALID_SIZE).
 * Fails with ITEM_NOT_FOUND, INVALID_SIZE (stored size differs from `buffer_size`; the buffer is
 * untouched), INVALID_ARGUMENT or READ_FAILED. */
int kvs_get(const char* key, void* buffer, size_t buffer_size, size_t* actual_size);

/* Reads a string value (stored with its terminating NUL) into `buffer` of `buffer_size` bytes.
 * Fails with ITEM_NOT_FOUND, INVALID_SIZE (value longer than the buffer), INVALID_DATA_DETECTED
 * (the value is not a NUL-terminated string), INVALID_ARGUMENT or READ_FAILED; on failure the
 * buffer is untouched. */
int kvs_get_str(const char* key, char* buffer, size_t buffer_size);

/* Removes `key`. Fails with ITEM_NOT_FOUND, INVALID_ARGUMENT, MEDIA_FULL or WRITE_FAILED. */
int kvs_delete(const char* key);

/* Starts a listing of the keys that begin with `prefix` (NULL or "" lists all). Keys come out in
 * byte order; changes made between calls are seen by the rest of the listing. */
int kvs_find(const char* prefix, kvs_find_t* ctx);

/* Copies the next key into `key` (`key_size` bytes, NUL included). Returns ITEM_NOT_FOUND at the
 * end, INVALID_SIZE (the cursor does not move) when the key does not fit. */
int kvs_find_next(kvs_find_t* ctx, char* key, size_t key_size);

/* Ends a listing. */
void kvs_find_close(kvs_find_t* ctx);

/* The text of a result code ("item not found", ...); "unknown error" for codes it does not know. */
const char* kvs_strerror(int error);

/* Figures of the assigned store, for tests, benchmarks and the command line. */
typedef struct kvs_stats {
    size_t keys;            /* live keys */
    size_t live_bytes;      /* flash bytes held by live records */
    size_t capacity_bytes;  /* the most live record bytes the store accepts */
    size_t sectors;         /* erase units of the device */
    size_t free_sectors;    /* units holding no live data */
    uint32_t compactions;   /* compactions since mount */
    uint32_t damaged_records; /* damaged records the last mount skipped */
} kvs_stats_t;

int kvs_get_stats(kvs_stats_t* stats);

/* The erase count recorded for one erase unit (the store's own wear figures). */
int kvs_get_erase_count(size_t sector, uint32_t* count);

#ifdef __cplusplus
}
#endif
