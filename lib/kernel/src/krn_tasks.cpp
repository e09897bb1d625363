// Tasks, the scheduler, the tick, delays and task notifications.
#include <string.h>

#include "krn_internal.h"

namespace krn {

// The one scheduler state shared by the code below. Its lists and ready_mask have to change
// together, which is why the paths that alter them run in a critical section or with the interrupt
// mask saved.
Kernel k;

// NotifyReceived can be set while nobody waits; it then stays pending until a wait, a take or a
// state clear consumes it. NotifyWaiting alone does not prove that the task is blocked.
enum NotifyState : uint8_t { NotifyNotWaiting = 0, NotifyWaiting = 1, NotifyReceived = 2 };

void assert_failed(const char* expr, const char* file, int line) {
    // The hook gets the details first. If it returns, the kernel still halts.
    if (k.hooks.assert_failed) {
        k.hooks.assert_failed(expr, file, line);
    }
    krn_port_halt("kernel assertion failed");
}

void critical_enter() { krn_port_mask_interrupts(); }
void critical_exit() { krn_port_unmask_interrupts(); }

// Decides by address whether the task's list is one of the ready lists, and takes the priority
// from its position in the array: a task linked into &k.ready[3] yields 3. The output is written
// only when the result is true.
static KRN_RAM_FUNC bool in_ready_list(const KrnTcb* task, uint32_t* priority) {
    const KrnList* list = task->state_item.list;
    if (list >= &k.ready[0] && list < &k.ready[KRN_MAX_PRIORITIES]) {
        *priority = static_cast<uint32_t>(list - &k.ready[0]);
        return true;
    }
    return false;
}

// Joins at the tail, so tasks of equal priority take turns in arrival order. The mask bit must be
// set whenever the list has an entry, since highest_ready looks at nothing else. The state item
// must not be linked elsewhere at this point.
KRN_RAM_FUNC void add_ready(KrnTcb* task) {
    task->state = KrnTaskReady;
    list_insert_end(&k.ready[task->priority], &task->state_item);
    k.ready_mask |= 1u << task->priority;
}

KRN_RAM_FUNC void remove_from_state_list(KrnTcb* task) {
    uint32_t priority;
    // Looked up before the removal, because the list pointer is what identifies the priority whose
    // mask bit may have to be cleared.
    const bool ready = in_ready_list(task, &priority);
    list_remove(&task->state_item);
    if (ready && list_empty(&k.ready[priority])) {
        k.ready_mask &= ~(1u << priority);
    }
}

static KrnTcb* highest_ready() {
    KRN_ASSERT(k.ready_mask != 0);
    // The highest set bit is the highest priority with a ready task: for mask 0b1001 the count of
    // leading zeros is 28, and 31 - 28 = 3. The builtin is undefined for zero, hence the
    // assertion.
    const uint32_t priority = 31u - static_cast<uint32_t>(__builtin_clz(k.ready_mask));
    return static_cast<KrnTcb*>(list_head(&k.ready[priority])->owner);
}

// Chooses the task to run and switches to it, or leaves a note in yield_pending when a switch is
// not possible now. The note is picked up by krn_resume_all or krn_port_yield_from_interrupt. With
// rotate set, the running task also gives way to peers of its own priority.
void reschedule(bool rotate) {
    if (!k.running || k.suspend_depth > 0 || krn_port_in_isr()) {
        k.yield_pending = true;
        return;
    }
    k.yield_pending = false;
    KrnTcb* cur = k.current;
    uint32_t cur_priority;
    // False when the caller has just blocked or suspended the current task; then the best ready
    // task takes over whatever its priority.
    const bool cur_ready = in_ready_list(cur, &cur_priority);
    // Moving the current task behind its peers makes highest_ready return the next one in line.
    // The list is not left empty, so ready_mask needs no change.
    if (rotate && cur_ready && k.ready[cur_priority].count > 1) {
        list_remove(&cur->state_item);
        list_insert_end(&k.ready[cur_priority], &cur->state_item);
    }
    KrnTcb* best = highest_ready();
    if (best == cur) {
        return;
    }
    // Without rotation only a strictly higher priority preempts. The check matters when a peer is
    // at the head of the list, for example after a priority change put the current task at the
    // tail.
    if (cur_ready && !rotate && best->priority <= cur->priority) {
        return;
    }
    // k.current changes before the switch, so the incoming task finds itself there. block_current
    // relies on the switch returning once cur runs again.
    k.current = best;
    krn_port_switch(cur, best);
}

// Only records the wish; the switch itself follows when the port calls
// krn_port_yield_from_interrupt or the scheduler is resumed.
KRN_RAM_FUNC void request_yield() { k.yield_pending = true; }

// Puts the current task to sleep on up to two lists at once: the event list through event_item and
// a time list through state_item. Whichever source fires first unlinks both. Call it inside a
// critical section, with the scheduler running and not suspended, and with a non-zero wait; the
// result is the reason left by the waker.
WakeReason block_current(KrnList* event_list, bool sorted, KrnTick ticks) {
    KrnTcb* cur = k.current;
    KRN_ASSERT(k.running);
    KRN_ASSERT(k.suspend_depth == 0);
    KRN_ASSERT(ticks != 0);
    remove_from_state_list(cur);
    // Cleared before sleeping, so that a reason left by an earlier wait cannot be returned.
    cur->wake_reason = WakeNone;
    if (event_list) {
        cur->event_item.value = event_value_for(cur->priority);
        if (sorted) {
            list_insert_sorted(event_list, &cur->event_item);
        } else {
            list_insert_end(event_list, &cur->event_item);
        }
    }
    cur->state = KrnTaskBlocked;
    // An endless wait shares the suspended list with suspended tasks, but its state stays
    // KrnTaskBlocked. That difference keeps krn_task_resume from ending such a wait.
    if (ticks == KRN_WAIT_FOREVER) {
        list_insert_end(&k.suspended, &cur->state_item);
    } else {
        // The item carries the absolute wake tick, so the head of the delayed list is the next to
        // expire: at tick 100 a wait of 5 is filed under 105.
        cur->state_item.value = k.tick + ticks;
        list_insert_sorted(&k.delayed, &cur->state_item);
    }
    reschedule();
    return static_cast<WakeReason>(cur->wake_reason);
}

// Common end of a wait, by event or by time-out. It unlinks both items, so the losing source can
// no longer find the task.
static KRN_RAM_FUNC void make_ready_after_wait(KrnTcb* task, uint8_t reason) {
    list_remove(&task->event_item);
    remove_from_state_list(task);
    task->wake_reason = reason;
    KrnQueue* mutex = task->waiting_on;
    task->waiting_on = nullptr;
    // While the scheduler is suspended the task is parked in pending_ready, and krn_resume_all
    // moves it to its ready list later.
    if (k.suspend_depth > 0) {
        task->state = KrnTaskReady;
        list_insert_end(&k.pending_ready, &task->state_item);
    } else {
        add_ready(task);
    }
    // A waiter that gave up no longer lends its priority, so the holder's is worked out again.
    // This must follow the removal from the event list, or the departed waiter would still be
    // counted.
    if (mutex && reason != WakeEvent && mutex->holder) {
        update_inherited_priority(mutex->holder);
    }
}

// Returns whether the caller should arrange a switch: true only for a priority strictly above the
// running task's, and false before there is a current task.
KRN_RAM_FUNC bool unblock(KrnTcb* task) {
    make_ready_after_wait(task, WakeEvent);
    return k.current && task->priority > k.current->priority;
}

// False can mean an empty list or a woken task that does not outrank the current one, so it must
// not be read as "nobody was waiting".
KRN_RAM_FUNC bool unblock_first(KrnList* event_list) {
    KrnListItem* head = list_head(event_list);
    if (!head) {
        return false;
    }
    return unblock(static_cast<KrnTcb*>(head->owner));
}

KRN_RAM_FUNC void set_effective_priority(KrnTcb* task, uint32_t priority) {
    uint32_t listed;
    if (in_ready_list(task, &listed)) {
        // The task leaves its old list before the priority changes and joins the tail of the new
        // one, which keeps the two bits of ready_mask in step with their lists.
        remove_from_state_list(task);
        task->priority = static_cast<uint8_t>(priority);
        add_ready(task);
    } else {
        task->priority = static_cast<uint8_t>(priority);
    }
    // The sort key comes from the priority, so a task waiting on an event has to be filed again to
    // keep its rightful place among the waiters.
    if (KrnList* list = task->event_item.list) {
        list_remove(&task->event_item);
        task->event_item.value = event_value_for(priority);
        list_insert_sorted(list, &task->event_item);
    }
}

// Computes the priority afresh from the base and the waiters on the mutexes held, so it serves for
// raising and lowering alike. With base 2 and head waiters at 4 and 3 the result is 4; once the
// first mutex is no longer held it drops to 3. Only the head of each waiter list is read, so that
// must be the highest waiter.
KRN_RAM_FUNC void update_inherited_priority(KrnTcb* task, int depth) {
    uint32_t priority = task->base_priority;
    for (KrnQueue* m = task->held_mutexes; m; m = m->next_held) {
        if (KrnListItem* head = list_head(&m->waiting_to_receive)) {
            const uint32_t waiter = static_cast<KrnTcb*>(head->owner)->priority;
            if (waiter > priority) {
                priority = waiter;
            }
        }
    }
    // No change means nothing to pass on, which also ends the recursion early.
    if (priority == task->priority) {
        return;
    }
    set_effective_priority(task, priority);
    // If this task itself waits for a mutex, its new priority can affect that mutex's holder in
    // turn. The depth limit bounds the recursion, even if the holders form a circle.
    if (task->waiting_on && task->waiting_on->holder && depth < 8) {
        update_inherited_priority(task->waiting_on->holder, depth + 1);
    }
}

}  // namespace krn

