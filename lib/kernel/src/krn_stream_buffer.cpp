// Stream buffers: a byte ring with one writer and one reader.
#include <string.h>

#include "krn_internal.h"

using namespace krn;

namespace {

// Bytes stored, from 0 to length - 1. Adding length before subtracting tail keeps the unsigned sum
// from going below zero once head has wrapped: with length 9, head 2 and tail 7 this gives (2 + 9
// - 7) % 9 = 4.
size_t used(const KrnStreamBuffer* b) {
    return (b->head + b->length - b->tail) % b->length;
}
// One slot stays empty, so head == tail can mean empty and nothing else. A full ring holds length
// - 1 bytes.
size_t space(const KrnStreamBuffer* b) { return b->length - 1 - used(b); }

// Copies as much as fits and returns that count, so a short write is a normal result. The copy
// splits at the end of the ring: with length 9, head 7 and 4 bytes to write, 2 go to slots 7 and
// 8, 2 go to slots 0 and 1, and head becomes 11 % 9 = 2. Callers hold the critical section or the
// interrupt mask while head moves.
size_t write_bytes(KrnStreamBuffer* b, const uint8_t* data, size_t length) {
    const size_t n = length < space(b) ? length : space(b);
    const size_t first = n < b->length - b->head ? n : b->length - b->head;
    memcpy(b->storage + b->head, data, first);
    memcpy(b->storage, data + first, n - first);
    b->head = static_cast<uint32_t>((b->head + n) % b->length);
    return n;
}

// Mirror of write_bytes: takes at most what is stored, in up to two pieces, and moves tail alone.
// An empty ring gives 0.
size_t read_bytes(KrnStreamBuffer* b, uint8_t* data, size_t length) {
    const size_t n = length < used(b) ? length : used(b);
    const size_t first = n < b->length - b->tail ? n : b->length - b->tail;
    memcpy(data, b->storage + b->tail, first);
    memcpy(data + first, b->storage, n - first);
    b->tail = static_cast<uint32_t>((b->tail + n) % b->length);
    return n;
}

// After a write: wake a blocked reader once the trigger level is reached.
bool after_write(KrnStreamBuffer* b) {
    // The result is true only if the woken reader outranks the running task. A reader of lower or
    // equal priority is made ready too, but the caller then gets false and does not reschedule.
    if (!list_empty(&b->waiting_to_receive) && used(b) >= b->trigger_level) {
        return unblock_first(&b->waiting_to_receive);
    }
    return false;
}

// Wakes the writer after a read of whatever size, without checking that its data now fits; the
// loop in krn_stream_buffer_send measures the space again and blocks once more if needed.
bool after_read(KrnStreamBuffer* b) { return unblock_first(&b->waiting_to_send); }

bool has_waiters(const KrnStreamBuffer* b) {
    return !list_empty(&b->waiting_to_send) || !list_empty(&b->waiting_to_receive);
}

}  // namespace

extern "C" KrnStreamBuffer* krn_stream_buffer_create_static(uint32_t capacity,
                                                            uint32_t trigger_level,
                                                            uint8_t* storage,
                                                            KrnStreamBuffer* buffer) {
    KRN_ASSERT(buffer && storage && capacity > 0);
    memset(static_cast<void*>(buffer), 0, sizeof(*buffer));
    list_init(&buffer->waiting_to_send);
    list_init(&buffer->waiting_to_receive);
    buffer->storage = storage;
    // The extra slot is the one that stays empty, so storage must hold capacity + 1 bytes:
    // capacity 8 uses indexes 0 to 8.
    buffer->length = capacity + 1;
    buffer->trigger_level = trigger_level == 0 ? 1 : trigger_level;
    // A level above the capacity could not be reached by writing, and a blocked reader would sleep
    // until its time-out.
    KRN_ASSERT(buffer->trigger_level <= capacity);
    return buffer;
}

extern "C" void krn_stream_buffer_delete(KrnStreamBuffer* buffer) {
    // Nothing is freed, as the caller supplied both the storage and the control block. A task
    // still blocked here would be left linked into lists inside that memory.
    KRN_ASSERT(buffer && !has_waiters(buffer));
}

