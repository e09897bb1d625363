// A byte ring buffer with an optional overwrite mode and its own lock.
//
// The operations do not lock: a caller holds the lock (circular_buffer_acquire/release) around
// reads and writes. Saving and restoring the read position lets a reader look at the whole
// content without consuming it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <molt/core/mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* data;
    size_t size;            /* capacity in bytes */
    volatile size_t head;   /* next write index */
    volatile size_t tail;   /* next read index */
    MoltMutex* mutex;       /* normal mutex */
    bool overwrite;         /* when full, new data replaces the oldest */
    bool full;              /* head == tail because the buffer is full, not empty */
    bool full_backup;       /* `full` saved together with a read position */
} CircularBuffer;

/* A size of 0 crashes. Thread only (allocates a mutex). */
CircularBuffer* circular_buffer_alloc(size_t size, bool overwrite);
void circular_buffer_free(CircularBuffer* buffer);

/* Takes the lock: without limit in a thread with interrupts enabled; elsewhere only when free
 * at once (so from an interrupt it fails). */
bool circular_buffer_acquire(CircularBuffer* buffer);
void circular_buffer_release(CircularBuffer* buffer);

size_t circular_buffer_bytes_available(const CircularBuffer* buffer);
/* Returns the bytes taken: all of them in overwrite mode (the oldest are dropped), otherwise as
 * many as fit. Data and a non-zero length are required. */
size_t circular_buffer_write(CircularBuffer* buffer, const uint8_t* data, size_t length);
/* Copies up to `length` of the oldest bytes out and consumes them; returns how many. */
size_t circular_buffer_read(CircularBuffer* buffer, uint8_t* out, size_t length);

/* The read position (and, saved with it, whether the buffer is full). */
size_t circular_buffer_get_index_tail(CircularBuffer* buffer);
/* Restores a read position from circular_buffer_get_index_tail; an index not below the size
 * crashes. */
void circular_buffer_set_index_tail(CircularBuffer* buffer, size_t index);

#ifdef __cplusplus
}
#endif
