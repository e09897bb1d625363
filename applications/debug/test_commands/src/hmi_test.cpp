// The HMI walk: every key in turn (press it within the time given), then the status LEDs, the
// display backlight and the haptic motor, each step reported on its own line.
#include <test_commands/test_commands.h>

#include <input/input.h>
#include <molt/core/kernel.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt_hal/resources.h>

#include "hmi_feedback.h"
#include "print.h"

using namespace test_commands;

namespace {

// With polls of 100 ms this allows 100 empty polls for each key.
constexpr uint32_t kKeyWaitMs = 10000;
constexpr uint32_t kPollMs = 100;

// The context is the queue made in walk_keys. The timeout of 0 means the publisher is never held
// up here: when all 16 places are taken, the event is dropped and the result ignored on purpose.
// The queue copies sizeof(InputEvent) bytes from the message.
void on_input(const void* message, void* context) {
    (void)molt_message_queue_put(static_cast<MoltMessageQueue*>(context), message, 0);
}

// Failed and Stopped are kept apart because a missed key is counted and the next one is asked for,
// while a stop ends the whole walk.
enum class Step { Passed, Failed, Stopped };

// Waits for a press of `key`; other keys are named and ignored.
Step wait_for_key(PipeSide* pipe, MoltMessageQueue* queue, const InputPin& pin) {
    print_format("Press %s\r\n", pin.name);
    molt_thread_stdout_flush();
    // The time passes inside the queue read, which blocks for up to kPollMs; there is no separate
    // delay. waited grows once a read has come back empty, and then the pipe is checked again.
    for (uint32_t waited = 0; waited < kKeyWaitMs; waited += kPollMs) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            return Step::Stopped;
        }
        InputEvent event;
        while (molt_message_queue_get(queue, &event, kPollMs) == MoltStatusOk) {
            // The walk moves on at the press, so the release of the previous key usually arrives
            // while the next one is awaited. Skipping everything but presses keeps it from being
            // reported as a wrong key.
            if (event.type != InputTypePress) {
                continue;
            }
            if (event.key == pin.key) {
                return Step::Passed;
            }
            print_format("  got %s, waiting for %s\r\n", input_get_key_name(event.key), pin.name);
            molt_thread_stdout_flush();
        }
    }
    return Step::Failed;
}

// Gives the events a queue of their own for the length of the walk. The queue has to exist before
// the subscription, because on_input may be called as soon as it is made.
bool walk_keys(PipeSide* pipe, unsigned* failed) {
    MoltPubSub* events = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
    MoltMessageQueue* queue = molt_message_queue_alloc(16, sizeof(InputEvent));
    MoltPubSubSubscription* subscription = molt_pubsub_subscribe(events, on_input, queue);
    bool stopped = false;
    for (size_t i = 0; i < input_pins_count && !stopped; i++) {
        switch (wait_for_key(pipe, queue, input_pins[i])) {
            case Step::Passed:
                print_format("\033[32m[PASS]\033[0m key %s\r\n", input_pins[i].name);
                break;
            case Step::Failed:
                (*failed)++;
                // The limit is printed in seconds, 10000 / 1000 = 10. The cast matches %lu
                // whatever type uint32_t stands for on the platform.
                print_format("\033[31m[FAIL]\033[0m key %s: no press within %lu s\r\n",
                             input_pins[i].name, static_cast<unsigned long>(kKeyWaitMs / 1000));
                break;
            case Step::Stopped:
                stopped = true;
                break;
        }
        molt_thread_stdout_flush();
    }
    // Unsubscribing comes before freeing, or on_input could put an event into a queue that is
    // gone.
    molt_pubsub_unsubscribe(events, subscription);
    molt_message_queue_free(queue);
    molt_record_close(RECORD_INPUT_EVENTS);
    return !stopped;
}

// One part of the walk: the word the user types and the function behind it. The function returns
// false only when the user stopped, and adds its failures to the shared counter.
struct Part {
    const char* name;
    bool (*walk)(PipeSide* pipe, unsigned* failed);
};
// The order here is the order in which "all" runs the parts, and also the order of the usage list.
const Part kParts[] = {
    {"keys", walk_keys},
    {"leds", hmi_walk_leds},
    {"backlight", hmi_walk_backlight},
    {"haptic", hmi_walk_haptic},
};

void print_usage() {
    print("Usage: hmi_test <part>\r\nWalks the keys, LEDs, backlight and haptics step by step; "
          "CTRL+C stops. <part> is one of:\r\n");
    for (const Part& part : kParts) {
        print_format("\t%s\r\n", part.name);
    }
    print("\tall\r\n");
}

}  // namespace

extern "C" void hmi_test_command_cli(PipeSide* pipe, MoltString* args, void*) {
    MoltString* name = molt_string_alloc();
    // The result is not needed: a name left empty equals neither "all" nor a part, so the usage is
    // printed.
    args_read_string_and_trim(args, name);
    const bool all = molt_string_equal_str(name, "all");
    bool known = all;
    for (const Part& part : kParts) {
        known = known || molt_string_equal_str(name, part.name);
    }
    if (!known) {
        molt_string_free(name);
        print_usage();
        return;
    }
    unsigned failed = 0;
    bool going = true;
    for (const Part& part : kParts) {
        // After a stop, going stays false and the remaining parts are passed over. With a single
        // name only the matching row runs.
        if (going && (all || molt_string_equal_str(name, part.name))) {
            going = part.walk(pipe, &failed);
        }
    }
    molt_string_free(name);
    // A stopped walk prints no count, since the parts not reached would make it misleading.
    if (!going) {
        print("Stopped\r\n");
    } else {
        print_format("HMI test done: %u failed\r\n", failed);
    }
}