using namespace krn;

// ---- port up-calls ----

extern "C" void krn_port_reset(void) {
    // Zeroing comes first because list_init then has to build valid empty lists on top of it.
    // Registered tasks and hooks are forgotten.
    memset(static_cast<void*>(&k), 0, sizeof(k));
    for (auto& list : k.ready) {
        list_init(&list);
    }
    list_init(&k.delayed);
    list_init(&k.suspended);
    list_init(&k.pending_ready);
    k.hooks.timer_task_priority = KRN_MAX_PRIORITIES - 1;
}

namespace {
// Runs the reset during static initialisation. It stands below k in the same file, so k is
// constructed before it.
struct AutoReset {
    AutoReset() { krn_port_reset(); }
} auto_reset;
// Set by the tick when a time slice ends, and handed to reschedule as its rotate argument by the
// next deferred switch.
bool g_slice_pending;
}  // namespace

// Advances time by one or more ticks and wakes the tasks that are due. It performs no switch
// itself: the result and yield_pending tell the port that one is wanted.
extern "C" bool krn_port_tick(uint64_t ticks) {
    if (!k.running || ticks == 0) {
        return false;
    }
    if (k.suspend_depth > 0) {
        // No waits expire while the scheduler is suspended; the ticks are added up and replayed by
        // krn_resume_all.
        k.pended_ticks += ticks;
        return false;
    }
    bool switch_needed = false;
    const uint64_t target = k.tick + ticks;
    // The list is sorted by wake tick, so the first entry beyond the target ends the search. From
    // tick 100 with 10 ticks and entries at 103, 107 and 115, the first two wake with k.tick at
    // 103 and 107, then the clock is set to 110.
    while (KrnListItem* head = list_head(&k.delayed)) {
        if (head->value > target) {
            break;
        }
        if (head->value > k.tick) {
            k.tick = head->value;
        }
        KrnTcb* task = static_cast<KrnTcb*>(head->owner);
        make_ready_after_wait(task, WakeTimeout);
        if (task->priority > k.current->priority) {
            switch_needed = true;
        }
    }
    k.tick = target;
    uint32_t priority;
    // A slice ends only if the running task has a ready peer and nobody ranks higher. With a
    // higher task ready, plain preemption applies and the running task keeps its place in its
    // list.
    if (in_ready_list(k.current, &priority) && k.ready[priority].count > 1 &&
        highest_ready()->priority <= priority) {
        g_slice_pending = true;
        switch_needed = true;
    }
    if (switch_needed) {
        k.yield_pending = true;
    }
    return switch_needed;
}

