// Fixed-size message queues.
#pragma once

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MoltMessageQueue MoltMessageQueue;

/* Thread only; both non-zero. */
MoltMessageQueue* molt_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void molt_message_queue_free(MoltMessageQueue* queue); /* thread only */
/* Copies the message to the back. No message: MoltStatusErrorParameter; in an interrupt also a
 * non-zero timeout. Full: MoltStatusErrorResource (timeout 0, interrupt) or
 * MoltStatusErrorTimeout. */
[[nodiscard]] MoltStatus molt_message_queue_put(MoltMessageQueue* queue, const void* msg,
                                                uint32_t timeout);
/* The same rules, empty instead of full. */
[[nodiscard]] MoltStatus molt_message_queue_get(MoltMessageQueue* queue, void* msg,
                                                uint32_t timeout);
uint32_t molt_message_queue_get_count(MoltMessageQueue* queue); /* messages waiting */
uint32_t molt_message_queue_get_space(MoltMessageQueue* queue); /* free slots */
uint32_t molt_message_queue_get_capacity(MoltMessageQueue* queue);
uint32_t molt_message_queue_get_message_size(MoltMessageQueue* queue);
/* Empties the queue (thread only). */
void molt_message_queue_reset(MoltMessageQueue* queue);

#ifdef __cplusplus
}
#endif
