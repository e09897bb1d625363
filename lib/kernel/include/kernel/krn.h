// The kernel: a small preemptive, priority-based RTOS.
//
// Everything is created statically: the caller provides control blocks and storage; the kernel
// itself never allocates. 32 priorities (higher runs first), a 1000 Hz tick, queues, binary and
// counting semaphores, mutexes with priority inheritance (normal and recursive), event groups,
// stream buffers, software timers run by a timer service task, pended function calls, indexed
// task notifications, thread-local pointers, scheduler suspension, nesting critical sections.
// Semantics follow the FreeRTOS documentation of the same features, so that the core runtime
// above could sit on FreeRTOS through a thin adapter.
//
// Functions ending in _from_isr may be called from interrupt handlers (or with interrupts
// masked); the others only from tasks. `woken` out-parameters are set to true (never cleared)
// when the call made a task ready whose priority is higher than the interrupted one; the handler
// then calls krn_yield_from_isr(woken) before returning.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRN_MAX_PRIORITIES 32u
#define KRN_TICK_RATE_HZ 1000u
#define KRN_NOTIFY_SLOTS 3u
#define KRN_TLS_SLOTS 5u
#define KRN_MAX_NAME_LEN 16u
#define KRN_WAIT_FOREVER 0xFFFFFFFFu
#define KRN_EVENT_BITS_MASK 0x00FFFFFFu /* the top 8 bits of an event group are reserved */

typedef uint32_t KrnTick;

/* ---- intrusive lists (internal; in the header only so that control blocks have a size) ---- */
typedef struct KrnList KrnList;
typedef struct KrnListItem {
    struct KrnListItem* next;
    struct KrnListItem* prev;
    uint64_t value;  /* sort key */
    void* owner;     /* the object the item belongs to */
    KrnList* list;   /* the list it is in, or none */
} KrnListItem;
struct KrnList {
    KrnListItem end; /* sentinel */
    uint32_t count;
};

/* ---- tasks ---- */
typedef void (*KrnTaskFunction)(void* param);

typedef enum {
    KrnTaskRunning = 0,
    KrnTaskReady = 1,
    KrnTaskBlocked = 2,
    KrnTaskSuspended = 3,
    KrnTaskDeleted = 4,
    KrnTaskInvalid = 5,
} KrnTaskState;

/* Task control block. All fields are the kernel's own. */
typedef struct KrnTcb {
    KrnListItem state_item; /* ready, delayed or suspended list */
    KrnListItem event_item; /* waiters of an object, by priority */
    struct KrnTcb* all_next;
    uint32_t* stack;
    uint32_t stack_words;
    uint8_t priority;      /* current, possibly inherited */
    uint8_t base_priority; /* own */
    uint8_t state;         /* KrnTaskState, as far as the lists do not tell */
    uint8_t delete_pending;
    uint32_t mutexes_held;
    uint32_t number;
    char name[KRN_MAX_NAME_LEN];
    KrnTaskFunction entry;
    void* param;
    uint32_t notify_value[KRN_NOTIFY_SLOTS];
    uint8_t notify_state[KRN_NOTIFY_SLOTS];
    uint8_t notify_wait_index;
    uint8_t wake_reason; /* internal: why a blocked task was made ready */
    uint32_t event_wait_bits;
    uint32_t event_wait_flags;
    uint32_t event_result;
    struct KrnQueue* held_mutexes; /* mutexes this task holds, most recent first */
    struct KrnQueue* waiting_on;   /* the mutex this task is blocked on, if any */
    void* tls[KRN_TLS_SLOTS];
    uint64_t runtime; /* run-time counter, microseconds of host time while running */
    void* port;       /* port-private data (the host port: the task's context on the core) */
} KrnTcb;
typedef KrnTcb* KrnTask;

/* Creates a task from caller-provided memory. `stack_words` counts 32-bit words. The task is
 * ready at once; before the scheduler starts it runs when the scheduler starts. */
KrnTask krn_task_create_static(KrnTaskFunction entry, const char* name, uint32_t stack_words,
                               void* param, uint32_t priority, uint32_t* stack, KrnTcb* tcb);
