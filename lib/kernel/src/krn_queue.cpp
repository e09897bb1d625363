// Queues, and the semaphores and mutexes built on the same control block.
#include <string.h>

#include "krn_internal.h"

using namespace krn;

namespace {

bool is_mutex(const KrnQueue* q) {
    return q->kind == KrnQueueKindMutex || q->kind == KrnQueueKindRecursiveMutex;
}

void init_queue(KrnQueue* q, uint32_t length, uint32_t item_size, uint8_t* storage, uint8_t kind) {
    // The lists are set up after the wipe because an empty list is a sentinel pointing at itself,
    // not zeros.
    memset(static_cast<void*>(q), 0, sizeof(*q));
    q->storage = storage;
    q->length = length;
    q->item_size = item_size;
    q->kind = kind;
    list_init(&q->waiting_to_send);
    list_init(&q->waiting_to_receive);
}

// A byte copy of its own: the C library's runs from flash, and a queue send from an interrupt
// may be served while the flash is busy.
KRN_RAM_FUNC void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; i++) {
        to[i] = from[i];
        __asm__ volatile("" ::: "memory");  // kept a loop, never turned into a memcpy call
    }
}

// read indexes the oldest item and write the next free slot. Semaphores have item size 0, so for
// them only the count moves. The caller has already made sure that there is room.
KRN_RAM_FUNC void copy_in(KrnQueue* q, const void* item, bool front) {
    if (q->item_size && item) {
        if (front) {
            // The length is added before subtracting because the index is unsigned. With length 3
            // and read 0 this gives slot 2, whereas 0 - 1 would wrap to 4294967295, whose
            // remainder is 0.
            q->read = (q->read + q->length - 1) % q->length;
            copy_bytes(q->storage + q->read * q->item_size, static_cast<const uint8_t*>(item),
                       q->item_size);
        } else {
            copy_bytes(q->storage + q->write * q->item_size, static_cast<const uint8_t*>(item),
                       q->item_size);
            q->write = (q->write + 1) % q->length;
        }
    }
    q->count++;
}

// With remove false this is a peek: read and count stay put, and the next reader finds the same
// item.
void copy_out(KrnQueue* q, void* item, bool remove) {
    if (q->item_size && item) {
        memcpy(item, q->storage + q->read * q->item_size, q->item_size);
        if (remove) {
            q->read = (q->read + 1) % q->length;
        }
    }
    if (remove) {
        q->count--;
    }
}

// Mutex bookkeeping when a task obtains or returns a mutex.
void mutex_taken(KrnQueue* q) {
    // The mutex is pushed at the head of the task's list, linked through its own next_held. That
    // needs no allocation, but a mutex can be on only one task's list at a time.
    KrnTcb* cur = k.current;
    q->holder = cur;
    q->next_held = cur->held_mutexes;
    cur->held_mutexes = q;
    cur->mutexes_held++;
}

void mutex_returned(KrnQueue* q) {
    KrnTcb* holder = q->holder;
    // Mutexes may be returned in any order, so the list is searched. Walking the address of each
    // link lets the head be unlinked like any other entry.
    for (KrnQueue** p = &holder->held_mutexes; *p; p = &(*p)->next_held) {
        if (*p == q) {
            *p = q->next_held;
            break;
        }
    }
    q->next_held = nullptr;
    q->holder = nullptr;
    holder->mutexes_held--;
    // Done only once q is unlinked, so that held_mutexes lists just what the task still holds when
    // its priority is worked out again.
    update_inherited_priority(holder);
}


bool send_internal(KrnQueue* q, const void* item, KrnTick wait, bool front, bool overwrite) {
    krn_port_switch_point();
    KRN_ASSERT(q);
    KRN_ASSERT(!krn_port_in_isr());
    KRN_ASSERT(item || q->item_size == 0);
    critical_enter();
    // Fixed once, outside the loop, so that repeated wake-ups share one time-out. A wait of 10
    // begun at tick 100 and woken in vain at 104 blocks for 6 more.
    Deadline deadline(k.running ? wait : 0);  // before the scheduler nothing can wait
    for (;;) {
        // Being woken is no promise of a slot, as another task may have filled it first. The test
        // is therefore repeated after each wake-up, including one caused by the time-out.
        if (q->count < q->length || overwrite) {
            // Emptying the queue first makes copy_in bring the count back to 1 instead of pushing
            // it past the length.
            if (overwrite && q->count == q->length) {
                q->count = 0;
                q->read = q->write = 0;
            }
            copy_in(q, item, front);
            // The wake-up stands first in the condition so that it runs in every case. A switch
            // that was already pending is carried out here even if no receiver was waiting.
            if (unblock_first(&q->waiting_to_receive) || k.yield_pending) {
                reschedule();
            }
            critical_exit();
            return true;
        }
        const KrnTick remaining = deadline.remaining();
        if (remaining == 0) {
            critical_exit();
            return false;
        }
        block_current(&q->waiting_to_send, true, remaining);
    }
}

