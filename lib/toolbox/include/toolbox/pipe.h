// A pipe: a bidirectional byte channel with exactly two ends, Alice and Bob.
//
// Each end is its own object and can be freed on its own; once one end is freed the other sees the
// pipe as broken: its blocking calls return what they got (checking at least every
// state_check_period ticks) and, when it asked for it, its event loop receives a "broken" event.
// An end can be installed as a thread's standard input and output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <molt/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum : uint8_t {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct {
    size_t capacity;      /* bytes the receiving buffer of that end holds */
    size_t trigger_level; /* bytes a blocked reader waits for */
} PipeSideReceiveSettings;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/* Both directions with the same settings. */
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
/* The buffer towards each end is made with that end's settings. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
/* The end must be detached from any event loop. The last free releases the shared part. */
void pipe_free(PipeSide* pipe);

PipeRole pipe_role(PipeSide* pipe);
PipeState pipe_state(PipeSide* pipe);

/* Blocks until everything is sent, or returns the partial count once the pipe is broken. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
/* Blocks until `length` bytes arrived, or returns the partial count once the pipe is broken. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
/* Waits at most `timeout` ticks for the first byte; returns what arrived (up to `length`). */
size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);
void pipe_set_state_check_period(PipeSide* pipe, uint32_t ticks);

/* The calling thread's standard output writes into this end, its standard input reads from it. */
void pipe_install_as_stdio(PipeSide* pipe);

void pipe_attach_to_event_loop(PipeSide* pipe, MoltEventLoop* loop);
/* Unsubscribes what this end subscribed and clears the loop, the context and the callbacks. */
void pipe_detach_from_event_loop(PipeSide* pipe);
/* Allowed only when no context is set yet, or to clear it. */
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* The end must be attached; `event` may hold only MoltEventLoopEventFlagEdge and
 * MoltEventLoopEventFlagOnce. A callback can be set when none is set, or cleared with none. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    MoltEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   MoltEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              MoltEventLoopEvent event);

#ifdef __cplusplus
}
#endif
