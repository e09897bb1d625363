// Fixed-size message queues over the kernel's queues.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>

#include <new>

#include "port.h"
#include "primitives_i.h"

namespace {

// Wraps the kernel's queues and reports their changes to an event loop. Put and get share
// transfer, which runs the interrupt or the thread call and, once a message has moved, notifies
// the link: In after a put, Out after a get. The contract made of queue_link and queue_level lets
// an event loop find that link and read the current level from an untyped object pointer.
MoltEventLoopLink* queue_link(void* object) {
    return &static_cast<MoltMessageQueue*>(object)->event_loop_link;
}

// In counts waiting messages and Out counts empty slots: a queue of 8 holding 3 reports 3 for In
// and 5 for Out. Any other event value crashes.
uint32_t queue_level(void* object, MoltEventLoopEvent event) {
    auto* queue = static_cast<MoltMessageQueue*>(object);
    if (event == MoltEventLoopEventIn) {
        return molt_message_queue_get_count(queue);
    }
    if (event == MoltEventLoopEventOut) {
        return molt_message_queue_get_space(queue);
    }
    molt_crash(nullptr);
}

}  // namespace

namespace molt::internal {
const MoltEventLoopContract kMessageQueueContract = {queue_link, queue_level};
}

extern "C" MoltMessageQueue* molt_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    molt::internal::check_thread_mode();
    molt_check(msg_count > 0 && msg_size > 0);
    const size_t storage = size_t{msg_count} * msg_size;
    // Catches a product that wrapped where size_t is 32 bits: 0x10000 messages of 0x10000 bytes
    // give 0, and 0 / 0x10000 differs from msg_size.
    molt_check(storage / msg_count == msg_size);
    // There is no null test because the heap crashes when it runs out. The message storage follows
    // the struct in the same block.
    auto* queue = new (molt_malloc(sizeof(MoltMessageQueue) + storage)) MoltMessageQueue{};
    molt_check(krn_queue_create_static(msg_count, msg_size, queue->buffer, &queue->container) ==
               &queue->container);
    return queue;
}

extern "C" void molt_message_queue_free(MoltMessageQueue* queue) {
    molt::internal::check_thread_mode();
    molt_check(queue);
    molt_check(molt::internal::link_is_free(queue->event_loop_link));
    // The kernel has to drop the queue first, since molt_free zeroes the control block along with
    // the rest.
    krn_queue_delete(&queue->container);
    molt_free(queue);
}

namespace {

// A message in or out: from an interrupt only without waiting; a full (empty) queue is
// ErrorResource at once, ErrorTimeout after waiting. A message moved tells the event loop.
template <typename FromIsr, typename FromThread>
MoltStatus transfer(MoltMessageQueue* queue, const void* msg, uint32_t timeout,
                    MoltEventLoopEvent moved_event, FromIsr from_isr, FromThread from_thread) {
    molt_check(queue);
    const bool isr = molt_kernel_is_irq_or_masked();
    // msg is only tested here; the callers' lambdas hold the real pointer, which is how get can
    // write through its own non-const one.
    if (msg == nullptr || (isr && timeout != 0)) {
        return MoltStatusErrorParameter;
    }
    const bool moved = molt::internal::kernel_transfer(from_isr, from_thread, [&](bool ok) {
        // A failed transfer leaves the level as it was, so there is nothing to announce.
        if (ok) {
            molt_event_loop_link_notify(&queue->event_loop_link, moved_event);
        }
    });
    if (!moved) {
        return isr || timeout == 0 ? MoltStatusErrorResource : MoltStatusErrorTimeout;
    }
    return MoltStatusOk;
}

}  // namespace

extern "C" MOLT_RAM_FUNC MoltStatus molt_message_queue_put(MoltMessageQueue* queue,
                                                           const void* msg, uint32_t timeout) {
    return transfer(
        queue, msg, timeout, MoltEventLoopEventIn,
        [&](bool* woken) { return krn_queue_send_from_isr(&queue->container, msg, woken); },
        [&] { return krn_queue_send(&queue->container, msg, timeout); });
}

extern "C" MoltStatus molt_message_queue_get(MoltMessageQueue* queue, void* msg,
                                             uint32_t timeout) {
    return transfer(
        queue, msg, timeout, MoltEventLoopEventOut,
        [&](bool* woken) { return krn_queue_receive_from_isr(&queue->container, msg, woken); },
        [&] { return krn_queue_receive(&queue->container, msg, timeout); });
}

extern "C" uint32_t molt_message_queue_get_count(MoltMessageQueue* queue) {
    molt_check(queue);
    return krn_queue_messages_waiting(&queue->container);
}

extern "C" uint32_t molt_message_queue_get_space(MoltMessageQueue* queue) {
    molt_check(queue);
    return krn_queue_spaces_available(&queue->container);
}

extern "C" uint32_t molt_message_queue_get_capacity(MoltMessageQueue* queue) {
    molt_check(queue);
    return queue->container.length;
}

extern "C" uint32_t molt_message_queue_get_message_size(MoltMessageQueue* queue) {
    molt_check(queue);
    return queue->container.item_size;
}

extern "C" void molt_message_queue_reset(MoltMessageQueue* queue) {
    molt::internal::check_thread_mode();
    molt_check(queue);
    krn_queue_reset(&queue->container);
    // Emptying the queue only adds space, hence Out and no In.
    molt_event_loop_link_notify(&queue->event_loop_link, MoltEventLoopEventOut);
}
