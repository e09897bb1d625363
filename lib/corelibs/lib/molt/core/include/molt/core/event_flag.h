// Event flags: 24 usable bits that threads wait on for any or all of a set. A flags argument of
// 0x1000000 or more crashes.
#pragma once

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MOLT_EVENT_FLAG_BITS 0x00FFFFFFu

typedef struct MoltEventFlag MoltEventFlag;

MoltEventFlag* molt_event_flag_alloc(void);      /* thread only */
void molt_event_flag_free(MoltEventFlag* flag);  /* thread only */
/* The word after setting (a waiter may have cleared its bits already). From an interrupt the set
 * is deferred to the kernel's timer service task and the requested flags are returned, or
 * MoltFlagErrorResource when the deferral could not be queued. */
uint32_t molt_event_flag_set(MoltEventFlag* flag, uint32_t flags);
/* The word before clearing; from an interrupt deferred like a set. */
uint32_t molt_event_flag_clear(MoltEventFlag* flag, uint32_t flags);
uint32_t molt_event_flag_get(MoltEventFlag* flag); /* interrupt-safe */
/* Thread only. Waits for any or all (MoltFlagWaitAll) of the flags, clearing them on exit unless
 * MoltFlagNoClear. Not satisfied: MoltFlagErrorResource for timeout 0, MoltFlagErrorTimeout
 * otherwise; satisfied: the word seen. */
uint32_t molt_event_flag_wait(MoltEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout);

/* A one-shot completion signal: the requester allocates it, hands it to a service in a request
 * and waits until the service unlocks it (bit 1), then frees it. */
typedef MoltEventFlag* MoltApiLock;
#define MOLT_API_LOCK_EVENT 1u

MoltApiLock molt_api_lock_alloc_locked(void);
void molt_api_lock_unlock(MoltApiLock lock);
/* Waits without limit; crashes unless the lock was unlocked. */
void molt_api_lock_wait_unlock(MoltApiLock lock);
void molt_api_lock_free(MoltApiLock lock);
void molt_api_lock_wait_unlock_and_free(MoltApiLock lock);

#ifdef __cplusplus
}
#endif