extern "C" uint64_t krn_port_next_wake_tick(void) {
    KrnListItem* head = list_head(&k.delayed);
    // With no timed wait pending the maximum value stands for "no wake-up due".
    return head ? head->value : UINT64_MAX;
}

extern "C" bool krn_port_has_ready_work(void) {
    // Bit 0 is masked out because the idle task itself lives at priority 0; other work on that
    // level shows as a count above one.
    return (k.ready_mask & ~1u) != 0 || k.ready[0].count > 1 || k.pending_ready.count > 0;
}

extern "C" bool krn_port_yield_pending(void) { return k.yield_pending; }

extern "C" void krn_port_yield_from_interrupt(void) {
    if (!k.yield_pending) {
        return;
    }
    // Taken and cleared together, so one expired slice causes at most one rotation.
    const bool rotate = g_slice_pending;
    g_slice_pending = false;
    critical_enter();
    reschedule(rotate);
    critical_exit();
}

// ---- tasks ----

static void idle_entry(void*) {
    for (;;) {
        if (k.hooks.idle) {
            k.hooks.idle();
        }
        // Yielding rotates among the tasks of priority 0, so application tasks on that level get
        // their turn. The port's idle call is made only when there is nothing else to run.
        if (krn_port_has_ready_work()) {
            krn_yield();
        } else {
            krn_port_idle();
        }
    }
}

