// Binary (max_count 1) and counting semaphores.
#pragma once

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MoltSemaphore MoltSemaphore;

/* Thread only; max_count >= 1 and initial_count <= max_count. */
MoltSemaphore* molt_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void molt_semaphore_free(MoltSemaphore* semaphore); /* thread only */
/* In an interrupt only timeout 0 is allowed (MoltStatusErrorParameter otherwise). Not taken:
 * MoltStatusErrorResource for timeout 0 (and in an interrupt), MoltStatusErrorTimeout otherwise. */
[[nodiscard]] MoltStatus molt_semaphore_acquire(MoltSemaphore* semaphore, uint32_t timeout);
/* Interrupt-safe. MoltStatusErrorResource when already at the maximum. */
MoltStatus molt_semaphore_release(MoltSemaphore* semaphore);
uint32_t molt_semaphore_get_count(MoltSemaphore* semaphore); /* tokens; interrupt-safe */
uint32_t molt_semaphore_get_space(MoltSemaphore* semaphore); /* max - count; interrupt-safe */

#ifdef __cplusplus
}
#endif
