// The command "input": its output byte for byte, what send and touch publish, and dump.
#include <gtest/gtest.h>

#include <input/input.h>
#include <input_touch/input_touch.h>
#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using molt::testing::run_ok;

// Runs the command on argument strings and checks both its printed text and the events it
// publishes. Each test works inside a firmware thread made by in_thread, where a Records object
// creates the two event records and collects what arrives on them. It has to exist before command
// is called, since send and touch open those records. Publishing runs the subscribers in the same
// thread, so the collected events can be checked as soon as command returns.
constexpr const char kUsage[] =
    "Usage: input <command>\r\n"
    "Commands:\r\n"
    "\tdump - Dumps incoming input events\r\n"
    "\tsend <key> <type> - Inject input\r\n"
    "\t\t<key> = Key1, Key2, Power, Key4, Key5, Back, Up, Down, Right, Left, OK, PTT, Sw\r\n"
    "\t\t<type> = Press, Release, Short, Long, Repeat\r\n"
    "\ttouch <type> <x> <y> <pressure> - Inject touch input\r\n"
    "\t\t<type> = Move, Start, End\r\n"
    "\t\t<x> = 0..1024, <y> = 0..768, <pressure> = 0..16384\r\n";

// May be called several times for one command, so it appends.
void collect(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

// Passes no pipe, so it suits only arguments that do not start dump, the one path that reads it.
std::string command(const char* arguments) {
    std::string out;
    molt_thread_set_stdout_callback(&collect, &out);
    MoltString* args = molt_string_alloc_set_str(arguments);
    input_cli_command(nullptr, args, nullptr);
    molt_string_free(args);
    // Flushed while the callback is still set, so buffered text ends up in out; the callback is
    // then removed because out is about to leave this function.
    molt_thread_stdout_flush();
    molt_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

// Runs `body` in a firmware thread, which has its own standard output.
void in_thread(std::function<void()> body) {
    molt_thread_init();
    molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
    MoltThread* thread = molt_thread_alloc_ex(
        "Cli", 8192,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            // The body's result is not passed on; checks inside it report through the test
            // framework.
            return 0;
        },
        &body);
    molt_thread_start(thread);
    // The thread holds a pointer to body, a parameter of this function, so it must finish before
    // the function returns and before it is freed.
    molt_thread_join(thread);
    molt_thread_free(thread);
}

// The member initialisers allocate both pubsubs before the constructor body registers them as
// records. The subscriptions keep this object's address, so it must stay in place while they last.
struct Records {
    MoltPubSub* keys = molt_pubsub_alloc();
    MoltPubSub* touches = molt_pubsub_alloc();
    std::vector<InputEvent> key_events;
    std::vector<InputTouchEvent> touch_events;
    MoltPubSubSubscription* key_sub;
    MoltPubSubSubscription* touch_sub;
    Records() {
        molt_record_init();
        molt_record_create(RECORD_INPUT_EVENTS, keys);
        molt_record_create(RECORD_INPUT_TOUCH_EVENTS, touches);
        key_sub = molt_pubsub_subscribe(
            keys,
            [](const void* m, void* c) {
                static_cast<Records*>(c)->key_events.push_back(*static_cast<const InputEvent*>(m));
            },
            this);
        touch_sub = molt_pubsub_subscribe(
            touches,
            [](const void* m, void* c) {
                static_cast<Records*>(c)->touch_events.push_back(
                    *static_cast<const InputTouchEvent*>(m));
            },
            this);
    }
    // Ends the subscriptions before the vectors they write to are destroyed.
    ~Records() {
        molt_pubsub_unsubscribe(keys, key_sub);
        molt_pubsub_unsubscribe(touches, touch_sub);
    }
};

TEST(InputCli, UnknownOrMissingWordsPrintTheUsageAndSendNothing) {
    run_ok([] { in_thread([] {
        Records r;
        // Covers no word, wrong case, a missing type and unknown names. "Unknown" is what the name
        // lookup returns for a key it does not find, yet it is no entry in the key table and
        // cannot be sent. The touch lines fail at the type, so no "Invalid coordinates" line comes
        // before the usage.
        for (const char* args : {"", "dum", "DUMP", "send", "send Ok Press", "send OK",
                                 "send OK press", "send Unknown Short", "touch", "touch move 1 2 3",
                                 "touch Tap 1 2 3"}) {
            EXPECT_EQ(command(args), kUsage) << "'" << args << "'";
        }
        EXPECT_TRUE(r.key_events.empty());
        EXPECT_TRUE(r.touch_events.empty());
    }); });
}

TEST(InputCli, SendPublishesExactlyOneEventWithSequenceZero) {
    run_ok([] { in_thread([] {
        Records r;
        EXPECT_EQ(command("send OK Press"), "");
        EXPECT_EQ(command("send PTT Short"), "");
        // Must stop the test on a mismatch, as the lines below index into the vector.
        ASSERT_EQ(r.key_events.size(), 2u);
        // Zero covers both bit fields sharing the union: source 0 and counter 0.
        EXPECT_EQ(r.key_events[0].sequence, 0u);
        EXPECT_EQ(r.key_events[0].key, InputKeyOk);
        EXPECT_EQ(r.key_events[0].type, InputTypePress);
        EXPECT_EQ(r.key_events[1].key, InputKeyPtt);
        EXPECT_EQ(r.key_events[1].type, InputTypeShort);
    }); });
}

TEST(InputCli, TouchChecksItsRangesAndEndTakesNoCoordinates) {
    run_ok([] { in_thread([] {
        Records r;
        // The limits themselves are accepted; the cases further down go one past each of them.
        EXPECT_EQ(command("touch Move 1024 768 16384"), "");
        EXPECT_EQ(command("touch Start 0 0 0"), "");
        EXPECT_EQ(command("touch End whatever 5"), "");
        EXPECT_EQ(command("touch Move 1025 0 0"),
                  std::string("Invalid coordinates: 1025 0 0\r\n") + kUsage);
        // A negative number parses well but fails the unsigned range check.
        EXPECT_EQ(command("touch Start -1 5 5"),
                  std::string("Invalid coordinates: -1 5 5\r\n") + kUsage);
        EXPECT_EQ(command("touch Start 1 769 5"),
                  std::string("Invalid coordinates: 1 769 5\r\n") + kUsage);
        // The third number is missing, so the first two are discarded too and nothing is
        // published.
        EXPECT_EQ(command("touch Start 1 2"), std::string("Invalid coordinates: 1 2\r\n") + kUsage);
        EXPECT_EQ(command("touch Start 1 2 16385"),
                  std::string("Invalid coordinates: 1 2 16385\r\n") + kUsage);
        // Of the eight commands above, the five rejected ones must leave no event behind.
        ASSERT_EQ(r.touch_events.size(), 3u);
        EXPECT_EQ(r.touch_events[0].type, InputTouchTypeMove);
        EXPECT_EQ(r.touch_events[0].x, 1024);
        EXPECT_EQ(r.touch_events[0].y, 768);
        EXPECT_EQ(r.touch_events[0].pressure, 16384);
        EXPECT_EQ(r.touch_events[1].type, InputTouchTypeStart);
        EXPECT_EQ(r.touch_events[2].type, InputTouchTypeEnd);
        // The words after End were ignored, and the fixed end values took their place.
        EXPECT_EQ(r.touch_events[2].x, 65535);
        EXPECT_EQ(r.touch_events[2].y, 65535);
        EXPECT_EQ(r.touch_events[2].pressure, 0);
    }); });
}

}  // namespace