// Builds a task in memory owned by the caller, which must stay valid while the task exists. If the
// new task outranks the running one it is switched to before this returns, unless the scheduler is
// suspended.
extern "C" KrnTask krn_task_create_static(KrnTaskFunction entry, const char* name,
                                          uint32_t stack_words, void* param, uint32_t priority,
                                          uint32_t* stack, KrnTcb* tcb) {
    krn_port_switch_point();
    KRN_ASSERT(entry && stack && tcb && stack_words > 0);
    KRN_ASSERT(priority < KRN_MAX_PRIORITIES);
    memset(static_cast<void*>(tcb), 0, sizeof(*tcb));
    list_item_init(&tcb->state_item, tcb);
    list_item_init(&tcb->event_item, tcb);
    if (name) {
        // Copies at most one character less than the limit; the zeroed control block supplies the
        // terminator for longer names.
        strncpy(tcb->name, name, KRN_MAX_NAME_LEN - 1);
    }
    tcb->stack = stack;
    tcb->stack_words = stack_words;
    tcb->priority = tcb->base_priority = static_cast<uint8_t>(priority);
    tcb->entry = entry;
    tcb->param = param;
    critical_enter();
    // Incremented before use, so the first task gets number 1.
    tcb->number = ++k.next_number;
    tcb->all_next = k.all_tasks;
    k.all_tasks = tcb;
    k.task_count++;
    // The port prepares the task before it enters a ready list, since from then on it can be
    // chosen to run.
    krn_port_task_init(tcb);
    add_ready(tcb);
    const bool preempt = k.running && priority > k.current->priority;
    if (preempt) {
        reschedule();
    }
    critical_exit();
    return tcb;
}

// Walks the links rather than the tasks, so removing the first entry needs no special case.
static void unlink_task(KrnTcb* task) {
    for (KrnTcb** p = &k.all_tasks; *p; p = &(*p)->all_next) {
        if (*p == task) {
            *p = task->all_next;
            k.task_count--;
            return;
        }
    }
    KRN_ASSERT(false && "unknown task");
}

extern "C" void krn_task_delete(KrnTask task) {
    krn_port_switch_point();
    critical_enter();
    if (!task) {
        task = k.current;
    }
    KRN_ASSERT(task && task->state != KrnTaskDeleted);
    KRN_ASSERT(task != k.idle_task);
    remove_from_state_list(task);
    list_remove(&task->event_item);
    // Remembered before it is cleared: the holder's priority is recomputed further down, once the
    // task has left the waiter list and no longer counts.
    KrnQueue* mutex = task->waiting_on;
    task->waiting_on = nullptr;
    unlink_task(task);
    task->state = KrnTaskDeleted;
    if (mutex && mutex->holder) {
        update_inherited_priority(mutex->holder);
    }
    // A task deleting itself has already left the ready lists, so the successor is picked directly
    // and the port is told to leave the old context for good instead of saving a way back.
    if (task == k.current && k.running) {
        KRN_ASSERT(k.suspend_depth == 0);
        KrnTcb* next = highest_ready();
        k.current = next;
        krn_port_exit_current(task, next);
    }
    critical_exit();
    krn_port_task_deleted(task);
}

// Stops a task whatever it was doing, with null meaning the caller. A wait in progress is
// cancelled, not paused: the task leaves its event list and the blocking call finds WakeAbort as
// the reason when the task runs again.
extern "C" void krn_task_suspend(KrnTask task) {
    krn_port_switch_point();
    critical_enter();
    if (!task) {
        task = k.current;
    }
    KRN_ASSERT(task->state != KrnTaskDeleted);
    remove_from_state_list(task);
    KrnQueue* mutex = task->waiting_on;
    task->waiting_on = nullptr;
    if (task->event_item.list) {
        list_remove(&task->event_item);
        task->wake_reason = WakeAbort;
    }
    // Notification waits use no event list, so they are recognised by their slot state. Resetting
    // it keeps a later notification from treating the task as still waiting.
    for (uint32_t i = 0; i < KRN_NOTIFY_SLOTS; i++) {
        if (task->notify_state[i] == NotifyWaiting) {
            task->notify_state[i] = NotifyNotWaiting;
            task->wake_reason = WakeAbort;
        }
    }
    task->state = KrnTaskSuspended;
    list_insert_end(&k.suspended, &task->state_item);
    if (mutex && mutex->holder) {
        update_inherited_priority(mutex->holder);
    }
    if (task == k.current && k.running) {
        reschedule();
    }
    critical_exit();
}

