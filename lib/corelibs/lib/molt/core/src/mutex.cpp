// Mutexes over the kernel's mutexes.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>

#include <new>

#include "primitives_i.h"

namespace {

// Wraps normal and recursive kernel mutexes and tells an event loop when they change hands. The
// kind is fixed at allocation and kept in the kernel's control block, where acquire and release
// read it back to pick the matching kernel call. A successful acquire notifies Out and a
// successful release notifies In, in step with mutex_level, which reports a free mutex as ready
// for In and a held one as ready for Out.
MoltEventLoopLink* mutex_link(void* object) {
    return &static_cast<MoltMutex*>(object)->event_loop_link;
}

uint32_t mutex_level(void* object, MoltEventLoopEvent event) {
    auto* mutex = static_cast<MoltMutex*>(object);
    // The level is derived from the holder alone, so a recursive mutex taken three times still
    // reads 1 for Out, not 3.
    const bool free = krn_mutex_get_holder(&mutex->container) == nullptr;
    if (event == MoltEventLoopEventIn) {
        return free ? 1 : 0;
    }
    if (event == MoltEventLoopEventOut) {
        return free ? 0 : 1;
    }
    molt_crash(nullptr);
}

bool is_recursive(const MoltMutex* mutex) {
    return mutex->container.kind == KrnQueueKindRecursiveMutex;
}

}  // namespace

namespace molt::internal {
const MoltEventLoopContract kMutexContract = {mutex_link, mutex_level};
}

extern "C" MoltMutex* molt_mutex_alloc(MoltMutexType type) {
    molt::internal::check_thread_mode();
    auto* mutex = new (molt_malloc(sizeof(MoltMutex))) MoltMutex{};
    KrnSemaphore* created = nullptr;
    if (type == MoltMutexTypeNormal) {
        created = krn_mutex_create_static(&mutex->container);
    } else if (type == MoltMutexTypeRecursive) {
        created = krn_mutex_create_recursive_static(&mutex->container);
    } else {
        molt_crash(nullptr);
    }
    molt_check(created == &mutex->container);
    return mutex;
}

extern "C" void molt_mutex_free(MoltMutex* mutex) {
    molt::internal::check_thread_mode();
    molt_check(mutex);
    molt_check(molt::internal::link_is_free(mutex->event_loop_link));
    // Deleted before the memory goes back, because molt_free zeroes the control block.
    krn_queue_delete(&mutex->container);
    molt_free(mutex);
}

extern "C" MoltStatus molt_mutex_acquire(MoltMutex* mutex, uint32_t timeout) {
    molt_check(mutex);
    // Refused even with a zero timeout, unlike a message queue put: a mutex is held by a thread,
    // and an interrupt is none.
    if (molt_kernel_is_irq_or_masked()) {
        return MoltStatusErrorISR;
    }
    const bool taken = is_recursive(mutex) ? krn_semaphore_take_recursive(&mutex->container, timeout)
                                           : krn_semaphore_take(&mutex->container, timeout);
    if (!taken) {
        return timeout == 0 ? MoltStatusErrorResource : MoltStatusErrorTimeout;
    }
    molt_event_loop_link_notify(&mutex->event_loop_link, MoltEventLoopEventOut);
    return MoltStatusOk;
}

extern "C" MoltStatus molt_mutex_release(MoltMutex* mutex) {
    molt_check(mutex);
    if (molt_kernel_is_irq_or_masked()) {
        return MoltStatusErrorISR;
    }
    const bool given = is_recursive(mutex) ? krn_semaphore_give_recursive(&mutex->container)
                                           : krn_semaphore_give(&mutex->container);
    if (!given) {
        return MoltStatusErrorResource;
    }
    molt_event_loop_link_notify(&mutex->event_loop_link, MoltEventLoopEventIn);
    return MoltStatusOk;
}

extern "C" void* molt_mutex_get_owner(MoltMutex* mutex) {
    molt_check(mutex);
    return krn_mutex_get_holder(&mutex->container);
}

namespace molt {

MutexLock::MutexLock(MoltMutex* mutex) : mutex_(mutex) {
    // Waits without limit; a refusal, such as ErrorISR with interrupts masked, fails the check so
    // that the guarded scope is never entered without the mutex.
    molt_check(molt_mutex_acquire(mutex_, MoltWaitForever) == MoltStatusOk);
}

// The scope must therefore also end with interrupts unmasked, or the release returns ErrorISR and
// the check fails.
MutexLock::~MutexLock() { molt_check(molt_mutex_release(mutex_) == MoltStatusOk); }

}  // namespace molt
