// Kernel software timers; callbacks run in the kernel's timer service task.
#pragma once

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltTimerTypeOnce = 0,
    MoltTimerTypePeriodic = 1, /* auto-reloads */
} MoltTimerType;

typedef void (*MoltTimerCallback)(void* context);
typedef void (*MoltTimerPendingCallback)(void* context, uint32_t arg);

typedef struct MoltTimer MoltTimer;

/* Thread only, callback required. */
MoltTimer* molt_timer_alloc(MoltTimerCallback callback, MoltTimerType type, void* context);
/* Stops the timer and releases it once the timer service has dropped it. Thread only, never from
 * the timer service task itself. */
void molt_timer_free(MoltTimer* timer);
/* Sets the period (1 to 0xFFFFFFFE ticks) and (re)starts. */
MoltStatus molt_timer_start(MoltTimer* timer, uint32_t ticks);
/* Queues the stop: a callback that fell due before it, or one in progress, may still run. */
MoltStatus molt_timer_stop(MoltTimer* timer);
/* True from a start until the timer service has handled every stop and no callback of the timer
 * is in progress: once false, no callback runs until the next start. */
bool molt_timer_is_running(MoltTimer* timer);
/* Runs callback(context, arg) once in the timer service task; from an interrupt too. A full
 * command queue crashes. */
void molt_timer_pending_callback(MoltTimerPendingCallback callback, void* context, uint32_t arg);

#ifdef __cplusplus
}
#endif
