// The SDK's owner-tracking mutex: usable with interrupts masked and across cores, not recursive.
#pragma once

#include <platform/rp2350/types.h>

typedef struct {
    volatile int8_t owner; /* core number of the holder, -1: free */
} mutex_t;

#ifdef __cplusplus
extern "C" {
#endif

void mutex_init(mutex_t* mtx);
// Waits until the mutex is free and takes it for the calling core. Waiting with interrupts
// masked for a mutex that is held is misuse (panic): nothing could release it.
void mutex_enter_blocking(mutex_t* mtx);
// Takes the mutex if it is free; false otherwise.
bool mutex_try_enter(mutex_t* mtx, uint32_t* owner_out);
// Releases a held mutex (releasing a free one is misuse: panic).
void mutex_exit(mutex_t* mtx);

#ifdef __cplusplus
}
#endif
