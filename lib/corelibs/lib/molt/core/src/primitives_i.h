// Layouts of the waitable kernel objects and their event-loop contracts, shared by the primitives
// and the event loop. Each object is the kernel's control block followed by its link (and, for
// queues and stream buffers, the storage), in one heap allocation.
#pragma once

#include <kernel/krn.h>
#include <molt/core/kernel.h>
#include <molt/core/event_loop_link.h>
#include <molt/core/event_flag.h>
#include <molt/core/message_queue.h>
#include <molt/core/mutex.h>
#include <molt/core/semaphore.h>
#include <molt/core/stream_buffer.h>

struct MoltMutex {
    KrnSemaphore container;
    MoltEventLoopLink event_loop_link;
};

struct MoltSemaphore {
    KrnSemaphore container;
    MoltEventLoopLink event_loop_link;
};

struct MoltMessageQueue {
    KrnQueue container;
    MoltEventLoopLink event_loop_link;
    uint8_t buffer[];
};

struct MoltStreamBuffer {
    KrnStreamBuffer container;
    MoltEventLoopLink event_loop_link;
    uint8_t buffer[];
};

struct MoltEventFlag {
    KrnEventGroup container;
    MoltEventLoopLink event_loop_link;
};

namespace molt::internal {

extern const MoltEventLoopContract kMutexContract;
extern const MoltEventLoopContract kSemaphoreContract;
extern const MoltEventLoopContract kMessageQueueContract;
extern const MoltEventLoopContract kStreamBufferContract;
extern const MoltEventLoopContract kEventFlagContract;

// Objects subscribed to an event loop must be unsubscribed before they are freed.
inline bool link_is_free(const MoltEventLoopLink& link) {
    return link.item_in == nullptr && link.item_out == nullptr;
}

// Thread-only operations crash from an interrupt or with interrupts masked.
void check_thread_mode();

// A put or get that may be called from an interrupt (or with interrupts masked) or from a
// thread: the kernel's interrupt call `from_isr(&woken)` or its thread call `from_thread()`
// (which may block). `done(result)` follows the call (the event-loop notice); after an
// interrupt call, the task it woke (if any) is then switched to as the interrupt ends.
template <typename FromIsr, typename FromThread, typename Done>
auto kernel_transfer(FromIsr from_isr, FromThread from_thread, Done done) {
    if (molt_kernel_is_irq_or_masked()) {
        bool woken = false;
        const auto result = from_isr(&woken);
        done(result);
        krn_yield_from_isr(woken);
        return result;
    }
    const auto result = from_thread();
    done(result);
    return result;
}

}  // namespace molt::internal
