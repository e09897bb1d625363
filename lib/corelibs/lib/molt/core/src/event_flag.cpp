// Event flags over the kernel's event groups, and the API lock built on them.
#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/memmgr.h>

#include <new>

#include "primitives_i.h"

namespace {

// Wraps kernel event groups as event flags that an event loop can watch, and builds a simple lock
// on top. Setting or clearing changes the bits and notifies the embedded loop link under one
// guard: a critical section in interrupts, scheduler suspension in threads. The loop reaches a
// flag through the contract, which finds the link and reads the current level. The lock is a flag
// with one agreed bit: clear means locked, unlocking sets it, and a waiter consumes it.
MoltEventLoopLink* flag_link(void* object) {
    return &static_cast<MoltEventFlag*>(object)->event_loop_link;
}

// In is ready when at least one usable bit is set, Out when at least one is clear, so a partly
// filled flag is ready for both. Other events crash.
uint32_t flag_level(void* object, MoltEventLoopEvent event) {
    const uint32_t bits = molt_event_flag_get(static_cast<MoltEventFlag*>(object));
    if (event == MoltEventLoopEventIn) {
        return (bits & MOLT_EVENT_FLAG_BITS) != 0 ? 1 : 0;
    }
    if (event == MoltEventLoopEventOut) {
        return (bits & MOLT_EVENT_FLAG_BITS) != MOLT_EVENT_FLAG_BITS ? 1 : 0;
    }
    molt_crash(nullptr);
}

// Scheduler suspension keeps the kernel call and the notification together against other threads
// without holding interrupts off across a call that may wake a task.
class SchedulerLock {
public:
    SchedulerLock() { krn_suspend_all(); }
    ~SchedulerLock() { krn_resume_all(); }
};

}  // namespace

namespace molt::internal {
const MoltEventLoopContract kEventFlagContract = {flag_link, flag_level};
}

// The kernel group lives inside the record, so one allocation serves both. The check confirms that
// the kernel's handle equals the container's address, which the other functions pass as the
// handle.
extern "C" MoltEventFlag* molt_event_flag_alloc(void) {
    molt::internal::check_thread_mode();
    auto* flag = new (molt_malloc(sizeof(MoltEventFlag))) MoltEventFlag{};
    molt_check(krn_event_group_create_static(&flag->container) == &flag->container);
    return flag;
}

extern "C" void molt_event_flag_free(MoltEventFlag* flag) {
    molt::internal::check_thread_mode();
    molt_check(flag);
    // A link still in use would leave the event loop pointing at released memory.
    molt_check(molt::internal::link_is_free(flag->event_loop_link));
    krn_event_group_delete(&flag->container);
    molt_free(flag);
}

// In a thread the result is the flag word after the update; from an interrupt it is just the
// requested bits, or MoltFlagErrorResource when the kernel refuses the request.
extern "C" uint32_t molt_event_flag_set(MoltEventFlag* flag, uint32_t flags) {
    molt_check(flag);
    molt_check((flags & ~MOLT_EVENT_FLAG_BITS) == 0);
    if (molt_kernel_is_irq_or_masked()) {
        molt::CriticalSection critical;
        bool woken = false;
        if (!krn_event_group_set_bits_from_isr(&flag->container, flags, &woken)) {
            return MoltFlagErrorResource;
        }
        molt_event_loop_link_notify(&flag->event_loop_link, MoltEventLoopEventIn);
        krn_yield_from_isr(woken);
        return flags;
    }
    SchedulerLock lock;
    const uint32_t result = krn_event_group_set_bits(&flag->container, flags);
    // A waiter that clears on exit may have consumed the bits during the kernel call; then nothing
    // is left to announce.
    if (result & flags) {
        molt_event_loop_link_notify(&flag->event_loop_link, MoltEventLoopEventIn);
    }
    return result;
}

extern "C" uint32_t molt_event_flag_clear(MoltEventFlag* flag, uint32_t flags) {
    molt_check(flag);
    molt_check((flags & ~MOLT_EVENT_FLAG_BITS) == 0);
    if (molt_kernel_is_irq_or_masked()) {
        molt::CriticalSection critical;
        // The interrupt variant of clear reports only success, so the old word is read first; the
        // critical section keeps the read and the clear together.
        const uint32_t before = krn_event_group_get_bits(&flag->container);
        bool woken = false;
        if (!krn_event_group_clear_bits_from_isr(&flag->container, flags, &woken)) {
            return MoltFlagErrorResource;
        }
        if (before & flags) {
            molt_event_loop_link_notify(&flag->event_loop_link, MoltEventLoopEventOut);
        }
        krn_yield_from_isr(woken);
        return before;
    }
    SchedulerLock lock;
    const uint32_t before = krn_event_group_clear_bits(&flag->container, flags);
    // Notifies only if a bit really changed: clearing 0x2 from 0x5 returns 0x5 silently.
    if (before & flags) {
        molt_event_loop_link_notify(&flag->event_loop_link, MoltEventLoopEventOut);
    }
    return before;
}

extern "C" uint32_t molt_event_flag_get(MoltEventFlag* flag) {
    molt_check(flag);
    return krn_event_group_get_bits(&flag->container);
}

extern "C" uint32_t molt_event_flag_wait(MoltEventFlag* flag, uint32_t flags, uint32_t options,
                                         uint32_t timeout) {
    molt::internal::check_thread_mode();
    molt_check(flag);
    molt_check(flags != 0 && (flags & ~MOLT_EVENT_FLAG_BITS) == 0);
    const bool wait_all = (options & MoltFlagWaitAll) != 0;
    const bool clear = (options & MoltFlagNoClear) == 0;
    const uint32_t seen = krn_event_group_wait_bits(&flag->container, flags, clear, wait_all,
                                                    timeout);
    // The kernel returns the flag word after a timeout too, so success is tested here. Waiting for
    // 0x3 and seeing 0x1 satisfies wait-any but not wait-all.
    const bool satisfied = wait_all ? (seen & flags) == flags : (seen & flags) != 0;
    if (!satisfied) {
        return timeout == 0 ? MoltFlagErrorResource : MoltFlagErrorTimeout;
    }
    molt_event_loop_link_notify(&flag->event_loop_link, MoltEventLoopEventOut);
    return seen;
}

// A new flag has no bits set, which is the locked state.
extern "C" MoltApiLock molt_api_lock_alloc_locked(void) { return molt_event_flag_alloc(); }

extern "C" void molt_api_lock_unlock(MoltApiLock lock) {
    molt_check((molt_event_flag_set(lock, MOLT_API_LOCK_EVENT) & MoltFlagError) == 0);
}

// Waiting clears the bit, so the lock is locked again afterwards and another wait needs another
// unlock.
extern "C" void molt_api_lock_wait_unlock(MoltApiLock lock) {
    const uint32_t result =
        molt_event_flag_wait(lock, MOLT_API_LOCK_EVENT, MoltFlagWaitAny, MoltWaitForever);
    molt_check((result & MoltFlagError) == 0 && (result & MOLT_API_LOCK_EVENT) != 0);
}

extern "C" void molt_api_lock_free(MoltApiLock lock) { molt_event_flag_free(lock); }

// The waiting side releases the memory, so the side that unlocks must not use the lock afterwards.
extern "C" void molt_api_lock_wait_unlock_and_free(MoltApiLock lock) {
    molt_api_lock_wait_unlock(lock);
    molt_api_lock_free(lock);
}
