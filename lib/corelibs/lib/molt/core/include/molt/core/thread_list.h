// A snapshot of every kernel task with CPU load and stack figures, refreshed by
// molt_thread_enumerate (the `top` command prints it).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <molt/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    MoltThreadId thread;      /* task handle */
    const char* app_id;
    const char* name;
    MoltThreadPriority priority; /* current priority */
    uint32_t stack_address;   /* base of the stack */
    size_t heap;              /* bytes attributed by heap tracing, 0 when unknown */
    uint32_t stack_size;      /* bytes */
    uint32_t stack_min_free;  /* bytes, the stack high-water mark */
    const char* state;        /* "Running", "Ready", "Blocked", "Suspended", "Deleted", ... */
    float cpu;                /* percent */
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;            /* tick of the last refresh */
} MoltThreadListItem;

typedef struct MoltThreadList MoltThreadList;

MoltThreadList* molt_thread_list_alloc(void);
void molt_thread_list_free(MoltThreadList* list);
size_t molt_thread_list_size(const MoltThreadList* list);
/* Items in insertion order; index below size. */
MoltThreadListItem* molt_thread_list_get_at(MoltThreadList* list, size_t index);
/* The item of a task handle, created zeroed when new. */
MoltThreadListItem* molt_thread_list_get_or_insert(MoltThreadList* list, MoltThreadId thread);
/* Takes new totals, drops items not refreshed at `tick` and computes the CPU figures. */
void molt_thread_list_process(MoltThreadList* list, uint32_t runtime, uint32_t tick);
/* Fraction of the run time since the previous refresh spent in interrupts. */
float molt_thread_list_get_isr_time(const MoltThreadList* list);

/* Refreshes the list from the kernel; false when the scratch table cannot be allocated. */
bool molt_thread_enumerate(MoltThreadList* list);

/* Where the total time spent in interrupts comes from (the interrupt layer registers it). */
typedef uint32_t (*MoltThreadListIsrTimeSource)(void);
void molt_thread_list_set_isr_time_source(MoltThreadListIsrTimeSource source);

#ifdef __cplusplus
}
#endif
