// The pipe.
#include <toolbox/pipe.h>

#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/semaphore.h>
#include <molt/core/stream_buffer.h>
#include <molt/core/thread.h>

#include <atomic>
#include <new>

namespace {

// Bounds one blocking attempt in transfer, and so how long a blocked end may take to notice that
// the other was freed.
constexpr uint32_t kDefaultStateCheckPeriod = 100;  // ms

// One instance serves both ends and is released by whichever pipe_free brings sides_alive to 0.
struct PipeShared {
    MoltSemaphore* instance_count;       // taken when an end is freed; Alice watches it
    MoltSemaphore* bobs_instance_count;  // taken together with the first; Bob watches it
    MoltMutex* state_transition;         // serialises the freeing of the two ends
    std::atomic<bool> force_broken;
    // After allocation, changed only while state_transition is held.
    int sides_alive;
};

}  // namespace

// The ends share two stream buffers crosswise: what one holds as sending, the other holds as
// receiving. Neither buffer can therefore be released with the first end.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    MoltStreamBuffer* sending;
    MoltStreamBuffer* receiving;
    // Null while detached, which pipe_free requires.
    MoltEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
};

namespace {

PipeSide* side_alloc(PipeRole role, PipeShared* shared, MoltStreamBuffer* sending,
                     MoltStreamBuffer* receiving) {
    // The empty braces start the loop, context and callbacks as null, which the attach and setter
    // checks rely on. Memory from molt_malloc with placement new is why pipe_free calls the
    // destructor by hand.
    auto* side = new (molt_malloc(sizeof(PipeSide))) PipeSide{};
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kDefaultStateCheckPeriod;
    return side;
}

// Picks the object this end subscribes to for the broken event. Having one semaphore per end keeps
// the two subscriptions on separate objects; pipe_state reads instance_count for both roles.
MoltSemaphore* watched_semaphore(PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count
                                       : side->shared->bobs_instance_count;
}

// The send and receive loops: one attempt per check period until done or broken.
size_t transfer(PipeSide* side, const uint8_t* out, uint8_t* in, size_t length) {
    size_t total = 0;
    if (length == 0) {
        return 0;
    }
    for (;;) {
        // A non-null out selects sending, otherwise bytes are received into in. Partial progress
        // moves the offset: if 4 of 10 bytes go through, the next attempt handles the remaining 6
        // from offset 4.
        const size_t n = out ? molt_stream_buffer_send(side->sending, out + total, length - total,
                                                       side->state_check_period)
                             : molt_stream_buffer_receive(side->receiving, in + total,
                                                          length - total,
                                                          side->state_check_period);
        total += n;
        if (total == length) {
            return total;
        }
        // The state matters only after an attempt that moved nothing, so bytes left behind by a
        // freed end are still delivered. Asking for 10 when 3 remain takes those 3, gets 0 on the
        // next attempt and returns 3.
        if (n == 0 && pipe_state(side) == PipeStateBroken) {
            return total;
        }
    }
}

// The count is dropped, so output that no longer fits once the pipe is broken is lost.
void stdout_hook(const char* data, size_t size, void* context) {
    (void)pipe_send(static_cast<PipeSide*>(context), data, size);
}

// Waits for the full size, because pipe_receive returns short only on a broken pipe.
size_t stdin_hook(char* buffer, size_t size, uint32_t, void* context) {
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

// Adapts the loop's untyped call to the end's typed callback. The setters subscribe before they
// store the callback, so a null pointer is possible and is skipped; on_sending and on_broken work
// the same way.
void on_receiving(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    if (side->on_data_arrived) {
        side->on_data_arrived(side, side->callback_context);
    }
}

void on_sending(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    if (side->on_space_freed) {
        side->on_space_freed(side, side->callback_context);
    }
}

void on_broken(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    if (side->on_pipe_broken) {
        side->on_pipe_broken(side, side->callback_context);
    }
}

// Direction bits from the caller are refused because each setter adds its own through with().
void check_flags(MoltEventLoopEvent event) {
    molt_check((event & ~(MoltEventLoopEventFlagEdge | MoltEventLoopEventFlagOnce)) == 0);
}

// The test is needed because callers pass objects that may have no subscription, such as when a
// callback is set for the first time or when an end with no callbacks is detached.
void unsubscribe_if(PipeSide* side, void* object) {
    if (molt_event_loop_is_subscribed(side->event_loop, object)) {
        molt_event_loop_unsubscribe(side->event_loop, object);
    }
}

// Shared part of the three setters: replacing a set callback with another is misuse.
template <typename Callback>
bool prepare_callback(PipeSide* side, Callback current, Callback callback, MoltEventLoopEvent event,
                      void* object) {
    molt_check(side);
    molt_check(side->event_loop);
    check_flags(event);
    // Swapping callbacks takes two calls, first null and then the new one. Passing null when none
    // is set is accepted.
    molt_check(current == nullptr || callback == nullptr);
    // Removes the old subscription when a callback is being cleared; the return value then tells
    // the setter whether to make a new one.
    unsubscribe_if(side, object);
    return callback != nullptr;
}

MoltEventLoopEvent with(MoltEventLoopEvent direction, MoltEventLoopEvent flags) {
    return static_cast<MoltEventLoopEvent>(direction | flags);
}

}  // namespace

extern "C" PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

extern "C" PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice,
                                        PipeSideReceiveSettings bob) {
    auto* shared = new (molt_malloc(sizeof(PipeShared))) PipeShared{};
    // Each semaphore starts with its single token present, meaning open. Taking the token is what
    // signals a broken pipe.
    shared->instance_count = molt_semaphore_alloc(1, 1);
    shared->bobs_instance_count = molt_semaphore_alloc(1, 1);
    shared->state_transition = molt_mutex_alloc(MoltMutexTypeNormal);
    shared->force_broken = false;
    shared->sides_alive = 2;

    // Settings describe the receiving end, so Bob's apply to the buffer Alice sends into. With
    // capacities of 64 for Alice and 256 for Bob, the buffer from Alice to Bob is made with 256
    // and the opposite one with 64.
    MoltStreamBuffer* to_bob = molt_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    MoltStreamBuffer* to_alice = molt_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    PipeSideBundle bundle;
    bundle.alices_side = side_alloc(PipeRoleAlice, shared, to_bob, to_alice);
    bundle.bobs_side = side_alloc(PipeRoleBob, shared, to_alice, to_bob);
    return bundle;
}