extern "C" size_t krn_stream_buffer_send(KrnStreamBuffer* b, const void* data, size_t length,
                                         KrnTick wait) {
    krn_port_switch_point();
    KRN_ASSERT(b && (data || length == 0));
    KRN_ASSERT(!krn_port_in_isr());
    critical_enter();
    // Wait, within the time-out, for room for all of it (or a whole empty buffer).
    const size_t capacity = b->length - 1;
    // Capping at the capacity lets an oversized send finish. With capacity 8 and length 20 the
    // writer waits for an empty ring, stores 8 bytes and returns 8, and the caller has to send the
    // rest.
    const size_t required = length < capacity ? length : capacity;
    Deadline deadline(wait);
    while (space(b) < required) {
        const KrnTick remaining = deadline.remaining();
        if (remaining == 0) {
            // Time-out is not a failure here: the code below still writes whatever fits, perhaps
            // nothing.
            break;
        }
        KRN_ASSERT(list_empty(&b->waiting_to_send));  // one writer
        block_current(&b->waiting_to_send, true, remaining);
    }
    const size_t n = write_bytes(b, static_cast<const uint8_t*>(data), length);
    if (n > 0 && after_write(b)) {
        reschedule();
    }
    critical_exit();
    return n;
}

extern "C" size_t krn_stream_buffer_receive(KrnStreamBuffer* b, void* data, size_t length,
                                            KrnTick wait) {
    krn_port_switch_point();
    KRN_ASSERT(b && (data || length == 0));
    KRN_ASSERT(!krn_port_in_isr());
    critical_enter();
    // A reader blocks only on an empty buffer and wakes once the trigger level is reached;
    // on time-out it takes whatever arrived meanwhile.
    Deadline deadline(wait);
    // With data present the reader goes straight on, even if less than the trigger level is
    // stored; the level matters only to a reader that is already asleep.
    if (used(b) == 0) {
        for (;;) {
            const KrnTick remaining = deadline.remaining();
            if (remaining == 0) {
                break;
            }
            KRN_ASSERT(list_empty(&b->waiting_to_receive));  // one reader
            // A wake for another reason with the ring still empty goes round again, with only the
            // time left until the deadline.
            const WakeReason reason = block_current(&b->waiting_to_receive, true, remaining);
            // Woken by data, or resumed from a suspension with data already there.
            if (reason == WakeEvent || used(b) > 0) {
                break;
            }
        }
    }
    const size_t n = read_bytes(b, static_cast<uint8_t*>(data), length);
    if (n > 0 && after_read(b)) {
        reschedule();
    }
    critical_exit();
    return n;
}

extern "C" size_t krn_stream_buffer_send_from_isr(KrnStreamBuffer* b, const void* data,
                                                  size_t length, bool* woken) {
    KRN_ASSERT(b && (data || length == 0));
    const uint32_t saved = krn_port_save_mask();
    // An interrupt cannot block, so this stores what fits at once and returns the count.
    const size_t n = write_bytes(b, static_cast<const uint8_t*>(data), length);
    if (n > 0 && after_write(b)) {
        // The flag is set but not cleared here, so the caller must start it at false; one flag can
        // then gather the results of several calls.
        if (woken) {
            *woken = true;
        }
        request_yield();
    }
    krn_port_restore_mask(saved);
    return n;
}

extern "C" size_t krn_stream_buffer_receive_from_isr(KrnStreamBuffer* b, void* data,
                                                     size_t length, bool* woken) {
    KRN_ASSERT(b && (data || length == 0));
    const uint32_t saved = krn_port_save_mask();
    const size_t n = read_bytes(b, static_cast<uint8_t*>(data), length);
    if (n > 0 && after_read(b)) {
        if (woken) {
            *woken = true;
        }
        request_yield();
    }
    krn_port_restore_mask(saved);
    return n;
}

extern "C" size_t krn_stream_buffer_bytes_available(const KrnStreamBuffer* b) { return used(b); }
extern "C" size_t krn_stream_buffer_spaces_available(const KrnStreamBuffer* b) {
    return space(b);
}
extern "C" bool krn_stream_buffer_is_empty(const KrnStreamBuffer* b) { return used(b) == 0; }
extern "C" bool krn_stream_buffer_is_full(const KrnStreamBuffer* b) { return space(b) == 0; }

extern "C" bool krn_stream_buffer_reset(KrnStreamBuffer* b) {
    KRN_ASSERT(b);
    const uint32_t saved = krn_port_save_mask();
    // Moving the indexes wakes nobody, so a reset with a task blocked could leave a writer asleep
    // beside an empty ring. The call is refused instead, and the trigger level is kept either way.
    const bool ok = !has_waiters(b);
    if (ok) {
        b->head = b->tail = 0;
    }
    krn_port_restore_mask(saved);
    return ok;
}

extern "C" bool krn_stream_buffer_set_trigger_level(KrnStreamBuffer* b, uint32_t trigger_level) {
    KRN_ASSERT(b);
    if (trigger_level == 0) {
        trigger_level = 1;
    }
    // Same range as at creation, 1 to capacity, but a bad value is reported rather than asserted.
    // A reader that is already blocked is measured against the new level at the next write.
    if (trigger_level > b->length - 1) {
        return false;
    }
    b->trigger_level = trigger_level;
    return true;
}
