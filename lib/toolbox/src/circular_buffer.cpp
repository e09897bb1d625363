/*
 * Stores bytes in a fixed array addressed by two wrapping indexes, head for writes and tail for
 * reads. Equal indexes occur both when the buffer is empty and when it is full, so the full flag
 * tells the two apart and has to change together with them. Writes make room first and then go
 * through copy_in, which advances head and marks the buffer full when head catches up with tail.
 */
#include <toolbox/circular_buffer.h>

#include <string.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>

namespace {

// The caller makes sure count bytes fit, as unread data is not checked for here. With size 8, head
// 6 and count 5, two bytes go to the end, three to the start, and head becomes 3.
void copy_in(CircularBuffer* b, const uint8_t* data, size_t count) {
    const size_t first = count < b->size - b->head ? count : b->size - b->head;
    memcpy(b->data + b->head, data, first);
    memcpy(b->data, data + first, count - first);
    b->head = (b->head + count) % b->size;
    if (count > 0 && b->head == b->tail) {
        b->full = true;
    }
}

}  // namespace

extern "C" CircularBuffer* circular_buffer_alloc(size_t size, bool overwrite) {
    molt_check(size > 0);
    auto* b = static_cast<CircularBuffer*>(molt_malloc(sizeof(CircularBuffer)));
    b->data = static_cast<uint8_t*>(molt_malloc(size));
    b->size = size;
    b->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    b->overwrite = overwrite;
    return b;
}

extern "C" void circular_buffer_free(CircularBuffer* buffer) {
    molt_check(buffer);
    molt_mutex_free(buffer->mutex);
    molt_free(buffer->data);
    molt_free(buffer);
}

extern "C" bool circular_buffer_acquire(CircularBuffer* buffer) {
    molt_check(buffer);
    // Code running in an interrupt or with interrupts masked cannot block, so it tries once with a
    // zero wait.
    const uint32_t wait = molt_kernel_is_irq_or_masked() ? 0u : uint32_t(MoltWaitForever);
    return molt_mutex_acquire(buffer->mutex, wait) == MoltStatusOk;
}

extern "C" void circular_buffer_release(CircularBuffer* buffer) {
    molt_check(buffer);
    molt_check(molt_mutex_release(buffer->mutex) == MoltStatusOk);
}

extern "C" size_t circular_buffer_bytes_available(const CircularBuffer* buffer) {
    molt_check(buffer);
    if (buffer->full) {
        return buffer->size;
    }
    // Adding size first keeps the unsigned subtraction from wrapping: size 8, head 2 and tail 6
    // give 4.
    return (buffer->size + buffer->head - buffer->tail) % buffer->size;
}

extern "C" size_t circular_buffer_write(CircularBuffer* buffer, const uint8_t* data,
                                        size_t length) {
    molt_check(buffer && data && length > 0);
    if (buffer->full && !buffer->overwrite) {
        return 0;
    }
    const size_t free_bytes = buffer->size - circular_buffer_bytes_available(buffer);
    if (length <= free_bytes) {
        copy_in(buffer, data, length);
        return length;
    }
    if (!buffer->overwrite) {
        copy_in(buffer, data, free_bytes);
        return free_bytes;
    }
    if (length <= buffer->size) {
        // Drop the oldest bytes to make room.
        buffer->tail = (buffer->tail + (length - free_bytes)) % buffer->size;
        // Cleared because tail has just moved; copy_in sets it again. With size 8, 6 bytes stored
        // and length 4, tail skips 2 and the copy fills the buffer.
        buffer->full = false;
        copy_in(buffer, data, length);
    } else {
        // Only the newest `size` bytes survive.
        buffer->tail = buffer->head;
        buffer->full = false;
        copy_in(buffer, data + (length - buffer->size), buffer->size);
    }
    return length;
}

extern "C" size_t circular_buffer_read(CircularBuffer* buffer, uint8_t* out, size_t length) {
    molt_check(buffer && out && length > 0);
    const size_t available = circular_buffer_bytes_available(buffer);
    const size_t count = length < available ? length : available;
    const size_t first = count < buffer->size - buffer->tail ? count : buffer->size - buffer->tail;
    memcpy(out, buffer->data + buffer->tail, first);
    memcpy(out + first, buffer->data, count - first);
    buffer->tail = (buffer->tail + count) % buffer->size;
    // At least one byte leaves a full buffer here, since length is above 0.
    buffer->full = false;
    return count;
}

extern "C" size_t circular_buffer_get_index_tail(CircularBuffer* buffer) {
    molt_check(buffer);
    buffer->full_backup = buffer->full;
    return buffer->tail;
}

// Head is not restored, so the saved position and flag fit only if nothing was written since they
// were taken. Hold the lock across the whole get, read and set sequence.
extern "C" void circular_buffer_set_index_tail(CircularBuffer* buffer, size_t index) {
    molt_check(buffer && index < buffer->size);
    buffer->tail = index;
    buffer->full = buffer->full_backup;
}