extern "C" void pipe_free(PipeSide* pipe) {
    molt_check(pipe);
    // Subscriptions carry a pointer to this end as their context, so they must be removed by
    // detaching before the memory goes away.
    molt_check(pipe->event_loop == nullptr);
    PipeShared* shared = pipe->shared;
    molt_check(molt_mutex_acquire(shared->state_transition, MoltWaitForever) == MoltStatusOk);

    // The first free empties both; the other end's broken subscription becomes ready.
    (void)molt_semaphore_acquire(shared->instance_count, 0);
    (void)molt_semaphore_acquire(shared->bobs_instance_count, 0);

    shared->sides_alive--;
    // Copied while the mutex is held. Once it is released, the other end may free the shared part,
    // so an end that is not last must not touch shared again.
    const bool last = shared->sides_alive < 1;
    // Released before anything is freed: the mutex must never be freed while held.
    molt_check(molt_mutex_release(shared->state_transition) == MoltStatusOk);
    if (last) {
        molt_stream_buffer_free(pipe->sending);
        molt_stream_buffer_free(pipe->receiving);
        molt_semaphore_free(shared->instance_count);
        molt_semaphore_free(shared->bobs_instance_count);
        molt_mutex_free(shared->state_transition);
        shared->~PipeShared();
        molt_free(shared);
    }
    pipe->~PipeSide();
    molt_free(pipe);
}

extern "C" PipeRole pipe_role(PipeSide* pipe) {
    molt_check(pipe);
    return pipe->role;
}

// Only pipe_free takes the token and nothing gives it back, so a count of 0 means an end was
// freed, and the pipe never reopens.
extern "C" PipeState pipe_state(PipeSide* pipe) {
    molt_check(pipe);
    const bool broken = pipe->shared->force_broken.load() ||
                        molt_semaphore_get_count(pipe->shared->instance_count) == 0;
    return broken ? PipeStateBroken : PipeStateOpen;
}

extern "C" size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    molt_check(pipe);
    // Null data is accepted only with length 0, where transfer returns before a null pointer could
    // select the wrong direction.
    molt_check(data || length == 0);
    return transfer(pipe, static_cast<const uint8_t*>(data), nullptr, length);
}