bool receive_internal(KrnQueue* q, void* item, KrnTick wait, bool peek) {
    krn_port_switch_point();
    KRN_ASSERT(q);
    KRN_ASSERT(!krn_port_in_isr());
    KRN_ASSERT(item || q->item_size == 0);
    critical_enter();
    Deadline deadline(k.running ? wait : 0);  // before the scheduler nothing can wait
    for (;;) {
        if (q->count > 0) {
            copy_out(q, item, !peek);
            if (peek) {
                // Another reader may take the item as well.
                if (unblock_first(&q->waiting_to_receive)) {
                    reschedule();
                }
            } else if (unblock_first(&q->waiting_to_send)) {
                reschedule();
            }
            critical_exit();
            return true;
        }
        const KrnTick remaining = deadline.remaining();
        if (remaining == 0) {
            critical_exit();
            return false;
        }
        block_current(&q->waiting_to_receive, true, remaining);
    }
}

// Does not wait: a full queue gives false at once. woken is set to true but not reset, so the
// caller must start it at false and can then share it between several calls in one handler.
KRN_RAM_FUNC bool send_from_isr(KrnQueue* q, const void* item, bool front, bool* woken) {
    KRN_ASSERT(q);
    // A mutex belongs to a task and has a holder to keep track of, which an interrupt cannot be.
    KRN_ASSERT(!is_mutex(q));
    const uint32_t saved = krn_port_save_mask();
    bool ok = false;
    if (q->count < q->length) {
        copy_in(q, item, front);
        if (unblock_first(&q->waiting_to_receive)) {
            if (woken) {
                *woken = true;
            }
            request_yield();
        }
        ok = true;
    }
    krn_port_restore_mask(saved);
    return ok;
}

}  // namespace

// Priority inheritance: called with the critical section held, before the task blocks.
static void inherit_before_block(KrnQueue* q) {
    // Lends the waiter's priority to a lower holder. If a task of priority 5 blocks on a mutex
    // held by a task of priority 2, the holder is raised to 5. If that holder is itself waiting
    // for another mutex, the holder of that one is updated too, as it now delays the priority 5
    // task.
    if (is_mutex(q) && q->holder && q->holder->priority < k.current->priority) {
        KrnTcb* holder = q->holder;
        set_effective_priority(holder, k.current->priority);
        if (holder->waiting_on && holder->waiting_on->holder) {
            update_inherited_priority(holder->waiting_on->holder);
        }
    }
}

extern "C" KrnQueue* krn_queue_create_static(uint32_t length, uint32_t item_size,
                                             uint8_t* storage, KrnQueue* queue) {
    // A length of 0 would make the index arithmetic divide by zero. storage must offer length *
    // item_size bytes and outlive the queue, since only the pointer is kept.
    KRN_ASSERT(queue && length > 0);
    KRN_ASSERT(item_size == 0 || storage);
    init_queue(queue, length, item_size, storage, KrnQueueKindQueue);
    return queue;
}

extern "C" void krn_queue_delete(KrnQueue* queue) {
    KRN_ASSERT(queue);
    KRN_ASSERT(list_empty(&queue->waiting_to_send) && list_empty(&queue->waiting_to_receive));
    // A held mutex is still on its holder's list of held mutexes (and may be giving it an
    // inherited priority): deleting it would leave the holder pointing at freed memory.
    KRN_ASSERT(!is_mutex(queue) || queue->holder == nullptr);
}