static bool resume_internal(KrnTask task) {
    KRN_ASSERT(task);
    // Only an explicit suspension can be resumed. A blocked task, even one waiting for ever, is
    // left alone and the result is false.
    if (task->state != KrnTaskSuspended || task == k.current) {
        return false;
    }
    remove_from_state_list(task);
    // Same parking rule as for a finished wait: the ready lists are not extended until the
    // scheduler resumes.
    if (k.suspend_depth > 0) {
        task->state = KrnTaskReady;
        list_insert_end(&k.pending_ready, &task->state_item);
    } else {
        add_ready(task);
    }
    return k.current && task->priority > k.current->priority;
}

extern "C" void krn_task_resume(KrnTask task) {
    krn_port_switch_point();
    critical_enter();
    if (resume_internal(task)) {
        reschedule();
    }
    critical_exit();
}

extern "C" bool krn_task_resume_from_isr(KrnTask task) {
    const uint32_t saved = krn_port_save_mask();
    const bool higher = resume_internal(task);
    // The request is made here, and the result tells the handler the same thing, so passing it on
    // to krn_yield_from_isr is harmless repetition.
    if (higher) {
        request_yield();
    }
    krn_port_restore_mask(saved);
    return higher;
}

extern "C" KrnTaskState krn_task_get_state(KrnTask task) {
    if (!task) {
        return KrnTaskInvalid;
    }
    // Running is worked out, not stored: the state field of the current task still says ready.
    if (task == k.current && k.running) {
        return KrnTaskRunning;
    }
    return static_cast<KrnTaskState>(task->state);
}

extern "C" uint32_t krn_task_priority_get(KrnTask task) {
    return (task ? task : k.current)->priority;
}

extern "C" void krn_task_priority_set(KrnTask task, uint32_t priority) {
    krn_port_switch_point();
    KRN_ASSERT(priority < KRN_MAX_PRIORITIES);
    critical_enter();
    if (!task) {
        task = k.current;
    }
    // The base is stored first, because update_inherited_priority starts from it. If the base
    // becomes 1 while a waiter of priority 5 wants a held mutex, the task drops to 1 and is raised
    // to 5 again within this critical section.
    task->base_priority = static_cast<uint8_t>(priority);
    const uint32_t before = task->priority;
    // Keep an inherited priority while it is higher; otherwise take the new one.
    set_effective_priority(task, priority);
    update_inherited_priority(task);
    if (k.running && task->priority != before) {
        // A lowered running task may have to give way; a raised ready one may take over.
        reschedule();
    }
    critical_exit();
}

extern "C" KrnTask krn_task_get_current(void) { return k.current; }

extern "C" const char* krn_task_get_name(KrnTask task) {
    // Null means the current task, and before the scheduler starts there may be none, hence the
    // second check.
    task = task ? task : k.current;
    return task ? task->name : nullptr;
}

extern "C" uint32_t krn_task_get_stack_high_water_mark(KrnTask task) {
    task = task ? task : k.current;
    KRN_ASSERT(task);
    return krn_port_stack_high_water_words(task);
}

extern "C" void krn_task_set_tls(KrnTask task, uint32_t index, void* value) {
    KRN_ASSERT(index < KRN_TLS_SLOTS);
    (task ? task : k.current)->tls[index] = value;
}

extern "C" void* krn_task_get_tls(KrnTask task, uint32_t index) {
    KRN_ASSERT(index < KRN_TLS_SLOTS);
    task = task ? task : k.current;
    return task ? task->tls[index] : nullptr;
}

extern "C" uint32_t krn_task_get_count(void) { return k.task_count; }
extern "C" KrnTask krn_task_get_idle(void) { return k.idle_task; }
extern "C" KrnTask krn_task_get_timer_service(void) { return k.timer_task; }

extern "C" void krn_port_account_runtime(void);

