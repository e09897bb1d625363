// Internals of the settings store shared with its tests: starting on a given block device and
// forgetting the store as a restart does.
#pragma once

#include <kvstore/blockdevice.h>

#ifdef __cplusplus
extern "C" {
#endif

/* molt_hal_nvm_init on `device` instead of the storage partition's (the caller keeps it). */
void molt_hal_nvm_start(blockdevice_t* device);
/* Forgets the store and the block device as a restart does (their memory is not handed back);
 * afterwards the module is as before molt_hal_nvm_init and the flash keeps its contents. */
void molt_hal_nvm_stop(void);
/* Releases a device from molt_hal_nvm_storage_init. */
void molt_hal_nvm_storage_free(blockdevice_t* device);

#ifdef __cplusplus
}
#endif