/* Deletes a task (none: the calling task). The memory stays the caller's. */
void krn_task_delete(KrnTask task);
void krn_task_suspend(KrnTask task); /* none: the calling task */
void krn_task_resume(KrnTask task);
bool krn_task_resume_from_isr(KrnTask task); /* true: a switch is required */
KrnTaskState krn_task_get_state(KrnTask task);
uint32_t krn_task_priority_get(KrnTask task); /* current (possibly inherited) priority */
void krn_task_priority_set(KrnTask task, uint32_t priority);
KrnTask krn_task_get_current(void);
const char* krn_task_get_name(KrnTask task); /* none: the calling task */
/* Smallest amount of stack, in words, that has remained free since the task started. */
uint32_t krn_task_get_stack_high_water_mark(KrnTask task);
void krn_task_set_tls(KrnTask task, uint32_t index, void* value);
void* krn_task_get_tls(KrnTask task, uint32_t index);
uint32_t krn_task_get_count(void);
KrnTask krn_task_get_idle(void);
KrnTask krn_task_get_timer_service(void);

typedef struct {
    KrnTask handle;
    const char* name;
    uint32_t number;
    KrnTaskState state;
    uint32_t current_priority;
    uint32_t base_priority;
    uint32_t runtime_counter;
    uint32_t* stack_base;
    uint32_t stack_words;
    uint32_t stack_high_water_mark; /* words */
} KrnTaskStatus;
/* Fills up to `capacity` entries; returns how many were filled (0 when capacity is too small for
 * all tasks). `total_runtime` receives the total run-time counter. */
uint32_t krn_get_system_state(KrnTaskStatus* status, uint32_t capacity, uint32_t* total_runtime);

/* ---- scheduler ---- */
typedef enum {
    KrnSchedulerNotStarted = 0,
    KrnSchedulerRunning = 1,
    KrnSchedulerSuspended = 2,
} KrnSchedulerState;

typedef struct {
    /* Called on a failed kernel assertion; must not return. */
    void (*assert_failed)(const char* expression, const char* file, int line);
    /* Called by the idle task on every pass before the core idles. */
    void (*idle)(void);
    /* Memory of the idle and timer service tasks; when none, the kernel uses its own. */
    void (*get_idle_task_memory)(KrnTcb** tcb, uint32_t** stack, uint32_t* stack_words);
    void (*get_timer_task_memory)(KrnTcb** tcb, uint32_t** stack, uint32_t* stack_words);
    uint32_t timer_task_priority; /* 0: KRN_MAX_PRIORITIES - 1 */
} KrnHooks;

/* Sets the hooks; must be called before any task is created (or never). */
void krn_set_hooks(const KrnHooks* hooks);
/* Starts the scheduler; returns only when the kernel could not start. */
void krn_start_scheduler(void);
KrnSchedulerState krn_get_scheduler_state(void);
void krn_suspend_all(void);
bool krn_resume_all(void); /* true when resuming caused a switch */
void krn_yield(void);
void krn_yield_from_isr(bool woken);
void krn_delay(KrnTick ticks);
/* Delays until *previous + increment and updates *previous; false when that time had passed. */
bool krn_delay_until(KrnTick* previous, KrnTick increment);
KrnTick krn_get_tick_count(void);
KrnTick krn_get_tick_count_from_isr(void);
uint64_t krn_get_tick_count64(void);
void krn_enter_critical(void);
void krn_exit_critical(void);
uint32_t krn_set_interrupt_mask_from_isr(void);
void krn_clear_interrupt_mask_from_isr(uint32_t saved);
bool krn_is_in_isr(void);
bool krn_interrupts_masked(void);
/* Stops the core for good, with interrupts disabled, as a crashed system waiting for a debugger.
 * In the simulation the harness reports `reason`. */
[[noreturn]] void krn_halt(const char* reason);
/* Interrupt mask outside the kernel's critical sections (before the scheduler, crash path). */
void krn_disable_interrupts(void);
void krn_enable_interrupts(void);

/* ---- queues, semaphores, mutexes (one control block) ---- */
typedef enum {
    KrnQueueKindQueue = 0,
    KrnQueueKindBinarySemaphore = 1,
    KrnQueueKindCountingSemaphore = 2,
    KrnQueueKindMutex = 3,
    KrnQueueKindRecursiveMutex = 4,
} KrnQueueKind;

typedef struct KrnQueue {
    uint8_t* storage;
    uint32_t length;    /* capacity in items */
    uint32_t item_size; /* 0 for semaphores and mutexes */
    uint32_t count;     /* items (tokens) held */
    uint32_t read;      /* index of the next item to receive */
    uint32_t write;     /* index of the next free slot */
    KrnList waiting_to_send;
    KrnList waiting_to_receive;
    KrnTask holder;     /* mutexes */
    uint32_t recursion; /* recursive mutexes */
    struct KrnQueue* next_held; /* in the holder's list of held mutexes */
    uint8_t kind;
} KrnQueue;
typedef KrnQueue KrnSemaphore;

/* `storage` holds length * item_size bytes. */
KrnQueue* krn_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage,
                                  KrnQueue* queue);
