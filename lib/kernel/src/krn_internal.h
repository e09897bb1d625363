// Kernel internals shared by the portable core's sources and the port.
#pragma once

#include <kernel/krn.h>

// Code the interrupt paths served while the flash is busy call (on the chip it lives in the RAM
// section the start-up code copies; elsewhere ordinary code).
#if defined(__arm__)
#define KRN_RAM_FUNC __attribute__((section(".time_critical"), noinline))
#else
#define KRN_RAM_FUNC
#endif

namespace krn {

// ---- lists ----
void list_init(KrnList* list);
void list_item_init(KrnListItem* item, void* owner);
void list_insert_end(KrnList* list, KrnListItem* item);
void list_insert_sorted(KrnList* list, KrnListItem* item);  // ascending value, after equals
void list_remove(KrnListItem* item);
inline bool list_empty(const KrnList* list) { return list->count == 0; }
inline KrnListItem* list_head(KrnList* list) {
    return list->count ? list->end.next : nullptr;
}

// ---- scheduler state ----
struct Kernel {
    KrnList ready[KRN_MAX_PRIORITIES];
    uint32_t ready_mask;
    KrnList delayed;       // by wake tick
    KrnList suspended;     // explicitly suspended or waiting without time-out
    KrnList pending_ready; // made ready while the scheduler was suspended
    KrnTcb* current;
    KrnTcb* all_tasks;
    uint32_t task_count;
    uint32_t next_number;
    uint64_t tick;
    uint64_t pended_ticks;
    uint32_t suspend_depth;
    bool running;
    bool yield_pending;
    KrnHooks hooks;
    KrnTcb* idle_task;
    KrnTcb* timer_task;
};
extern Kernel k;

[[noreturn]] void assert_failed(const char* expr, const char* file, int line);
#define KRN_ASSERT(x) ((x) ? (void)0 : ::krn::assert_failed(#x, __FILE__, __LINE__))

// Wake reasons of a blocked task.
enum WakeReason : uint8_t { WakeNone = 0, WakeEvent = 1, WakeTimeout = 2, WakeAbort = 3 };

// Puts the current task to sleep on `event_list` (may be none; sorted by priority when `sorted`)
// for `ticks` (KRN_WAIT_FOREVER: no limit) and switches away. Returns the wake reason. Called
// inside a critical section; the switch happens inside it and the section is kept on return.
WakeReason block_current(KrnList* event_list, bool sorted, KrnTick ticks);
// Makes a blocked task ready (from an event). Returns true when it outranks the current task.
bool unblock(KrnTcb* task);
// Removes the highest-priority waiter of `event_list` and makes it ready.
bool unblock_first(KrnList* event_list);
// Switches to the best ready task when it outranks the current one (or always, `rotate`).
void reschedule(bool rotate = false);
// After an interrupt-side operation: asks for a switch at the end of the handler.
void request_yield();
void add_ready(KrnTcb* task);
void remove_from_state_list(KrnTcb* task);
void set_effective_priority(KrnTcb* task, uint32_t priority);
void update_inherited_priority(KrnTcb* task, int depth = 0);
inline uint64_t event_value_for(uint32_t priority) { return KRN_MAX_PRIORITIES - priority; }

// The time left of a blocking call's time-out, counted from the call's start.
struct Deadline {
    uint64_t end;
    bool forever;
    explicit Deadline(KrnTick wait) : end(k.tick + wait), forever(wait == KRN_WAIT_FOREVER) {}
    KrnTick remaining() const {
        if (forever) {
            return KRN_WAIT_FOREVER;
        }
        return end > k.tick ? static_cast<KrnTick>(end - k.tick) : 0;
    }
};

// Timer service task internals.
void timers_create_task();
bool timer_command_from_isr(int command, KrnTimer* timer, uint64_t tick, KrnPendedFunction fn,
                            void* p1, uint32_t p2, bool* woken);

// Critical sections of the portable core.
void critical_enter();
void critical_exit();

}  // namespace krn

// ---- the port: what the portable core needs from the processor ----
extern "C" {
// Prepares the execution context of a new task (not run until switched to).
void krn_port_task_init(KrnTcb* tcb);
// Hands the core from the current context to `next` (k.current is already `next`).
void krn_port_switch(KrnTcb* from, KrnTcb* next);
// Hands the core to the first task, from the start-up context. Returns only on failure.
void krn_port_start_first(KrnTcb* first);
// A task other than the current one was deleted: release its context.
void krn_port_task_deleted(KrnTcb* tcb);
// The current task deleted itself: hand the core to `next` and end this context.
[[noreturn]] void krn_port_exit_current(KrnTcb* from, KrnTcb* next);
// Interrupt masking.
void krn_port_mask_interrupts(void);
void krn_port_unmask_interrupts(void);
uint32_t krn_port_save_mask(void);
void krn_port_restore_mask(uint32_t saved);
bool krn_port_in_isr(void);
bool krn_port_masked(void);
// The idle task's wait for something to happen.
void krn_port_idle(void);
// A switch point: pending interrupts may run here.
void krn_port_switch_point(void);
uint64_t krn_port_runtime_now(void);
uint32_t krn_port_stack_high_water_words(const KrnTcb* tcb);
[[noreturn]] void krn_port_halt(const char* reason);

// Called by the port's tick interrupt with the number of elapsed ticks. Returns true when a
// switch is needed.
bool krn_port_tick(uint64_t ticks);
// Tick of the earliest wake-up of a delayed task, or UINT64_MAX. Only meaningful while the idle
// task runs.
uint64_t krn_port_next_wake_tick(void);
// True while a task other than the idle task is ready.
bool krn_port_has_ready_work(void);
// Called by the port at the end of interrupt handling when a switch was requested.
void krn_port_yield_from_interrupt(void);
}