extern "C" bool krn_queue_send(KrnQueue* q, const void* item, KrnTick wait) {
    return send_internal(q, item, wait, false, false);
}
extern "C" bool krn_queue_send_front(KrnQueue* q, const void* item, KrnTick wait) {
    return send_internal(q, item, wait, true, false);
}
extern "C" bool krn_queue_overwrite(KrnQueue* q, const void* item) {
    // Overwriting a full queue drops everything in it, which amounts to replacing the one item
    // only when the length is 1.
    KRN_ASSERT(q && q->length == 1);
    return send_internal(q, item, 0, false, true);
}
extern "C" bool krn_queue_receive(KrnQueue* q, void* item, KrnTick wait) {
    return receive_internal(q, item, wait, false);
}
extern "C" bool krn_queue_peek(KrnQueue* q, void* item, KrnTick wait) {
    return receive_internal(q, item, wait, true);
}
extern "C" KRN_RAM_FUNC bool krn_queue_send_from_isr(KrnQueue* q, const void* item, bool* woken) {
    return send_from_isr(q, item, false, woken);
}
extern "C" bool krn_queue_send_front_from_isr(KrnQueue* q, const void* item, bool* woken) {
    return send_from_isr(q, item, true, woken);
}

extern "C" bool krn_queue_receive_from_isr(KrnQueue* q, void* item, bool* woken) {
    KRN_ASSERT(q);
    KRN_ASSERT(!is_mutex(q));
    const uint32_t saved = krn_port_save_mask();
    bool ok = false;
    if (q->count > 0) {
        copy_out(q, item, true);
        if (unblock_first(&q->waiting_to_send)) {
            if (woken) {
                *woken = true;
            }
            request_yield();
        }
        ok = true;
    }
    krn_port_restore_mask(saved);
    return ok;
}

// The counts here are read without a critical section. They are snapshots that a task or an
// interrupt may outdate before the caller acts on them.
extern "C" uint32_t krn_queue_messages_waiting(const KrnQueue* q) { return q->count; }
extern "C" uint32_t krn_queue_spaces_available(const KrnQueue* q) {
    return q->length - q->count;
}

extern "C" void krn_queue_reset(KrnQueue* q) {
    krn_port_switch_point();
    KRN_ASSERT(q && !is_mutex(q));
    critical_enter();
    q->count = 0;
    q->read = q->write = 0;
    bool higher = false;
    // All slots are free now, so every blocked sender is woken to try again. If there are more
    // senders than slots, the rest block again for what is left of their time. Receivers stay
    // asleep, as there is still nothing to read.
    while (!list_empty(&q->waiting_to_send)) {
        higher |= unblock_first(&q->waiting_to_send);
    }
    if (higher) {
        reschedule();
    }
    critical_exit();
}

extern "C" KrnSemaphore* krn_semaphore_create_binary_static(KrnSemaphore* sem) {
    KRN_ASSERT(sem);
    // Starts with count 0, so a take blocks until the first give. The length of 1 means that gives
    // do not add up.
    init_queue(sem, 1, 0, nullptr, KrnQueueKindBinarySemaphore);
    return sem;
}

extern "C" KrnSemaphore* krn_semaphore_create_counting_static(uint32_t max_count,
                                                               uint32_t initial,
                                                               KrnSemaphore* sem) {
    KRN_ASSERT(sem && max_count > 0 && initial <= max_count);
    init_queue(sem, max_count, 0, nullptr, KrnQueueKindCountingSemaphore);
    // Set after init_queue, which zeroes the count. The length serves as the upper limit that
    // krn_semaphore_give checks.
    sem->count = initial;
    return sem;
}

extern "C" KrnSemaphore* krn_mutex_create_static(KrnSemaphore* mutex) {
    KRN_ASSERT(mutex);
    init_queue(mutex, 1, 0, nullptr, KrnQueueKindMutex);
    // For a mutex, count 1 means free and 0 means held.
    mutex->count = 1;
    return mutex;
}

extern "C" KrnSemaphore* krn_mutex_create_recursive_static(KrnSemaphore* mutex) {
    KRN_ASSERT(mutex);
    init_queue(mutex, 1, 0, nullptr, KrnQueueKindRecursiveMutex);
    mutex->count = 1;
    return mutex;
}