extern "C" uint32_t krn_get_system_state(KrnTaskStatus* status, uint32_t capacity,
                                         uint32_t* total_runtime) {
    krn_port_switch_point();
    // Suspending the scheduler keeps other tasks from changing the task list during the walk,
    // while interrupts stay enabled.
    krn_suspend_all();
    krn_port_account_runtime();
    uint32_t filled = 0;
    // All or nothing: if the array is too small no entry is written and the result is 0. The total
    // run time is still delivered.
    if (capacity >= k.task_count) {
        for (KrnTcb* t = k.all_tasks; t; t = t->all_next) {
            KrnTaskStatus& s = status[filled++];
            s.handle = t;
            s.name = t->name;
            s.number = t->number;
            s.state = krn_task_get_state(t);
            s.current_priority = t->priority;
            s.base_priority = t->base_priority;
            s.runtime_counter = static_cast<uint32_t>(t->runtime);
            s.stack_base = t->stack;
            s.stack_words = t->stack_words;
            s.stack_high_water_mark = krn_port_stack_high_water_words(t);
        }
        // Creation order reads better than the list's newest-first order.
        for (uint32_t i = 0; i < filled / 2; i++) {
            // Swaps from both ends towards the middle: with five entries i takes 0 and 1, and the
            // third stays put.
            KrnTaskStatus tmp = status[i];
            status[i] = status[filled - 1 - i];
            status[filled - 1 - i] = tmp;
        }
    }
    if (total_runtime) {
        *total_runtime = static_cast<uint32_t>(krn_port_runtime_now());
    }
    krn_resume_all();
    return filled;
}

// ---- scheduler ----

extern "C" void krn_set_hooks(const KrnHooks* hooks) {
    KRN_ASSERT(hooks);
    // The structure is copied, so the caller's need not outlive the call.
    k.hooks = *hooks;
    // Zero counts as "not set" and selects the highest priority, so the timer task cannot be given
    // priority 0 this way.
    if (k.hooks.timer_task_priority == 0) {
        k.hooks.timer_task_priority = KRN_MAX_PRIORITIES - 1;
    }
    KRN_ASSERT(k.hooks.timer_task_priority < KRN_MAX_PRIORITIES);
}

// Creates the idle and timer tasks, picks the first task and hands control to the port. Tasks
// created earlier simply wait in the ready lists.
extern "C" void krn_start_scheduler(void) {
    KRN_ASSERT(!k.running);
    static KrnTcb idle_tcb;
    static uint32_t idle_stack[256];
    KrnTcb* tcb = &idle_tcb;
    uint32_t* stack = idle_stack;
    uint32_t words = 256;
    // The hook may replace the built-in memory; what it leaves untouched keeps the defaults set
    // above.
    if (k.hooks.get_idle_task_memory) {
        k.hooks.get_idle_task_memory(&tcb, &stack, &words);
    }
    k.idle_task = krn_task_create_static(idle_entry, "IDLE", words, nullptr, 0, stack, tcb);
    timers_create_task();
    critical_enter();
    k.current = highest_ready();
    k.tick = 0;
    // Set after the tasks exist, so creating them could not trigger a switch while there was no
    // current task.
    k.running = true;
    critical_exit();
    krn_port_start_first(k.current);
    // Reached only if the port comes back from running the tasks.
    k.running = false;
}

extern "C" KRN_RAM_FUNC KrnSchedulerState krn_get_scheduler_state(void) {
    if (!k.running) {
        return KrnSchedulerNotStarted;
    }
    return k.suspend_depth ? KrnSchedulerSuspended : KrnSchedulerRunning;
}

extern "C" void krn_suspend_all(void) {
    krn_port_switch_point();
    // Calls nest; a matching number of krn_resume_all calls is needed. Interrupts can still make
    // tasks ready, which end up in pending_ready.
    k.suspend_depth++;
}

// Undoes one krn_suspend_all. The outermost call catches up in order: parked tasks, then missed
// ticks, then one switch covering both. A true result means that rescheduling was carried out,
// though the same task may have been chosen again.
extern "C" bool krn_resume_all(void) {
    KRN_ASSERT(k.suspend_depth > 0);
    critical_enter();
    k.suspend_depth--;
    bool switched = false;
    if (k.suspend_depth == 0 && k.running) {
        while (KrnListItem* item = list_head(&k.pending_ready)) {
            KrnTcb* task = static_cast<KrnTcb*>(item->owner);
            list_remove(item);
            add_ready(task);
            if (task->priority > k.current->priority) {
                k.yield_pending = true;
            }
        }
        if (k.pended_ticks) {
            const uint64_t ticks = k.pended_ticks;
            // Cleared before the replay. With the depth already 0, krn_port_tick now processes the
            // ticks instead of adding them up again.
            k.pended_ticks = 0;
            krn_port_tick(ticks);
        }
        if (k.yield_pending) {
            const bool rotate = g_slice_pending;
            g_slice_pending = false;
            reschedule(rotate);
            switched = true;
        }
    }
    critical_exit();
    if (k.suspend_depth == 0) {
        krn_port_switch_point();
    }
    return switched;
}

