// Byte streams with one writer and one reader.
#pragma once

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MoltStreamBuffer MoltStreamBuffer;

/* size >= 1 bytes fit; a blocked reader waits for `trigger_level` bytes. Thread only. */
MoltStreamBuffer* molt_stream_buffer_alloc(size_t size, size_t trigger_level);
/* Only when not subscribed to an event loop. */
void molt_stream_buffer_free(MoltStreamBuffer* buffer);
/* Bytes written (0 on timeout). Interrupt-safe: the timeout is ignored in an interrupt. */
size_t molt_stream_buffer_send(MoltStreamBuffer* buffer, const void* data, size_t length,
                               uint32_t timeout);
/* Bytes read. Interrupt-safe as above. */
size_t molt_stream_buffer_receive(MoltStreamBuffer* buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t molt_stream_buffer_bytes_available(MoltStreamBuffer* buffer);
size_t molt_stream_buffer_spaces_available(MoltStreamBuffer* buffer);
bool molt_stream_buffer_is_full(MoltStreamBuffer* buffer);
bool molt_stream_buffer_is_empty(MoltStreamBuffer* buffer);
/* MoltStatusOk, or MoltStatusError when a task is blocked on the buffer. */
MoltStatus molt_stream_buffer_reset(MoltStreamBuffer* buffer);

#ifdef __cplusplus
}
#endif
