// The event loop: one thread waits on many things at once — the level or edge of message queues,
// stream buffers, semaphores and event flags, software timers that run in the loop's own thread,
// deferred "pending" callbacks, a periodic tick and a word of custom event bits.
//
// Everything the loop calls runs in the owner thread (the thread that allocated the loop), one
// callback at a time, so a service built on it needs no locks for its own state. Each pass handles
// at most one object event and at most one timer; level-triggered items that stay ready go back
// to the tail of the waiting list, so a busy source cannot starve the others. The loop sleeps on
// the owner's task-notification slot 2.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt/core/event_flag.h>
#include <molt/core/event_loop_link.h>
#include <molt/core/message_queue.h>
#include <molt/core/semaphore.h>
#include <molt/core/stream_buffer.h>
#include <molt/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltEventLoopStateStopped = 0,
    MoltEventLoopStateRunning = 1,
} MoltEventLoopState;

/* Notification bits of the owner's slot 2. */
typedef enum {
    MoltEventLoopFlagEvent = 1u << 0,
    MoltEventLoopFlagStop = 1u << 1,
    MoltEventLoopFlagTimer = 1u << 2,
    MoltEventLoopFlagPending = 1u << 3,
    MoltEventLoopFlagCustom = 1u << 4,
} MoltEventLoopFlag;

typedef enum {
    MoltEventLoopTimerTypeOnce = 0,
    MoltEventLoopTimerTypePeriodic = 1,
} MoltEventLoopTimerType;

typedef enum {
    MoltEventLoopTimerRequestNone = 0,
    MoltEventLoopTimerRequestStart = 1,
    MoltEventLoopTimerRequestStop = 2,
    MoltEventLoopTimerRequestFree = 3,
} MoltEventLoopTimerRequest;

typedef struct MoltEventLoop MoltEventLoop;
typedef struct MoltEventLoopTimer MoltEventLoopTimer;

typedef void (*MoltEventLoopEventCallback)(void* object, void* context);
typedef void (*MoltEventLoopTimerCallback)(void* context);
typedef void (*MoltEventLoopTickCallback)(void* context);
typedef void (*MoltEventLoopPendingCallback)(void* context);
typedef void (*MoltEventLoopCustomCallback)(uint32_t events, void* context);

/* ---- owner thread only ---- */

/* Must be called in a MoltThread, which becomes the owner. Installs a signal callback (Exit stops
 * the loop) when the thread has none. */
MoltEventLoop* molt_event_loop_alloc(void);
/* Stopped loops only, with every object unsubscribed, no active timer and nothing waiting. */
void molt_event_loop_free(MoltEventLoop* loop);
/* Runs until stopped. */
void molt_event_loop_run(MoltEventLoop* loop);

/* `event`: exactly one of In and Out, optionally with FlagEdge and FlagOnce. */
void molt_event_loop_subscribe_message_queue(MoltEventLoop* loop, MoltMessageQueue* queue,
                                             MoltEventLoopEvent event,
                                             MoltEventLoopEventCallback callback, void* context);
void molt_event_loop_subscribe_stream_buffer(MoltEventLoop* loop, MoltStreamBuffer* buffer,
                                             MoltEventLoopEvent event,
                                             MoltEventLoopEventCallback callback, void* context);
void molt_event_loop_subscribe_semaphore(MoltEventLoop* loop, MoltSemaphore* semaphore,
                                         MoltEventLoopEvent event,
                                         MoltEventLoopEventCallback callback, void* context);
void molt_event_loop_subscribe_event_flag(MoltEventLoop* loop, MoltEventFlag* flag,
                                          MoltEventLoopEvent event,
                                          MoltEventLoopEventCallback callback, void* context);
void molt_event_loop_unsubscribe(MoltEventLoop* loop, void* object);
bool molt_event_loop_is_subscribed(MoltEventLoop* loop, void* object);

/* Loop timers: requests take effect when the loop applies them, in request order. */
MoltEventLoopTimer* molt_event_loop_timer_alloc(MoltEventLoop* loop,
                                                MoltEventLoopTimerCallback callback,
                                                MoltEventLoopTimerType type, void* context);
void molt_event_loop_timer_start(MoltEventLoopTimer* timer, uint32_t interval);
void molt_event_loop_timer_stop(MoltEventLoopTimer* timer);
/* The timer may not be used again afterwards. */
void molt_event_loop_timer_free(MoltEventLoopTimer* timer);
/* Any thread. */
bool molt_event_loop_timer_is_running(MoltEventLoopTimer* timer);

/* Callback every `interval` ticks in passes in which no timer fired; none disables it. */
void molt_event_loop_tick_set(MoltEventLoop* loop, uint32_t interval,
                              MoltEventLoopTickCallback callback, void* context);
void molt_event_loop_set_custom_event_callback(MoltEventLoop* loop,
                                               MoltEventLoopCustomCallback callback,
                                               void* context);

/* ---- any thread ---- */

/* Runs the callback once in the loop (not from an interrupt). */
void molt_event_loop_pend_callback(MoltEventLoop* loop, MoltEventLoopPendingCallback callback,
                                   void* context);

/* ---- any thread or interrupt ---- */

void molt_event_loop_stop(MoltEventLoop* loop);
/* ORs the events in; the custom callback receives them, all at once. */
void molt_event_loop_set_custom_event(MoltEventLoop* loop, uint32_t events);

#ifdef __cplusplus
}
#endif