extern "C" void krn_yield(void) {
    krn_port_switch_point();
    critical_enter();
    // Gives way to ready tasks of equal priority; with no such peer the caller just continues.
    reschedule(true);
    critical_exit();
}

extern "C" KRN_RAM_FUNC void krn_yield_from_isr(bool woken) {
    if (woken) {
        request_yield();
    }
}

extern "C" void krn_delay(KrnTick ticks) {
    krn_port_switch_point();
    // block_current does not accept a wait of zero, so this case becomes a plain yield.
    if (ticks == 0) {
        krn_yield();
        return;
    }
    critical_enter();
    block_current(nullptr, false, ticks);
    critical_exit();
}

// Sleeps until *previous + increment, giving a fixed period however long the work took. With
// *previous 100 and increment 10, a call at tick 104 sleeps 6 ticks; a call at 115 returns false
// at once.
extern "C" bool krn_delay_until(KrnTick* previous, KrnTick increment) {
    KRN_ASSERT(previous && increment > 0);
    krn_port_switch_point();
    critical_enter();
    const KrnTick now = static_cast<KrnTick>(k.tick);
    const KrnTick wake = *previous + increment;
    bool should_delay;
    if (now < *previous) {
        // The tick count wrapped since *previous.
        should_delay = wake < *previous && wake > now;
    } else {
        // A wake value below *previous has wrapped while the clock has not, so it still lies
        // ahead.
        should_delay = wake < *previous || wake > now;
    }
    *previous = wake;
    // *previous has moved on by one increment even if the deadline was missed, so a late task
    // catches up with its original schedule.
    if (should_delay) {
        // Unsigned subtraction gives the right distance even when wake has wrapped past zero and
        // now has not.
        block_current(nullptr, false, wake - now);
    }
    critical_exit();
    return should_delay;
}

extern "C" KrnTick krn_get_tick_count(void) { return static_cast<KrnTick>(k.tick); }
extern "C" KrnTick krn_get_tick_count_from_isr(void) { return static_cast<KrnTick>(k.tick); }
extern "C" uint64_t krn_get_tick_count64(void) { return k.tick; }

extern "C" KRN_RAM_FUNC void krn_enter_critical(void) {
    krn_port_switch_point();
    critical_enter();
}

extern "C" KRN_RAM_FUNC void krn_exit_critical(void) {
    critical_exit();
    // Still masked means an outer section is open, and a switch point there would come too early.
    if (!krn_port_masked()) {
        krn_port_switch_point();
    }
}

extern "C" KRN_RAM_FUNC uint32_t krn_set_interrupt_mask_from_isr(void) {
    return krn_port_save_mask();
}
extern "C" KRN_RAM_FUNC void krn_clear_interrupt_mask_from_isr(uint32_t saved) {
    krn_port_restore_mask(saved);
}
extern "C" KRN_RAM_FUNC bool krn_is_in_isr(void) { return krn_port_in_isr(); }
extern "C" KRN_RAM_FUNC bool krn_interrupts_masked(void) { return krn_port_masked(); }
extern "C" void krn_halt(const char* reason) { krn_port_halt(reason); }

// ---- task notifications ----

static KRN_RAM_FUNC bool notify_internal(KrnTask task, uint32_t index, uint32_t value,
                                         KrnNotifyAction action, uint32_t* previous,
                                         bool* higher) {
    // Common core of the task and interrupt variants, which must hold off interrupts around it. It
    // updates the slot, marks it received and wakes the task if it sleeps on exactly this slot.
    KRN_ASSERT(task && index < KRN_NOTIFY_SLOTS);
    if (previous) {
        *previous = task->notify_value[index];
    }
    // Saved because the slot is marked as received below, while the overwrite rule and the wake-up
    // test need the state from before.
    const uint8_t old_state = task->notify_state[index];
    bool result = true;
    switch (action) {
        case KrnNotifySetBits:
            task->notify_value[index] |= value;
            break;
        case KrnNotifyIncrement:
            task->notify_value[index]++;
            break;
        case KrnNotifySetValueWithOverwrite:
            task->notify_value[index] = value;
            break;
        case KrnNotifySetValueWithoutOverwrite:
            // An unread value is kept and the call reports false; the slot stays marked as
            // received.
            if (old_state == NotifyReceived) {
                result = false;
            } else {
                task->notify_value[index] = value;
            }
            break;
        case KrnNotifyNoAction:
            break;
        default:
            KRN_ASSERT(false && "notify action");
    }
    task->notify_state[index] = NotifyReceived;
    *higher = false;
    // The index must match because a task may own several slots. The blocked test excludes one
    // that has already timed out and is parked as ready but has not yet run to reset its slot.
    if (old_state == NotifyWaiting && task->notify_wait_index == index &&
        task->state == KrnTaskBlocked) {
        *higher = unblock(task);
    }
    return result;
}

