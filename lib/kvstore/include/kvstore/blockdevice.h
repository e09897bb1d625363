// The block device the key-value store runs on: a record of geometry and operations that the
// owner of a flash region fills in. Addresses are byte offsets from the start of the region.
//
// Geometry rules the store relies on (NOR flash):
//  - `erase` sets whole erase units (`erase_size` bytes, aligned) to 0xFF;
//  - `program` writes whole program units (`program_size` bytes, aligned) and can only clear bits:
//    programming 0xFF bytes leaves the flash unchanged, so a unit may be programmed again to clear
//    more bits;
//  - `read` reads any `read_size`-aligned range.
// Every operation returns BD_ERROR_OK (0) on success or one of the negative codes below.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BD_ERROR_OK = 0,
    BD_ERROR_DEVICE_ERROR = -4001,     /* the device failed or lost power */
    BD_ERROR_TIMEOUT = -4002,          /* the device did not become available in time */
    BD_ERROR_INVALID_ARGUMENT = -4003, /* misaligned or out-of-range address or length */
    BD_ERROR_NOT_PERMITTED = -4004,    /* the region is protected */
};

typedef struct blockdevice blockdevice_t;

struct blockdevice {
    int (*init)(blockdevice_t* device);
    int (*deinit)(blockdevice_t* device);
    int (*sync)(blockdevice_t* device);
    int (*read)(blockdevice_t* device, void* buffer, size_t address, size_t length);
    int (*program)(blockdevice_t* device, const void* buffer, size_t address, size_t length);
    int (*erase)(blockdevice_t* device, size_t address, size_t length);
    int (*trim)(blockdevice_t* device, size_t address, size_t length);
    size_t (*size)(blockdevice_t* device);
    size_t read_size;
    size_t program_size;
    size_t erase_size;
    const char* name;
    void* context;
    bool is_initialized;
};

#ifdef __cplusplus
}
#endif