extern "C" size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    molt_check(pipe);
    molt_check(data || length == 0);
    return transfer(pipe, nullptr, static_cast<uint8_t*>(data), length);
}

extern "C" size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length,
                                       uint32_t timeout) {
    molt_check(pipe);
    molt_check(data || length == 0);
    if (length == 0) {
        return 0;
    }
    // Makes a single attempt without going through transfer or checking the state. A result of 0
    // does not tell a timeout from a broken pipe; pipe_state does.
    return molt_stream_buffer_receive(pipe->receiving, data, length, timeout);
}

extern "C" size_t pipe_bytes_available(PipeSide* pipe) {
    molt_check(pipe);
    return molt_stream_buffer_bytes_available(pipe->receiving);
}

extern "C" size_t pipe_spaces_available(PipeSide* pipe) {
    molt_check(pipe);
    // Measures the outgoing buffer, whereas pipe_bytes_available measures the incoming one.
    return molt_stream_buffer_spaces_available(pipe->sending);
}

extern "C" void pipe_set_state_check_period(PipeSide* pipe, uint32_t ticks) {
    molt_check(pipe);
    // Shorter periods notice a broken pipe sooner but wake a blocked end more often.
    pipe->state_check_period = ticks;
}

// Both hooks keep the raw pointer, so this end has to outlive their use by the thread.
extern "C" void pipe_install_as_stdio(PipeSide* pipe) {
    molt_check(pipe);
    molt_thread_set_stdout_callback(stdout_hook, pipe);
    molt_thread_set_stdin_callback(stdin_hook, pipe);
}

extern "C" void pipe_attach_to_event_loop(PipeSide* pipe, MoltEventLoop* loop) {
    molt_check(pipe);
    molt_check(loop);
    // Moving to another loop requires a detach first, since existing subscriptions belong to the
    // old loop.
    molt_check(pipe->event_loop == nullptr);
    pipe->event_loop = loop;
}

extern "C" void pipe_detach_from_event_loop(PipeSide* pipe) {
    molt_check(pipe);
    molt_check(pipe->event_loop);
    // The three removals use event_loop, so they have to come before it is cleared.
    unsubscribe_if(pipe, pipe->receiving);
    unsubscribe_if(pipe, pipe->sending);
    unsubscribe_if(pipe, watched_semaphore(pipe));
    pipe->event_loop = nullptr;
    pipe->callback_context = nullptr;
    pipe->on_data_arrived = nullptr;
    pipe->on_space_freed = nullptr;
    pipe->on_pipe_broken = nullptr;
}

extern "C" void pipe_set_callback_context(PipeSide* pipe, void* context) {
    molt_check(pipe);
    molt_check(pipe->callback_context == nullptr || context == nullptr);
    // The context is read when an event fires, so it may be set after the callbacks.
    pipe->callback_context = context;
}

extern "C" void pipe_set_data_arrived_callback(PipeSide* pipe,
                                               PipeSideDataArrivedCallback callback,
                                               MoltEventLoopEvent event) {
    molt_check(pipe);
    if (prepare_callback(pipe, pipe->on_data_arrived, callback, event, pipe->receiving)) {
        molt_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
                                                with(MoltEventLoopEventIn, event), on_receiving,
                                                pipe);
    }
    // Also stores null when clearing, which lets a later call install a different callback.
    pipe->on_data_arrived = callback;
}

extern "C" void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                              MoltEventLoopEvent event) {
    molt_check(pipe);
    if (prepare_callback(pipe, pipe->on_space_freed, callback, event, pipe->sending)) {
        molt_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending,
                                                with(MoltEventLoopEventOut, event), on_sending,
                                                pipe);
    }
    pipe->on_space_freed = callback;
}

extern "C" void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                                         MoltEventLoopEvent event) {
    molt_check(pipe);
    if (prepare_callback(pipe, pipe->on_pipe_broken, callback, event, watched_semaphore(pipe))) {
        // The semaphore starts at its maximum count, so it has no room for a token until pipe_free
        // takes one. That is why the Out direction signals the break.
        molt_event_loop_subscribe_semaphore(pipe->event_loop, watched_semaphore(pipe),
                                            with(MoltEventLoopEventOut, event), on_broken, pipe);
    }
    pipe->on_pipe_broken = callback;
}