extern "C" bool krn_task_notify(KrnTask task, uint32_t index, uint32_t value,
                                KrnNotifyAction action, uint32_t* previous) {
    krn_port_switch_point();
    critical_enter();
    bool higher;
    const bool result = notify_internal(task, index, value, action, previous, &higher);
    if (higher) {
        reschedule();
    }
    critical_exit();
    return result;
}

extern "C" KRN_RAM_FUNC bool krn_task_notify_from_isr(KrnTask task, uint32_t index,
                                                      uint32_t value, KrnNotifyAction action,
                                                      uint32_t* previous, bool* woken) {
    const uint32_t saved = krn_port_save_mask();
    bool higher;
    const bool result = notify_internal(task, index, value, action, previous, &higher);
    if (higher) {
        // Set to true when needed and otherwise left alone, so the caller initialises it.
        if (woken) {
            *woken = true;
        }
        request_yield();
    }
    krn_port_restore_mask(saved);
    return result;
}

// Waits on the slot's state, so a notification that leaves the value at zero counts too. A return
// of false means that nothing arrived in time.
extern "C" bool krn_task_notify_wait(uint32_t index, uint32_t clear_on_entry,
                                     uint32_t clear_on_exit, uint32_t* value, KrnTick wait) {
    KRN_ASSERT(index < KRN_NOTIFY_SLOTS);
    krn_port_switch_point();
    critical_enter();
    KrnTcb* cur = k.current;
    // A pending notification is taken at once, and clear_on_entry is then not applied, so its bits
    // are not lost.
    if (cur->notify_state[index] != NotifyReceived) {
        cur->notify_value[index] &= ~clear_on_entry;
        cur->notify_state[index] = NotifyWaiting;
        // A wait of zero skips the sleep and makes the call a poll.
        if (wait > 0) {
            cur->notify_wait_index = static_cast<uint8_t>(index);
            block_current(nullptr, false, wait);
        }
    }
    // Delivered before clear_on_exit acts: with value 5 and clear_on_exit 1 the caller sees 5 and
    // the slot keeps 4.
    if (value) {
        *value = cur->notify_value[index];
    }
    const bool received = cur->notify_state[index] == NotifyReceived;
    if (received) {
        cur->notify_value[index] &= ~clear_on_exit;
    }
    // Resets the slot after success and time-out alike, so that it is neither pending nor waiting.
    cur->notify_state[index] = NotifyNotWaiting;
    critical_exit();
    return received;
}

// Uses the slot as a counter and so tests the value, not the state. From 3 it returns 3 and leaves
// 2, or 0 when clear is set; a result of 0 means the wait ended with nothing to take.
extern "C" uint32_t krn_task_notify_take(uint32_t index, bool clear, KrnTick wait) {
    KRN_ASSERT(index < KRN_NOTIFY_SLOTS);
    krn_port_switch_point();
    critical_enter();
    KrnTcb* cur = k.current;
    if (cur->notify_value[index] == 0) {
        cur->notify_state[index] = NotifyWaiting;
        if (wait > 0) {
            cur->notify_wait_index = static_cast<uint8_t>(index);
            block_current(nullptr, false, wait);
        }
    }
    const uint32_t value = cur->notify_value[index];
    if (value != 0) {
        cur->notify_value[index] = clear ? 0 : value - 1;
    }
    cur->notify_state[index] = NotifyNotWaiting;
    critical_exit();
    return value;
}

extern "C" bool krn_task_notify_state_clear(KrnTask task, uint32_t index) {
    KRN_ASSERT(index < KRN_NOTIFY_SLOTS);
    critical_enter();
    task = task ? task : k.current;
    // Drops a pending notification but leaves its value in place; a slot in another state is not
    // touched.
    const bool was = task->notify_state[index] == NotifyReceived;
    if (was) {
        task->notify_state[index] = NotifyNotWaiting;
    }
    critical_exit();
    return was;
}

extern "C" uint32_t krn_task_notify_value_clear(KrnTask task, uint32_t index, uint32_t bits) {
    KRN_ASSERT(index < KRN_NOTIFY_SLOTS);
    critical_enter();
    task = task ? task : k.current;
    // Returns the value from before the clearing. The slot's state is kept, so a pending
    // notification remains pending.
    const uint32_t before = task->notify_value[index];
    task->notify_value[index] &= ~bits;
    critical_exit();
    return before;
}
