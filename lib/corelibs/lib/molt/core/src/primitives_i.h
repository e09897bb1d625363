// Layouts of the waitable kernel objects and their event-loop contracts, shared by the primitives
// and the event loop. Each object is the kernel's control block followed by its link (and, for
// queues and stream buffers, the storage), in one heap allocation.
#pragma once

#include <kernel/krn.h>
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

}  // namespace molt::internal
