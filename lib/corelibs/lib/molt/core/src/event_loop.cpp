// The event loop.
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

#include <kernel/krn.h>

#include <new>

#include "port.h"
#include "primitives_i.h"

namespace {

// Runs an event loop for the thread that allocated it: the thread sleeps on one task-notification
// slot, and each kind of work has its own bit there. Subscribed objects reach the loop through a
// link to an item, which joins a waiting list and is served one per pass; timer calls go through a
// request queue into a sorted list. Data shared with other contexts is guarded by critical
// sections, while subscriptions, timer lists and the tick belong to the owner thread. The loop is
// freed on that thread too, after its objects are unsubscribed and its timers stopped.
constexpr const char* kTag = "MoltEventLoop";
constexpr uint32_t kNotifySlot = 2;
constexpr uint32_t kAllFlags = MoltEventLoopFlagEvent | MoltEventLoopFlagStop |
                               MoltEventLoopFlagTimer | MoltEventLoopFlagPending |
                               MoltEventLoopFlagCustom;

}  // namespace

// One subscription. It can be reached from the loop's tree, from the object's link slot and, once
// notified, from the waiting list; unsubscribing has to undo all three before the item is freed.
struct MoltEventLoopItem {
    MoltEventLoop* owner;  // none once unsubscribed while its callback runs
    MoltEventLoopEvent event;
    void* object;
    const MoltEventLoopContract* contract;
    MoltEventLoopEventCallback callback;
    void* callback_context;
    // Waiting-list node.
    MoltEventLoopItem* wait_prev;
    MoltEventLoopItem* wait_next;
    bool waiting;
};

// A start, stop or free call only records a request, which the loop applies later, so a callback
// can restart or even free its own timer without the memory vanishing under the loop.
struct MoltEventLoopTimer {
    MoltEventLoop* owner;
    MoltEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    // Kept apart from interval because a running timer still sits in the sorted list under the old
    // value until the Start request is applied.
    uint32_t next_interval;
    // Timer-list node.
    MoltEventLoopTimer* list_prev;
    MoltEventLoopTimer* list_next;
    bool in_list;
    // Timer-queue node.
    MoltEventLoopTimer* queue_next;
    bool in_queue;
    MoltEventLoopTimerRequest request;
    // Follows applied requests, not calls: it turns true when the loop handles Start, and false on
    // Stop or just before a one-shot timer's callback.
    volatile bool active;
    bool periodic;
};

namespace {

struct PendingItem {
    MoltEventLoopPendingCallback callback;
    void* context;
    PendingItem* next;
};

struct Tick {
    uint32_t interval;
    uint32_t prev_time;
    MoltEventLoopTickCallback callback;
    void* callback_context;
};

struct Custom {
    volatile uint32_t events;
    MoltEventLoopCustomCallback callback;
    void* context;
};

}  // namespace

struct MoltEventLoop {
    MoltThreadId thread_id;
    volatile MoltEventLoopState state;
    MoltEventLoopItem* volatile current_item;
    // Keyed by object alone, so a loop holds at most one subscription per object, whatever the
    // direction.
    molt::Map<void*, MoltEventLoopItem*> tree;
    // Waiting list (critical sections: notifiers append from any context).
    MoltEventLoopItem* waiting_head;
    MoltEventLoopItem* waiting_tail;
    // Active timers, sorted by time to expiry (owner only).
    MoltEventLoopTimer* timer_head;
    MoltEventLoopTimer* timer_tail;
    // Timers with a request not yet applied (owner only).
    MoltEventLoopTimer* queue_head;
    MoltEventLoopTimer* queue_tail;
    // Pending callbacks (critical sections).
    PendingItem* pending_head;
    PendingItem* pending_tail;
    Tick tick;
    Custom custom;
    bool signal_installed;
};

