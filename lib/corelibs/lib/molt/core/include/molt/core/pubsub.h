// Publish/subscribe: a one-to-many event channel. Callbacks run in the publisher's thread, newest
// subscriber first, with the channel's lock held: they must be short, must not block on the
// publisher and must not subscribe or unsubscribe on the same channel.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MoltPubSubCallback)(const void* message, void* context);

typedef struct MoltPubSub MoltPubSub;
typedef struct MoltPubSubSubscription MoltPubSubSubscription;

MoltPubSub* molt_pubsub_alloc(void);
/* Crashes while any subscription remains. */
void molt_pubsub_free(MoltPubSub* pubsub);
/* Callback required; the new subscriber is called first. */
MoltPubSubSubscription* molt_pubsub_subscribe(MoltPubSub* pubsub, MoltPubSubCallback callback,
                                              void* context);
/* A subscription not in the list crashes. */
void molt_pubsub_unsubscribe(MoltPubSub* pubsub, MoltPubSubSubscription* subscription);
/* The message is valid only during the calls. */
void molt_pubsub_publish(MoltPubSub* pubsub, const void* message);

#ifdef __cplusplus
}
#endif