extern "C" bool krn_semaphore_take(KrnSemaphore* sem, KrnTick wait) {
    KRN_ASSERT(sem);
    if (!is_mutex(sem)) {
        return receive_internal(sem, nullptr, wait, false);
    }
    // Mutex: as a receive, with priority inheritance while blocked.
    krn_port_switch_point();
    KRN_ASSERT(!krn_port_in_isr());
    critical_enter();
    if (!k.running) {
        // Before the scheduler only the start-up code runs: nobody can contend, nothing can
        // wait. The start-up code holds the mutex without being a task.
        const bool free = sem->count > 0;
        if (free) {
            sem->count--;
            // Count 0 with no holder marks a mutex held by the start-up code. krn_semaphore_give
            // and krn_semaphore_take_recursive look for this same pair.
            sem->holder = nullptr;
        }
        critical_exit();
        return free;
    }
    Deadline deadline(wait);
    for (;;) {
        if (sem->count > 0) {
            sem->count--;
            mutex_taken(sem);
            critical_exit();
            return true;
        }
        const KrnTick remaining = deadline.remaining();
        if (remaining == 0) {
            critical_exit();
            return false;
        }
        // A task waiting for a mutex it already holds would be waiting for itself. A take with no
        // wait returned false above and does not get here.
        KRN_ASSERT(sem->holder != k.current);
        inherit_before_block(sem);
        // Lets inherit_before_block follow the chain from this task to the mutex it is blocked on.
        // After waking, the loop competes for the mutex again, because a give only frees it and
        // does not hand it over.
        k.current->waiting_on = sem;
        block_current(&sem->waiting_to_receive, true, remaining);
        k.current->waiting_on = nullptr;
    }
}

extern "C" bool krn_semaphore_give(KrnSemaphore* sem) {
    KRN_ASSERT(sem);
    if (is_mutex(sem)) {
        krn_port_switch_point();
        critical_enter();
        if (!k.running) {
            const bool held = sem->count == 0 && sem->holder == nullptr;
            if (held) {
                sem->count = 1;
                sem->recursion = 0;
            }
            critical_exit();
            return held;
        }
        // Only the holder may give a mutex back; for any other task, or when it is free, nothing
        // changes.
        if (sem->holder != k.current || sem->count != 0) {
            critical_exit();
            return false;
        }
        sem->count = 1;
        sem->recursion = 0;
        mutex_returned(sem);
        // The result can be ignored because the switch decision below is made in any case.
        unblock_first(&sem->waiting_to_receive);
        // The woken waiter, or a task that outranks our restored priority, may run now.
        reschedule();
        critical_exit();
        return true;
    }
    krn_port_switch_point();
    critical_enter();
    if (sem->count >= sem->length) {
        critical_exit();
        return false;
    }
    critical_exit();
    // send_internal checks for room again in its own critical section, so a give that slips in
    // between ends in false and not in a count above the limit.
    return send_internal(sem, nullptr, 0, false, false);
}

extern "C" bool krn_semaphore_take_recursive(KrnSemaphore* mutex, KrnTick wait) {
    KRN_ASSERT(mutex && mutex->kind == KrnQueueKindRecursiveMutex);
    // No critical section is needed while the scheduler runs: only the calling task can make
    // itself the holder or stop being it, so the answer cannot change under it.
    const bool held_by_caller = k.running ? mutex->holder == k.current && k.current
                                          : mutex->holder == nullptr && mutex->count == 0;
    if (held_by_caller) {
        mutex->recursion++;
        return true;
    }
    if (!krn_semaphore_take(mutex, wait)) {
        return false;
    }
    // Two takes followed by two gives move recursion through 1, 2, 1, 0, and only the last give
    // releases the mutex.
    mutex->recursion = 1;
    return true;
}

extern "C" bool krn_semaphore_give_recursive(KrnSemaphore* mutex) {
    KRN_ASSERT(mutex && mutex->kind == KrnQueueKindRecursiveMutex);
    if (mutex->holder != k.current || mutex->recursion == 0) {
        return false;
    }
    if (--mutex->recursion > 0) {
        return true;
    }
    return krn_semaphore_give(mutex);
}

extern "C" bool krn_semaphore_take_from_isr(KrnSemaphore* sem, bool* woken) {
    // No buffer is needed, as semaphores have item size 0. Mutexes are refused by the assertion in
    // the called function.
    return krn_queue_receive_from_isr(sem, nullptr, woken);
}

extern "C" bool krn_semaphore_give_from_isr(KrnSemaphore* sem, bool* woken) {
    return send_from_isr(sem, nullptr, false, woken);
}

extern "C" uint32_t krn_semaphore_get_count(const KrnSemaphore* sem) { return sem->count; }
// Null does not prove the mutex free: it may be held by the start-up code.
extern "C" KrnTask krn_mutex_get_holder(const KrnSemaphore* mutex) { return mutex->holder; }
