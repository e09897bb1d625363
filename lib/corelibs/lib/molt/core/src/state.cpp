// The observable value.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/state.h>

#include <cstring>
#include <new>

namespace {
// Holds one fixed-size value and calls its subscribers whenever it is set, even if the new bytes
// equal the old ones. Set, get, subscribe and unsubscribe take the same mutex, and callbacks run
// while it is held, on the thread that called set or subscribe. They get a pointer to the stored
// value itself, so no other thread can replace it during the call.
constexpr uint32_t kStateLockTimeout = 5000;
}

struct MoltStateSub {
    MoltState* state;
    MoltStateCallback callback;
    void* context;
    MoltStateSub* next;  // subscription order
};

struct MoltState {
    MoltMutex* mutex;
    MoltStateSub* subscribers;
    size_t item_size;
    uint8_t value[];
};

namespace {

class StateLock {
public:
    explicit StateLock(MoltState* state) : state_(state) {
        // The wait is bounded: a callback that keeps the lock beyond the limit makes the next
        // caller fail this check instead of hanging for good.
        molt_check(molt_mutex_acquire(state_->mutex, kStateLockTimeout) == MoltStatusOk);
    }
    ~StateLock() { molt_check(molt_mutex_release(state_->mutex) == MoltStatusOk); }

private:
    MoltState* state_;
};

}  // namespace

extern "C" MoltState* molt_state_alloc(size_t item_size) {
    molt_check(item_size > 0);
    // Header and value share one block, so a 4-byte item takes sizeof(MoltState) + 4 bytes and a
    // single free releases both.
    auto* state = new (molt_malloc(sizeof(MoltState) + item_size)) MoltState{};
    state->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

extern "C" void molt_state_free(MoltState* state) {
    molt_check(state);
    molt_check(state->subscribers == nullptr);
    molt_mutex_free(state->mutex);
    molt_free(state);
}

extern "C" void molt_state_set(MoltState* state, const void* value) {
    molt_check(state && value);
    StateLock lock(state);
    memcpy(state->value, value, state->item_size);
    for (MoltStateSub* sub = state->subscribers; sub; sub = sub->next) {
        sub->callback(state->value, sub->context);
    }
}

extern "C" void molt_state_get(MoltState* state, void* value) {
    molt_check(state && value);
    StateLock lock(state);
    memcpy(value, state->value, state->item_size);
}

extern "C" MoltStateSub* molt_state_subscribe(MoltState* state, MoltStateCallback callback,
                                              void* context) {
    molt_check(state && callback);
    auto* sub = new (molt_malloc(sizeof(MoltStateSub))) MoltStateSub{state, callback, context,
                                                                     nullptr};
    StateLock lock(state);
    MoltStateSub** tail = &state->subscribers;
    // Walks to the last null pointer, so that callbacks run in the order in which they subscribed.
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = sub;
    // The new subscriber gets the current value at once. Because the lock is still held, no set
    // can fall between joining the list and this first call.
    sub->callback(state->value, sub->context);
    return sub;
}

extern "C" void molt_state_unsubscribe(MoltStateSub* subscription) {
    molt_check(subscription);
    // The subscription remembers its state, so the handle is enough to unsubscribe; the state must
    // still be alive.
    MoltState* state = subscription->state;
    {
        StateLock lock(state);
        MoltStateSub** link = &state->subscribers;
        while (*link && *link != subscription) {
            link = &(*link)->next;
        }
        molt_check(*link == subscription);
        *link = subscription->next;
    }
    molt_free(subscription);
}
