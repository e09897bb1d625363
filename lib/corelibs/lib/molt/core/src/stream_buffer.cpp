// Byte streams over the kernel's stream buffers.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/stream_buffer.h>

#include <new>

#include "primitives_i.h"

namespace {

// Wraps kernel stream buffers, which carry plain bytes without message boundaries, for threads,
// interrupts and event loops. Send and receive hand kernel_transfer an interrupt variant, a thread
// variant and a follow-up that takes the number of bytes moved and notifies the event loop link.
// Sending raises In, while receiving and resetting raise Out. The contract table lets a loop find
// the link and read how many bytes or free spaces there are.
MoltEventLoopLink* stream_link(void* object) {
    return &static_cast<MoltStreamBuffer*>(object)->event_loop_link;
}

uint32_t stream_level(void* object, MoltEventLoopEvent event) {
    auto* buffer = static_cast<MoltStreamBuffer*>(object);
    if (event == MoltEventLoopEventIn) {
        // Reports every stored byte, including an amount still below the trigger level.
        return static_cast<uint32_t>(molt_stream_buffer_bytes_available(buffer));
    }
    if (event == MoltEventLoopEventOut) {
        return static_cast<uint32_t>(molt_stream_buffer_spaces_available(buffer));
    }
    molt_crash(nullptr);
}

}  // namespace

namespace molt::internal {
const MoltEventLoopContract kStreamBufferContract = {stream_link, stream_level};
}

extern "C" MoltStreamBuffer* molt_stream_buffer_alloc(size_t size, size_t trigger_level) {
    molt::internal::check_thread_mode();
    // The upper bound keeps the size within 32 bits for the cast below, with room for the extra
    // byte added to the allocation.
    molt_check(size > 0 && size < 0xFFFFFFFFu);
    // Header and storage are one block. The storage is one byte larger than the size passed to the
    // kernel, so a size of 64 reserves 65 bytes.
    auto* buffer = new (molt_malloc(sizeof(MoltStreamBuffer) + size + 1)) MoltStreamBuffer{};
    molt_check(krn_stream_buffer_create_static(static_cast<uint32_t>(size),
                                               static_cast<uint32_t>(trigger_level),
                                               buffer->buffer, &buffer->container) ==
               &buffer->container);
    return buffer;
}

extern "C" void molt_stream_buffer_free(MoltStreamBuffer* buffer) {
    molt::internal::check_thread_mode();
    molt_check(buffer);
    // The link is part of this block, so the event loop has to let go of it before the block is
    // freed.
    molt_check(molt::internal::link_is_free(buffer->event_loop_link));
    krn_stream_buffer_delete(&buffer->container);
    molt_free(buffer);
}

extern "C" size_t molt_stream_buffer_send(MoltStreamBuffer* buffer, const void* data,
                                          size_t length, uint32_t timeout) {
    molt_check(buffer);
    // The timeout reaches only the thread variant; the interrupt variant has no way to wait and
    // reports through `woken` instead.
    return molt::internal::kernel_transfer(
        [&](bool* woken) {
            return krn_stream_buffer_send_from_isr(&buffer->container, data, length, woken);
        },
        [&] { return krn_stream_buffer_send(&buffer->container, data, length, timeout); },
        [&](size_t sent) {
            // Readers are told only once the trigger level is reached. With a level of 10, a first
            // send of 4 bytes stays silent and a second of 6 notifies.
            if (sent > 0 && krn_stream_buffer_bytes_available(&buffer->container) >=
                                buffer->container.trigger_level) {
                molt_event_loop_link_notify(&buffer->event_loop_link, MoltEventLoopEventIn);
            }
        });
}

extern "C" size_t molt_stream_buffer_receive(MoltStreamBuffer* buffer, void* data, size_t length,
                                             uint32_t timeout) {
    molt_check(buffer);
    return molt::internal::kernel_transfer(
        [&](bool* woken) {
            return krn_stream_buffer_receive_from_isr(&buffer->container, data, length, woken);
        },
        [&] { return krn_stream_buffer_receive(&buffer->container, data, length, timeout); },
        [&](size_t received) {
            // Any byte taken out frees space, so there is no threshold in this direction; a
            // receive that got nothing stays silent.
            if (received > 0) {
                molt_event_loop_link_notify(&buffer->event_loop_link, MoltEventLoopEventOut);
            }
        });
}

extern "C" size_t molt_stream_buffer_bytes_available(MoltStreamBuffer* buffer) {
    molt_check(buffer);
    return krn_stream_buffer_bytes_available(&buffer->container);
}

extern "C" size_t molt_stream_buffer_spaces_available(MoltStreamBuffer* buffer) {
    molt_check(buffer);
    return krn_stream_buffer_spaces_available(&buffer->container);
}

extern "C" bool molt_stream_buffer_is_full(MoltStreamBuffer* buffer) {
    molt_check(buffer);
    return krn_stream_buffer_is_full(&buffer->container);
}

extern "C" bool molt_stream_buffer_is_empty(MoltStreamBuffer* buffer) {
    molt_check(buffer);
    return krn_stream_buffer_is_empty(&buffer->container);
}

extern "C" MoltStatus molt_stream_buffer_reset(MoltStreamBuffer* buffer) {
    molt_check(buffer);
    // The kernel can refuse the reset; the contents then count as unchanged and no event is sent.
    if (!krn_stream_buffer_reset(&buffer->container)) {
        return MoltStatusError;
    }
    // After a reset the whole buffer is free, which a waiting writer sees as space.
    molt_event_loop_link_notify(&buffer->event_loop_link, MoltEventLoopEventOut);
    return MoltStatusOk;
}
