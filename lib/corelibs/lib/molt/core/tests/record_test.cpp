// The record registry and publish/subscribe channels.
#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

using molt::testing::run_crash;
using molt::testing::run_ok;
using molt::testing::spawn;

namespace {

// Every misuse below ends in the same message, so the cases carry none of their own.
constexpr const char* kCheckFailed = "molt_check failed";

// An open on a missing name registers its caller as a holder first and then waits, which is why
// the record counts as held but not as existing.
TEST(Record, OpenBeforeCreateBlocksUntilCreated) {
    run_ok([] {
        molt_record_init();
        int object = 0;
        void* opened = nullptr;
        bool returned = false;
        spawn("Opener", 20, [&] {
            opened = molt_record_open("svc");
            returned = true;
        });
        // Gives the opener time to run and block inside molt_record_open. Without the pause,
        // returned could be false just because the task had not started.
        molt_delay_tick(50);
        EXPECT_FALSE(returned);
        EXPECT_FALSE(molt_record_exists("svc"));  // only opened
        EXPECT_FALSE(molt_record_destroy("svc"));  // a waiting opener is a holder

        molt_record_create("svc", &object);
        // Checked with no delay in between: the woken opener has already run to its end by the
        // time this task continues.
        EXPECT_TRUE(returned);
        EXPECT_EQ(opened, &object);
        EXPECT_TRUE(molt_record_exists("svc"));

        // Exactly one holder: one close lets destroy succeed.
        EXPECT_FALSE(molt_record_destroy("svc"));
        // Closed from this task although another one opened it. Holders are a count and are not
        // tied to the thread that opened.
        molt_record_close("svc");
        EXPECT_TRUE(molt_record_destroy("svc"));
        EXPECT_FALSE(molt_record_exists("svc"));
    });
}

TEST(Record, OpenAfterCreateReturnsAtOnceAndHoldersAreCounted) {
    run_ok([] {
        molt_record_init();
        int object = 0;
        molt_record_create("led", &object);
        // The tick is compared after both opens. An open that had to wait would let time pass.
        const uint32_t start = molt_get_tick();
        EXPECT_EQ(molt_record_open("led"), &object);
        EXPECT_EQ(molt_record_open("led"), &object);
        EXPECT_EQ(molt_get_tick(), start);
        EXPECT_FALSE(molt_record_exists("le"));  // names compare whole
        molt_record_close("led");
        // Two opens and one close leave one holder, so destroy refuses and the record stays
        // usable. Only the second close brings the count to zero.
        EXPECT_FALSE(molt_record_destroy("led"));
        molt_record_close("led");
        EXPECT_TRUE(molt_record_destroy("led"));
        // The name can be created again afterwards.
        molt_record_create("led", &object);
        EXPECT_TRUE(molt_record_exists("led"));
    });
}

struct Misuse {
    const char* name;
    void (*body)();
};

class RecordMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(RecordMisuse, Crashes) {
    // The lambda needs no capture, because GetParam is a static member of the GoogleTest base
    // class.
    run_crash(
        [] {
            // The registry has to be set up before the record cases touch it. Otherwise a crash
            // could come from the missing set-up and not from the misuse.
            molt_record_init();
            GetParam().body();
        },
        kCheckFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordMisuse,
    ::testing::Values(
        Misuse{"DoubleCreate",
               [] {
                   // Two different objects under one name: it is the repeated name that crashes,
                   // whatever it points to.
                   static int a, b;
                   molt_record_create("x", &a);
                   molt_record_create("x", &b);
               }},
        Misuse{"CloseUnknown", [] { molt_record_close("nothing"); }},
        Misuse{"DestroyUnknown", [] { molt_record_destroy("nothing"); }},
        Misuse{"MissingName", [] { molt_record_exists(nullptr); }},
        Misuse{"FreePubSubWithSubscribers",
               [] {
                   MoltPubSub* pubsub = molt_pubsub_alloc();
                   molt_pubsub_subscribe(pubsub, [](const void*, void*) {}, nullptr);
                   molt_pubsub_free(pubsub);
               }},
        Misuse{"UnsubscribeUnknown",
               [] {
                   MoltPubSub* a = molt_pubsub_alloc();
                   MoltPubSub* b = molt_pubsub_alloc();
                   // The subscription belongs to a, so b cannot find it among its own.
                   MoltPubSubSubscription* sub =
                       molt_pubsub_subscribe(a, [](const void*, void*) {}, nullptr);
                   molt_pubsub_unsubscribe(b, sub);
               }},
        Misuse{"SubscribeWithoutCallback",
               [] { molt_pubsub_subscribe(molt_pubsub_alloc(), nullptr, nullptr); }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

// Calls run from the newest subscription to the oldest, and all of them are finished when publish
// returns.
TEST(PubSub, NewestSubscriberIsCalledFirstWithTheMessage) {
    run_ok([] {
        MoltPubSub* pubsub = molt_pubsub_alloc();
        struct Call {
            char who;
            int value;
            // Lets whole vectors of calls be compared, so both the order and the values are
            // checked at once.
            bool operator==(const Call&) const = default;
        };
        std::vector<Call> calls;
        struct Sub {
            char who;
            std::vector<Call>* calls;
        } a{'A', &calls}, b{'B', &calls};
        // Captures nothing, so it can be passed as a plain callback. Who is called and where to
        // record it both travel through the context pointer.
        auto callback = [](const void* message, void* context) {
            auto* sub = static_cast<Sub*>(context);
            sub->calls->push_back({sub->who, *static_cast<const int*>(message)});
        };
        MoltPubSubSubscription* sub_a = molt_pubsub_subscribe(pubsub, callback, &a);
        MoltPubSubSubscription* sub_b = molt_pubsub_subscribe(pubsub, callback, &b);
        const int first = 1;
        molt_pubsub_publish(pubsub, &first);
        // A subscribed first and B second, so B receives the 1 before A does.
        EXPECT_EQ(calls, (std::vector<Call>{{'B', 1}, {'A', 1}}));

        molt_pubsub_unsubscribe(pubsub, sub_b);
        const int second = 2;
        molt_pubsub_publish(pubsub, &second);
        EXPECT_EQ(calls.back(), (Call{'A', 2}));
        // Two calls from the first message plus one from the second, so B was no longer reached.
        EXPECT_EQ(calls.size(), 3u);
        molt_pubsub_unsubscribe(pubsub, sub_a);
        molt_pubsub_publish(pubsub, &second);  // nobody listens
        EXPECT_EQ(calls.size(), 3u);
        // Allowed only now that both subscriptions are gone. Freeing with a subscriber left is one
        // of the crash cases above.
        molt_pubsub_free(pubsub);
    });
}

}  // namespace
