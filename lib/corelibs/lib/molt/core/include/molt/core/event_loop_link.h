// The link between a waitable kernel object and the event loops that watch it.
//
// Message queues, stream buffers, semaphores and event flags (and mutexes, which cannot be
// subscribed) carry a MoltEventLoopLink. Each operation that changes the object's level calls
// molt_event_loop_link_notify for the direction it changed; the item subscribed to that direction,
// if any, is queued in its loop.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Subscription event word. Exactly one of In and Out is given, optionally with the flags. */
typedef enum {
    MoltEventLoopEventIn = 0x00000001u,   /* data available / token available / a bit set */
    MoltEventLoopEventOut = 0x00000002u,  /* space available / a bit clear */
    MoltEventLoopEventMask = 0x00000003u,
    MoltEventLoopEventFlagEdge = 0x00000004u, /* once per notification, not while the level holds */
    MoltEventLoopEventFlagOnce = 0x00000008u, /* unsubscribed automatically before the first call */
    MoltEventLoopEventFlagMask = 0xFFFFFFFCu,
    MoltEventLoopEventReserved = 0xFFFFFFFFu,
} MoltEventLoopEvent;

typedef struct MoltEventLoopItem MoltEventLoopItem;

typedef struct {
    MoltEventLoopItem* item_in;  /* subscribed to In, or none */
    MoltEventLoopItem* item_out; /* subscribed to Out, or none */
} MoltEventLoopLink;

/* How an event loop reaches the link and the level of one kind of object. A non-zero level means
 * "ready" for that direction. */
typedef struct {
    MoltEventLoopLink* (*get_link)(void* object);
    uint32_t (*get_level)(void* object, MoltEventLoopEvent event);
} MoltEventLoopContract;

/* Queues the item subscribed for `event`'s direction, if any. Any context. */
void molt_event_loop_link_notify(MoltEventLoopLink* link, MoltEventLoopEvent event);

#ifdef __cplusplus
}
#endif