void krn_queue_delete(KrnQueue* queue);
bool krn_queue_send(KrnQueue* queue, const void* item, KrnTick wait);       /* to the back */
bool krn_queue_send_front(KrnQueue* queue, const void* item, KrnTick wait);
bool krn_queue_overwrite(KrnQueue* queue, const void* item); /* length-1 queues */
bool krn_queue_receive(KrnQueue* queue, void* item, KrnTick wait);
bool krn_queue_peek(KrnQueue* queue, void* item, KrnTick wait);
bool krn_queue_send_from_isr(KrnQueue* queue, const void* item, bool* woken);
bool krn_queue_send_front_from_isr(KrnQueue* queue, const void* item, bool* woken);
bool krn_queue_receive_from_isr(KrnQueue* queue, void* item, bool* woken);
uint32_t krn_queue_messages_waiting(const KrnQueue* queue); /* interrupt-safe */
uint32_t krn_queue_spaces_available(const KrnQueue* queue); /* interrupt-safe */
/* Empties the queue; tasks waiting to send are woken. */
void krn_queue_reset(KrnQueue* queue);

KrnSemaphore* krn_semaphore_create_binary_static(KrnSemaphore* sem); /* created empty */
KrnSemaphore* krn_semaphore_create_counting_static(uint32_t max_count, uint32_t initial,
                                                    KrnSemaphore* sem);
KrnSemaphore* krn_mutex_create_static(KrnSemaphore* mutex);
KrnSemaphore* krn_mutex_create_recursive_static(KrnSemaphore* mutex);
bool krn_semaphore_take(KrnSemaphore* sem, KrnTick wait); /* mutexes too */
bool krn_semaphore_give(KrnSemaphore* sem);               /* mutexes too (holder only) */
bool krn_semaphore_take_recursive(KrnSemaphore* mutex, KrnTick wait);
bool krn_semaphore_give_recursive(KrnSemaphore* mutex);
bool krn_semaphore_take_from_isr(KrnSemaphore* sem, bool* woken);
bool krn_semaphore_give_from_isr(KrnSemaphore* sem, bool* woken);
uint32_t krn_semaphore_get_count(const KrnSemaphore* sem); /* interrupt-safe */
KrnTask krn_mutex_get_holder(const KrnSemaphore* mutex);    /* interrupt-safe */

/* ---- event groups ---- */
typedef struct KrnEventGroup {
    uint32_t bits;
    KrnList waiters;
} KrnEventGroup;

KrnEventGroup* krn_event_group_create_static(KrnEventGroup* group);
void krn_event_group_delete(KrnEventGroup* group);
/* Returns the bits as they were when the call returned (after waiters cleared theirs). */
uint32_t krn_event_group_set_bits(KrnEventGroup* group, uint32_t bits);
/* Returns the bits before clearing. */
uint32_t krn_event_group_clear_bits(KrnEventGroup* group, uint32_t bits);
/* Deferred to the timer service task, in the order requested; false when its queue is full. */
bool krn_event_group_set_bits_from_isr(KrnEventGroup* group, uint32_t bits, bool* woken);
bool krn_event_group_clear_bits_from_isr(KrnEventGroup* group, uint32_t bits, bool* woken);
uint32_t krn_event_group_get_bits(const KrnEventGroup* group); /* interrupt-safe */
/* Waits for any (or all) of `bits`; returns the bits at the moment the wait ended (satisfied or
 * timed out), before the requested bits were cleared by `clear_on_exit`. */
uint32_t krn_event_group_wait_bits(KrnEventGroup* group, uint32_t bits, bool clear_on_exit,
                                   bool wait_for_all, KrnTick wait);

/* ---- stream buffers (one writer, one reader) ---- */
typedef struct KrnStreamBuffer {
    uint8_t* storage;
    uint32_t length; /* storage bytes: capacity + 1 */
    uint32_t head;   /* next write */
    uint32_t tail;   /* next read */
    uint32_t trigger_level;
    KrnList waiting_to_send;    /* the blocked writer, as every object keeps its waiters */
    KrnList waiting_to_receive; /* the blocked reader */
} KrnStreamBuffer;

/* `storage` holds capacity + 1 bytes; the buffer holds up to `capacity` bytes. A reader blocked
 * on an empty buffer wakes once `trigger_level` bytes are available (or on time-out, returning
 * what is there). */
KrnStreamBuffer* krn_stream_buffer_create_static(uint32_t capacity, uint32_t trigger_level,
                                                 uint8_t* storage, KrnStreamBuffer* buffer);
