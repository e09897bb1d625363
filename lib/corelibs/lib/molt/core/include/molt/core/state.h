// An observable value: subscribers are told every new value, in the setter's thread.
//
// Everything runs under the state's own mutex (5000 ms limit, a timeout crashes); subscribers
// must not call back into the same state.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MoltState MoltState;
typedef struct MoltStateSub MoltStateSub;
typedef void (*MoltStateCallback)(const void* value, void* context);

/* item_size >= 1; the value starts zeroed. */
MoltState* molt_state_alloc(size_t item_size);
/* Crashes while subscriptions remain. */
void molt_state_free(MoltState* state);
/* Copies item_size bytes in, then calls every subscriber in subscription order. */
void molt_state_set(MoltState* state, const void* value);
void molt_state_get(MoltState* state, void* value);
/* Appends a subscriber and calls it at once with the current value. */
MoltStateSub* molt_state_subscribe(MoltState* state, MoltStateCallback callback, void* context);
void molt_state_unsubscribe(MoltStateSub* subscription);

#ifdef __cplusplus
}
#endif
