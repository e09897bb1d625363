// Binary and counting semaphores over the kernel's semaphores.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/semaphore.h>

#include <new>

#include "primitives_i.h"

namespace {

// Wraps kernel semaphores so that threads, interrupts and event loops can all use them. Acquire
// and release choose the kernel call by context, then tell the event loop link what changed: an
// acquire makes room (Out), a release makes a unit available (In). The contract table gives the
// loop a way to find that link and to read the current level for either direction.
MoltEventLoopLink* semaphore_link(void* object) {
    return &static_cast<MoltSemaphore*>(object)->event_loop_link;
}

uint32_t semaphore_level(void* object, MoltEventLoopEvent event) {
    auto* semaphore = static_cast<MoltSemaphore*>(object);
    if (event == MoltEventLoopEventIn) {
        return molt_semaphore_get_count(semaphore);
    }
    if (event == MoltEventLoopEventOut) {
        return molt_semaphore_get_space(semaphore);
    }
    molt_crash(nullptr);
}

}  // namespace

namespace molt::internal {
// The entry order matters: first the function that finds the link, then the one that reads the
// level.
const MoltEventLoopContract kSemaphoreContract = {semaphore_link, semaphore_level};
}

extern "C" MoltSemaphore* molt_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    molt::internal::check_thread_mode();
    // An initial count above the maximum is refused; a maximum of 1 selects the binary kind below.
    molt_check(max_count > 0 && initial_count <= max_count);
    auto* semaphore = new (molt_malloc(sizeof(MoltSemaphore))) MoltSemaphore{};
    if (max_count == 1) {
        molt_check(krn_semaphore_create_binary_static(&semaphore->container) ==
                   &semaphore->container);
        // The binary create call takes no initial count, so a semaphore that should start
        // available is given once here.
        if (initial_count == 1) {
            molt_check(krn_semaphore_give(&semaphore->container));
        }
    } else {
        molt_check(krn_semaphore_create_counting_static(max_count, initial_count,
                                                        &semaphore->container) ==
                   &semaphore->container);
    }
    return semaphore;
}

extern "C" void molt_semaphore_free(MoltSemaphore* semaphore) {
    molt::internal::check_thread_mode();
    molt_check(semaphore);
    // The semaphore must be detached from its event loop before it is freed, because the link
    // lives inside this block.
    molt_check(molt::internal::link_is_free(semaphore->event_loop_link));
    krn_queue_delete(&semaphore->container);
    molt_free(semaphore);
}

extern "C" MoltStatus molt_semaphore_acquire(MoltSemaphore* semaphore, uint32_t timeout) {
    molt_check(semaphore);
    if (molt_kernel_is_irq_or_masked()) {
        // An interrupt cannot sleep, so only a zero timeout is accepted here.
        if (timeout != 0) {
            return MoltStatusErrorParameter;
        }
        bool woken = false;
        if (!krn_semaphore_take_from_isr(&semaphore->container, &woken)) {
            return MoltStatusErrorResource;
        }
        // The notification comes before the yield, so the loop's wake-up is already posted when a
        // switch to a woken task is requested.
        molt_event_loop_link_notify(&semaphore->event_loop_link, MoltEventLoopEventOut);
        krn_yield_from_isr(woken);
        return MoltStatusOk;
    }
    if (!krn_semaphore_take(&semaphore->container, timeout)) {
        // With timeout 0 a failure means "none available now"; with a longer timeout it means the
        // wait ran out.
        return timeout == 0 ? MoltStatusErrorResource : MoltStatusErrorTimeout;
    }
    molt_event_loop_link_notify(&semaphore->event_loop_link, MoltEventLoopEventOut);
    return MoltStatusOk;
}

extern "C" MoltStatus molt_semaphore_release(MoltSemaphore* semaphore) {
    molt_check(semaphore);
    if (molt_kernel_is_irq_or_masked()) {
        bool woken = false;
        if (!krn_semaphore_give_from_isr(&semaphore->container, &woken)) {
            return MoltStatusErrorResource;
        }
        molt_event_loop_link_notify(&semaphore->event_loop_link, MoltEventLoopEventIn);
        krn_yield_from_isr(woken);
        return MoltStatusOk;
    }
    // The give fails when the count is already at its maximum; nothing changed then, so no event
    // is sent.
    if (!krn_semaphore_give(&semaphore->container)) {
        return MoltStatusErrorResource;
    }
    molt_event_loop_link_notify(&semaphore->event_loop_link, MoltEventLoopEventIn);
    return MoltStatusOk;
}

extern "C" uint32_t molt_semaphore_get_count(MoltSemaphore* semaphore) {
    molt_check(semaphore);
    return krn_semaphore_get_count(&semaphore->container);
}

extern "C" uint32_t molt_semaphore_get_space(MoltSemaphore* semaphore) {
    molt_check(semaphore);
    const uint32_t count = krn_semaphore_get_count(&semaphore->container);
    const uint32_t max = semaphore->container.length;
    // With a maximum of 5 and a count of 2 this gives 3. The comparison keeps the unsigned
    // subtraction from wrapping.
    return max > count ? max - count : 0;
}