void krn_stream_buffer_delete(KrnStreamBuffer* buffer);
size_t krn_stream_buffer_send(KrnStreamBuffer* buffer, const void* data, size_t length,
                              KrnTick wait);
size_t krn_stream_buffer_receive(KrnStreamBuffer* buffer, void* data, size_t length,
                                 KrnTick wait);
size_t krn_stream_buffer_send_from_isr(KrnStreamBuffer* buffer, const void* data, size_t length,
                                       bool* woken);
size_t krn_stream_buffer_receive_from_isr(KrnStreamBuffer* buffer, void* data, size_t length,
                                          bool* woken);
size_t krn_stream_buffer_bytes_available(const KrnStreamBuffer* buffer);
size_t krn_stream_buffer_spaces_available(const KrnStreamBuffer* buffer);
bool krn_stream_buffer_is_empty(const KrnStreamBuffer* buffer);
bool krn_stream_buffer_is_full(const KrnStreamBuffer* buffer);
/* Empties the buffer; refused (false) while a task is blocked on it. */
bool krn_stream_buffer_reset(KrnStreamBuffer* buffer);
bool krn_stream_buffer_set_trigger_level(KrnStreamBuffer* buffer, uint32_t trigger_level);

/* ---- software timers ---- */
typedef struct KrnTimer KrnTimer;
typedef void (*KrnTimerCallback)(KrnTimer* timer);
typedef void (*KrnPendedFunction)(void* param1, uint32_t param2);

struct KrnTimer {
    KrnListItem item; /* active list, by expiry tick */
    const char* name;
    KrnTick period;
    void* id;
    KrnTimerCallback callback;
    uint8_t auto_reload;
    uint8_t active;
    uint32_t service_changes; /* internal: counts the timer service's changes of `active` */
};

KrnTimer* krn_timer_create_static(const char* name, KrnTick period, bool auto_reload, void* id,
                                  KrnTimerCallback callback, KrnTimer* timer);
/* Commands to the timer service task; `wait` bounds the wait for space in its queue. A start
 * counts the period from the tick at which it was requested. */
bool krn_timer_start(KrnTimer* timer, KrnTick wait);
bool krn_timer_stop(KrnTimer* timer, KrnTick wait);
bool krn_timer_reset(KrnTimer* timer, KrnTick wait);
bool krn_timer_change_period(KrnTimer* timer, KrnTick period, KrnTick wait); /* also starts */
bool krn_timer_delete(KrnTimer* timer, KrnTick wait);
bool krn_timer_start_from_isr(KrnTimer* timer, bool* woken);
bool krn_timer_stop_from_isr(KrnTimer* timer, bool* woken);
bool krn_timer_is_active(const KrnTimer* timer);
void* krn_timer_get_id(const KrnTimer* timer);
void krn_timer_set_id(KrnTimer* timer, void* id);
KrnTick krn_timer_get_period(const KrnTimer* timer);
/* Runs fn(param1, param2) once in the timer service task. */
bool krn_timer_pend_function_call(KrnPendedFunction fn, void* param1, uint32_t param2,
                                  KrnTick wait);
bool krn_timer_pend_function_call_from_isr(KrnPendedFunction fn, void* param1, uint32_t param2,
                                           bool* woken);

/* ---- task notifications ---- */
typedef enum {
    KrnNotifyNoAction = 0,
    KrnNotifySetBits = 1,
    KrnNotifyIncrement = 2,
    KrnNotifySetValueWithOverwrite = 3,
    KrnNotifySetValueWithoutOverwrite = 4,
} KrnNotifyAction;

/* False only for SetValueWithoutOverwrite when a value was already pending. `previous` (may be
 * none) receives the value before the update. */
bool krn_task_notify(KrnTask task, uint32_t index, uint32_t value, KrnNotifyAction action,
                     uint32_t* previous);
bool krn_task_notify_from_isr(KrnTask task, uint32_t index, uint32_t value,
                              KrnNotifyAction action, uint32_t* previous, bool* woken);
/* Clears `clear_on_entry` bits when nothing is pending, waits for a notification, then stores the
 * value in *value (may be none) and clears `clear_on_exit` bits. False on time-out. */
bool krn_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                          uint32_t* value, KrnTick wait);
/* Counting-semaphore use of a slot: returns the value before decrementing (or clearing). */
uint32_t krn_task_notify_take(uint32_t index, bool clear, KrnTick wait);
bool krn_task_notify_state_clear(KrnTask task, uint32_t index); /* true when one was pending */
uint32_t krn_task_notify_value_clear(KrnTask task, uint32_t index, uint32_t bits);

#ifdef __cplusplus
}
#endif