namespace {

void check_owner(const MoltEventLoop* loop) {
    molt_check(loop);
    molt_check(molt_thread_get_current_id() == loop->thread_id);
}

KrnTask owner_task(const MoltEventLoop* loop) { return static_cast<KrnTask>(loop->thread_id); }

// Wakes the owner by setting bits in its notification value, so several flags set before it wakes
// arrive together. Once the scheduler has started, code with interrupts masked takes the from-ISR
// path too, because the test covers both.
MOLT_RAM_FUNC void set_flags(MoltEventLoop* loop, uint32_t flags) {
    if (molt_kernel_is_irq_or_masked()) {
        bool woken = false;
        krn_task_notify_from_isr(owner_task(loop), kNotifySlot, flags, KrnNotifySetBits, nullptr,
                                 &woken);
        krn_yield_from_isr(woken);
    } else {
        krn_task_notify(owner_task(loop), kNotifySlot, flags, KrnNotifySetBits, nullptr);
    }
}

// ---- waiting list (callers hold a critical section) ----

MOLT_RAM_FUNC void waiting_append(MoltEventLoop* loop, MoltEventLoopItem* item) {
    if (item->waiting) {
        return;  // notifications of a waiting item coalesce
    }
    item->waiting = true;
    item->wait_next = nullptr;
    item->wait_prev = loop->waiting_tail;
    if (loop->waiting_tail) {
        loop->waiting_tail->wait_next = item;
    } else {
        loop->waiting_head = item;
    }
    loop->waiting_tail = item;
}

void waiting_remove(MoltEventLoop* loop, MoltEventLoopItem* item) {
    if (!item->waiting) {
        return;
    }
    if (item->wait_prev) {
        item->wait_prev->wait_next = item->wait_next;
    } else {
        loop->waiting_head = item->wait_next;
    }
    if (item->wait_next) {
        item->wait_next->wait_prev = item->wait_prev;
    } else {
        loop->waiting_tail = item->wait_prev;
    }
    item->wait_prev = item->wait_next = nullptr;
    item->waiting = false;
}

MoltEventLoopItem* waiting_pop(MoltEventLoop* loop) {
    MoltEventLoopItem* item = loop->waiting_head;
    if (item) {
        waiting_remove(loop, item);
    }
    return item;
}

// Queues the item and wakes its loop. Any context. The loop is woken inside the same critical
// section that found it alive: its owner cannot stop and free it in between.
void item_notify(MoltEventLoopItem* item) {
    molt::CriticalSection critical;
    MoltEventLoop* loop = item->owner;
    if (!loop) {
        return;
    }
    waiting_append(loop, item);
    set_flags(loop, MoltEventLoopFlagEvent);
}

MoltEventLoopEvent direction(const MoltEventLoopItem* item) {
    return static_cast<MoltEventLoopEvent>(item->event & MoltEventLoopEventMask);
}

// Masks off the Edge and Once flags, so a subscription with flags and a plain notification for the
// same direction find the same slot.
MOLT_RAM_FUNC MoltEventLoopItem** link_slot(MoltEventLoopLink* link, MoltEventLoopEvent event) {
    switch (event & MoltEventLoopEventMask) {
    case MoltEventLoopEventIn:
        return &link->item_in;
    case MoltEventLoopEventOut:
        return &link->item_out;
    default:
        molt_crash(nullptr);
    }
}

uint32_t item_level(const MoltEventLoopItem* item) {
    return item->contract->get_level(item->object, direction(item));
}

void subscribe(MoltEventLoop* loop, const MoltEventLoopContract* contract, void* object,
               MoltEventLoopEvent event, MoltEventLoopEventCallback callback, void* context) {
    check_owner(loop);
    molt_check(object);
    molt_check(callback);
    const uint32_t dir = event & MoltEventLoopEventMask;
    molt_check(dir == MoltEventLoopEventIn || dir == MoltEventLoopEventOut);
    molt_check(loop->tree.find(object) == loop->tree.end());

    auto* item = new (molt_malloc(sizeof(MoltEventLoopItem))) MoltEventLoopItem{};
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    loop->tree.emplace(object, item);

    bool ready = false;
    {
        // Publishing the item and reading the level in one section leaves no gap: a change before
        // it shows in the level, a change after it finds the item in the slot.
        molt::CriticalSection critical;
        MoltEventLoopItem** slot = link_slot(contract->get_link(object), event);
        molt_check(*slot == nullptr);
        *slot = item;
        // An object that is already ready may not notify again, so a level subscription is queued
        // at once; an edge one waits for the next notification.
        if ((event & MoltEventLoopEventFlagEdge) == 0 && item_level(item) != 0) {
            waiting_append(loop, item);
            ready = true;
        }
    }
    if (ready) {
        set_flags(loop, MoltEventLoopFlagEvent);
    }
}

// ---- loop timers (owner only) ----

uint32_t timer_remaining(const MoltEventLoopTimer* timer, uint32_t now) {
    // Unsigned subtraction keeps this right when the tick counter wraps: with start 0xFFFFFFF0,
    // now 0x10 and interval 50, elapsed is 32 and 18 ticks remain.
    const uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

void timer_list_remove(MoltEventLoop* loop, MoltEventLoopTimer* timer) {
    if (!timer->in_list) {
        return;
    }
    if (timer->list_prev) {
        timer->list_prev->list_next = timer->list_next;
    } else {
        loop->timer_head = timer->list_next;
    }
    if (timer->list_next) {
        timer->list_next->list_prev = timer->list_prev;
    } else {
        loop->timer_tail = timer->list_prev;
    }
    timer->list_prev = timer->list_next = nullptr;
    timer->in_list = false;
}

// Keeps the list sorted by time to expiry; among equal times the earlier-scheduled fires first.
void timer_schedule(MoltEventLoop* loop, MoltEventLoopTimer* timer) {
    const uint32_t now = molt_get_tick();
    const uint32_t remaining = timer_remaining(timer, now);
    MoltEventLoopTimer* after = loop->timer_tail;
    // Walks back from the tail past later expiries and stops at an equal one. With 5, 10 and 20
    // left in the list, a new timer with 10 goes between 10 and 20.
    while (after && timer_remaining(after, now) > remaining) {
        after = after->list_prev;
    }
    timer->in_list = true;
    timer->list_prev = after;
    if (after) {
        timer->list_next = after->list_next;
        after->list_next = timer;
    } else {
        timer->list_next = loop->timer_head;
        loop->timer_head = timer;
    }
    if (timer->list_next) {
        timer->list_next->list_prev = timer;
    } else {
        loop->timer_tail = timer;
    }
}

// Queues a request for the loop to apply. A timer has one entry at most: if already queued it is
// taken out and added again at the tail, so Start followed by Stop before the loop gets to it is
// applied as Stop alone.
void timer_request(MoltEventLoopTimer* timer, MoltEventLoopTimerRequest request) {
    molt_check(timer);
    MoltEventLoop* loop = timer->owner;
    check_owner(loop);
    molt_check(timer->request != MoltEventLoopTimerRequestFree);
    if (timer->in_queue) {
        MoltEventLoopTimer** link = &loop->queue_head;
        MoltEventLoopTimer* prev = nullptr;
        // Needs no end test, because in_queue says the timer is there. prev follows so that the
        // tail can step back: in A, B, C, taking out C leaves B as the tail.
        while (*link != timer) {
            prev = *link;
            link = &(*link)->queue_next;
        }
        *link = timer->queue_next;
        if (loop->queue_tail == timer) {
            loop->queue_tail = prev;
        }
    }
    timer->request = request;
    timer->in_queue = true;
    timer->queue_next = nullptr;
    if (loop->queue_tail) {
        loop->queue_tail->queue_next = timer;
    } else {
        loop->queue_head = timer;
    }
    loop->queue_tail = timer;
    set_flags(loop, MoltEventLoopFlagTimer);
}

// Drains the request queue. Each timer leaves both the queue and the sorted list before its
// request is applied, so Start can insert it under its new expiry and Free leaves no link to it
// behind.
void apply_timer_queue(MoltEventLoop* loop) {
    while (MoltEventLoopTimer* timer = loop->queue_head) {
        loop->queue_head = timer->queue_next;
        if (!loop->queue_head) {
            loop->queue_tail = nullptr;
        }
        timer->queue_next = nullptr;
        timer->in_queue = false;
        timer_list_remove(loop, timer);
        switch (timer->request) {
        case MoltEventLoopTimerRequestStart:
            timer->interval = timer->next_interval;
            timer->start_time = molt_get_tick();
            timer->active = true;
            timer->request = MoltEventLoopTimerRequestNone;
            timer_schedule(loop, timer);
            break;
        case MoltEventLoopTimerRequestStop:
            timer->request = MoltEventLoopTimerRequestNone;
            timer->active = false;
            break;
        case MoltEventLoopTimerRequestFree:
            timer->~MoltEventLoopTimer();
            molt_free(timer);
            break;
        case MoltEventLoopTimerRequestNone:
            molt_check(false);
            break;
        default:
            molt_crash(nullptr);
        }
    }
}

// Fires the first timer when it is due; true when one fired.
bool fire_expired_timer(MoltEventLoop* loop) {
    MoltEventLoopTimer* timer = loop->timer_head;
    if (!timer) {
        return false;
    }
    const uint32_t now = molt_get_tick();
    // A stop or free that is still queued already holds back the callback, so the timer does not
    // fire after the call although it is still listed.
    if (timer_remaining(timer, now) != 0 || timer->request == MoltEventLoopTimerRequestStop ||
        timer->request == MoltEventLoopTimerRequestFree) {
        return false;
    }
    timer_list_remove(loop, timer);
    if (timer->periodic) {
        // Missed periods are skipped, not replayed.
        const uint32_t periods = (now - timer->start_time) / timer->interval;
        // Moves on by whole periods, so the timer keeps its phase. With start 100, interval 10 and
        // now 135, three periods take start_time to 130 and 5 ticks remain.
        timer->start_time += periods * timer->interval;
        timer_schedule(loop, timer);
    } else {
        timer->active = false;
    }
    // Comes last: the timer is already rescheduled or inactive, and nothing here touches it after
    // the callback.
    timer->callback(timer->context);
    return true;
}

// Fires at most one tick per call and moves prev_time by one interval, so late ticks are made up
// instead of skipped. With prev_time 100, interval 10 and now 135, three calls tick for 110, 120
// and 130.
void process_tick(MoltEventLoop* loop) {
    Tick& tick = loop->tick;
    if (!tick.callback) {
        return;
    }
    if (molt_get_tick() - tick.prev_time >= tick.interval) {
        tick.prev_time += tick.interval;
        tick.callback(tick.callback_context);
    }
}

// How long run may sleep: the shorter of the time to the first timer and the time to the tick, 0
// if either is due, forever if there is neither. With 30 ticks to the timer and 12 to the tick it
// gives 12.
uint32_t wait_time(const MoltEventLoop* loop) {
    const uint32_t now = molt_get_tick();
    uint32_t wait = MoltWaitForever;
    if (loop->timer_head) {
        wait = timer_remaining(loop->timer_head, now);
    }
    if (loop->tick.callback) {
        const uint32_t elapsed = now - loop->tick.prev_time;
        const uint32_t to_tick = elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
        if (to_tick < wait) {
            wait = to_tick;
        }
    }
    return wait;
}

// ---- processing ----

void free_item(MoltEventLoopItem* item) {
    item->~MoltEventLoopItem();
    molt_free(item);
}

// Serves one waiting item, then sets the Event flag again if others wait, so that timers, requests
// and pending callbacks get their turn between items.
void process_event(MoltEventLoop* loop) {
    MoltEventLoopItem* item;
    {
        molt::CriticalSection critical;
        item = waiting_pop(loop);
    }
    if (!item) {
        return;
    }
    loop->current_item = item;
    // A Once item is removed before its callback, which leaves the callback free to subscribe the
    // object again.
    if (item->event & MoltEventLoopEventFlagOnce) {
        molt_event_loop_unsubscribe(loop, item->object);
    }
    const bool edge = (item->event & MoltEventLoopEventFlagEdge) != 0;
    bool still_ready = false;
    // An edge item calls back for the notification itself. A level item asks the object first,
    // since what caused the notification may already be used up, and asks once more after the
    // callback to see whether it has to return to the list.
    if (edge) {
        item->callback(item->object, item->callback_context);
    } else if (item_level(item) != 0) {
        item->callback(item->object, item->callback_context);
        still_ready = item_level(item) != 0;
    }
    loop->current_item = nullptr;

    // A null owner is left by an unsubscribe during this call, which passed the freeing on to this
    // place; the test has to come before the item is queued again.
    if (!item->owner) {
        free_item(item);
    } else if (still_ready) {
        item_notify(item);  // back to the tail, so that ready items are served in turn
    }

    bool more;
    {
        molt::CriticalSection critical;
        more = loop->waiting_head != nullptr;
    }
    if (more) {
        set_flags(loop, MoltEventLoopFlagEvent);
    }
}

// Runs callbacks in the order they were queued until none is left, including those that a callback
// adds meanwhile; each is unlinked before it is called.
void process_pending(MoltEventLoop* loop) {
    for (;;) {
        PendingItem* pending;
        {
            molt::CriticalSection critical;
            pending = loop->pending_head;
            if (pending) {
                loop->pending_head = pending->next;
                if (!loop->pending_head) {
                    loop->pending_tail = nullptr;
                }
            }
        }
        if (!pending) {
            return;
        }
        pending->callback(pending->context);
        molt_free(pending);
    }
}

void process_custom(MoltEventLoop* loop) {
    // Without a callback the bits stay in events; setting a callback raises the flag again for
    // them.
    if (!loop->custom.callback) {
        return;
    }
    uint32_t events;
    {
        molt::CriticalSection critical;
        // Read and cleared as one step, or a bit set in between would be wiped without being seen.
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

// Turns the thread's exit signal into a stop of its loop; for other signals it returns false.
bool loop_signal(uint32_t signal, void*, void* context) {
    if (signal == MoltSignalExit) {
        molt_event_loop_stop(static_cast<MoltEventLoop*>(context));
        return true;
    }
    return false;
}

}  // namespace

// ---- link ----

extern "C" MOLT_RAM_FUNC void molt_event_loop_link_notify(MoltEventLoopLink* link,
                                                          MoltEventLoopEvent event) {
    molt_check(link);
    // Inside one critical section: the subscription (and its loop) stay alive while the loop is
    // woken; an owner unsubscribing or freeing the loop waits for the section to end.
    molt::CriticalSection critical;
    MoltEventLoopItem* item = *link_slot(link, event);
    if (item && item->owner) {
        waiting_append(item->owner, item);
        set_flags(item->owner, MoltEventLoopFlagEvent);
    }
}

// ---- life cycle ----

extern "C" MoltEventLoop* molt_event_loop_alloc(void) {
    molt_check(!molt_kernel_is_irq_or_masked());
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    auto* loop = molt::make<MoltEventLoop>();
    loop->thread_id = molt_thread_get_id(thread);
    // Drops bits left in the slot from before, so that the new loop does not start with flags
    // meant for an earlier one.
    krn_task_notify_state_clear(owner_task(loop), kNotifySlot);
    krn_task_notify_value_clear(owner_task(loop), kNotifySlot, 0xFFFFFFFFu);
    if (!molt_thread_get_signal_callback(thread)) {
        molt_thread_set_signal_callback(thread, loop_signal, loop);
        loop->signal_installed = true;
    }
    return loop;
}

extern "C" void molt_event_loop_free(MoltEventLoop* loop) {
    check_owner(loop);
    molt_check(loop->state == MoltEventLoopStateStopped);
    MoltThread* thread = molt_thread_get_current();
    if (loop->signal_installed && molt_thread_get_signal_callback(thread) == loop_signal) {
        molt_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    // Requests made after the last pass still sit in the queue and have to be applied before the
    // list can be checked for leftover timers.
    apply_timer_queue(loop);
    molt_check(loop->timer_head == nullptr);
    molt_check(loop->waiting_head == nullptr);
    // Subscribed objects still point at their items: they must be unsubscribed first.
    molt_check(loop->tree.empty());
    while (PendingItem* pending = loop->pending_head) {
        loop->pending_head = pending->next;
        molt_free(pending);
    }
    const uint32_t unprocessed =
        krn_task_notify_value_clear(owner_task(loop), kNotifySlot, 0xFFFFFFFFu);
    krn_task_notify_state_clear(owner_task(loop), kNotifySlot);
    if (unprocessed) {
        molt_log_print_format(MoltLogLevelDebug, kTag, "Some events were not processed: 0x%lx",
                              static_cast<unsigned long>(unprocessed));
    }
    molt::destroy(loop);
}

extern "C" void molt_event_loop_run(MoltEventLoop* loop) {
    check_owner(loop);
    // Time that passed before the run does not count, so the first tick comes one full interval
    // from now.
    if (loop->tick.callback) {
        loop->tick.prev_time = molt_get_tick();
    }
    loop->state = MoltEventLoopStateRunning;

    // Work left over from an earlier run (its Stop discarded the other bits) is taken up again.
    uint32_t rearm = 0;
    {
        molt::CriticalSection critical;
        if (loop->waiting_head) rearm |= MoltEventLoopFlagEvent;
        if (loop->pending_head) rearm |= MoltEventLoopFlagPending;
        if (loop->custom.events) rearm |= MoltEventLoopFlagCustom;
    }
    if (loop->queue_head) rearm |= MoltEventLoopFlagTimer;
    if (rearm) {
        set_flags(loop, rearm);
    }

    for (;;) {
        uint32_t flags = 0;
        // Sleeps until a flag arrives or the next timer or tick is due. In the second case the
        // flags are skipped and only the timer and tick part runs.
        if (krn_task_notify_wait(kNotifySlot, 0, kAllFlags, &flags, wait_time(loop))) {
            // Stop wins over what came with it: other flags from the same wait are not handled in
            // this run.
            if (flags & MoltEventLoopFlagStop) {
                break;
            }
            if (flags & MoltEventLoopFlagEvent) {
                process_event(loop);
            }
            if (flags & MoltEventLoopFlagTimer) {
                apply_timer_queue(loop);
            }
            if (flags & MoltEventLoopFlagPending) {
                process_pending(loop);
            }
            if (flags & MoltEventLoopFlagCustom) {
                process_custom(loop);
            }
        }
        // The tick gets a turn only in a pass where no timer fired.
        if (!fire_expired_timer(loop)) {
            process_tick(loop);
        }
    }
    loop->state = MoltEventLoopStateStopped;
}

// ---- subscriptions ----

extern "C" void molt_event_loop_subscribe_message_queue(MoltEventLoop* loop,
                                                        MoltMessageQueue* queue,
                                                        MoltEventLoopEvent event,
                                                        MoltEventLoopEventCallback callback,
                                                        void* context) {
    subscribe(loop, &molt::internal::kMessageQueueContract, queue, event, callback, context);
}

extern "C" void molt_event_loop_subscribe_stream_buffer(MoltEventLoop* loop,
                                                        MoltStreamBuffer* buffer,
                                                        MoltEventLoopEvent event,
                                                        MoltEventLoopEventCallback callback,
                                                        void* context) {
    subscribe(loop, &molt::internal::kStreamBufferContract, buffer, event, callback, context);
}

extern "C" void molt_event_loop_subscribe_semaphore(MoltEventLoop* loop, MoltSemaphore* semaphore,
                                                    MoltEventLoopEvent event,
                                                    MoltEventLoopEventCallback callback,
                                                    void* context) {
    subscribe(loop, &molt::internal::kSemaphoreContract, semaphore, event, callback, context);
}

extern "C" void molt_event_loop_subscribe_event_flag(MoltEventLoop* loop, MoltEventFlag* flag,
                                                     MoltEventLoopEvent event,
                                                     MoltEventLoopEventCallback callback,
                                                     void* context) {
    subscribe(loop, &molt::internal::kEventFlagContract, flag, event, callback, context);
}

// Works from inside a callback too, for the item being served or for another. The object must
// still exist, since its link is cleared here.
extern "C" void molt_event_loop_unsubscribe(MoltEventLoop* loop, void* object) {
    check_owner(loop);
    molt_check(object);
    auto it = loop->tree.find(object);
    molt_check(it != loop->tree.end());
    MoltEventLoopItem* item = it->second;
    loop->tree.erase(it);
    bool free_now;
    {
        molt::CriticalSection critical;
        // With the slot emptied and the item off the waiting list in one section, no later
        // notification can reach the item, so it can be freed outside.
        MoltEventLoopItem** slot = link_slot(item->contract->get_link(object), item->event);
        molt_check(*slot == item);
        *slot = nullptr;
        waiting_remove(loop, item);
        if (loop->current_item == item) {
            item->owner = nullptr;  // the run loop frees it after the callback
            free_now = false;
        } else {
            free_now = true;
        }
    }
    if (free_now) {
        free_item(item);
    }
}

extern "C" bool molt_event_loop_is_subscribed(MoltEventLoop* loop, void* object) {
    check_owner(loop);
    molt_check(object);
    return loop->tree.find(object) != loop->tree.end();
}

// ---- timers ----

extern "C" MoltEventLoopTimer* molt_event_loop_timer_alloc(MoltEventLoop* loop,
                                                           MoltEventLoopTimerCallback callback,
                                                           MoltEventLoopTimerType type,
                                                           void* context) {
    check_owner(loop);
    molt_check(callback);
    molt_check(type == MoltEventLoopTimerTypeOnce || type == MoltEventLoopTimerTypePeriodic);
    auto* timer = new (molt_malloc(sizeof(MoltEventLoopTimer))) MoltEventLoopTimer{};
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == MoltEventLoopTimerTypePeriodic;
    return timer;
}

extern "C" void molt_event_loop_timer_start(MoltEventLoopTimer* timer, uint32_t interval) {
    molt_check(timer);
    molt_check(interval > 0);
    timer_request(timer, MoltEventLoopTimerRequestStart);
    // May follow the request because the loop that reads it runs on this same thread, after this
    // call has returned.
    timer->next_interval = interval;
}

extern "C" void molt_event_loop_timer_stop(MoltEventLoopTimer* timer) {
    timer_request(timer, MoltEventLoopTimerRequestStop);
}

extern "C" void molt_event_loop_timer_free(MoltEventLoopTimer* timer) {
    timer_request(timer, MoltEventLoopTimerRequestFree);
}

// Has no owner check. Right after a start call it still gives the old state, until the loop
// applies the request.
extern "C" bool molt_event_loop_timer_is_running(MoltEventLoopTimer* timer) {
    molt_check(timer);
    return timer->active;
}

// ---- tick, pending callbacks, custom events, stop ----

extern "C" void molt_event_loop_tick_set(MoltEventLoop* loop, uint32_t interval,
                                         MoltEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    // A null callback turns the tick off, and the interval does not matter then.
    molt_check(callback == nullptr || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = molt_get_tick();
}

extern "C" void molt_event_loop_pend_callback(MoltEventLoop* loop,
                                              MoltEventLoopPendingCallback callback,
                                              void* context) {
    molt_check(loop);
    molt_check(callback);
    auto* pending = new (molt_malloc(sizeof(PendingItem))) PendingItem{callback, context, nullptr};
    {
        molt::CriticalSection critical;
        if (loop->pending_tail) {
            loop->pending_tail->next = pending;
        } else {
            loop->pending_head = pending;
        }
        loop->pending_tail = pending;
    }
    set_flags(loop, MoltEventLoopFlagPending);
}

extern "C" void molt_event_loop_set_custom_event_callback(MoltEventLoop* loop,
                                                          MoltEventLoopCustomCallback callback,
                                                          void* context) {
    check_owner(loop);
    molt_check(callback);
    loop->custom.callback = callback;
    loop->custom.context = context;
    // Bits set before there was a callback had their flag used up without effect, so it is raised
    // again.
    if (loop->custom.events) {
        set_flags(loop, MoltEventLoopFlagCustom);
    }
}

extern "C" MOLT_RAM_FUNC void molt_event_loop_set_custom_event(MoltEventLoop* loop,
                                                               uint32_t events) {
    molt_check(loop);
    {
        molt::CriticalSection critical;
        loop->custom.events = loop->custom.events | events;
    }
    set_flags(loop, MoltEventLoopFlagCustom);
}

// Only sets a flag and needs no owner check; run returns when it next gets back to its wait, after
// the callback in progress.
extern "C" void molt_event_loop_stop(MoltEventLoop* loop) {
    molt_check(loop);
    set_flags(loop, MoltEventLoopFlagStop);
}
