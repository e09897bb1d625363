// Publish/subscribe channels.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/pubsub.h>

#include <new>

// Delivers a message to a list of subscribers by calling them one after another on the publisher's
// own thread. Subscribing puts a heap node at the head of the list, and the node's address is the
// handle that unsubscribing later looks up, unlinks and frees. One mutex guards the list and stays
// held while the callbacks run, so another thread cannot remove a subscription in the middle of a
// delivery, and a slow callback holds up everyone else who uses the channel.
struct MoltPubSubSubscription {
    MoltPubSubCallback callback;
    void* context;
    MoltPubSubSubscription* next;
};

struct MoltPubSub {
    MoltPubSubSubscription* items;  // newest first
    MoltMutex* mutex;
};

extern "C" MoltPubSub* molt_pubsub_alloc(void) {
    auto* pubsub = new (molt_malloc(sizeof(MoltPubSub))) MoltPubSub{};
    pubsub->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    return pubsub;
}

extern "C" void molt_pubsub_free(MoltPubSub* pubsub) {
    molt_check(pubsub);
    // Freeing does not release nodes, so every subscriber has to be gone first.
    molt_check(pubsub->items == nullptr);
    molt_mutex_free(pubsub->mutex);
    molt_free(pubsub);
}

extern "C" MoltPubSubSubscription* molt_pubsub_subscribe(MoltPubSub* pubsub,
                                                         MoltPubSubCallback callback,
                                                         void* context) {
    molt_check(pubsub);
    molt_check(callback);
    auto* subscription = new (molt_malloc(sizeof(MoltPubSubSubscription)))
        MoltPubSubSubscription{callback, context, nullptr};
    molt::MutexLock lock(pubsub->mutex);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    return subscription;
}

extern "C" void molt_pubsub_unsubscribe(MoltPubSub* pubsub,
                                        MoltPubSubSubscription* subscription) {
    molt_check(pubsub);
    molt_check(subscription);
    {
        molt::MutexLock lock(pubsub->mutex);
        MoltPubSubSubscription** link = &pubsub->items;
        // `link` addresses the pointer that leads to the current node, so the head and a middle
        // node are unlinked by the same assignment.
        while (*link && *link != subscription) {
            link = &(*link)->next;
        }
        // A handle that is not in this list ends the walk at null and fails here, before anything
        // is freed.
        molt_check(*link == subscription);
        *link = subscription->next;
    }
    molt_free(subscription);
}

extern "C" void molt_pubsub_publish(MoltPubSub* pubsub, const void* message) {
    molt_check(pubsub);
    molt::MutexLock lock(pubsub->mutex);
    for (MoltPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->context);
    }
}
