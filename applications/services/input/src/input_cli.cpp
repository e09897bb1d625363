// The command "input": follow key and touch events, or inject one.
#include <input/input.h>

#include <input_touch/input_touch.h>
#include <molt/core/check.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <molt_hal/resources.h>
#include <toolbox/strint.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Parses the words of one command line and either prints events as they arrive or publishes a
// single made-up event. Control enters at input_cli_command, which takes the first word off the
// arguments and hands what is left to dump, send or touch. The injecting paths fill a zeroed event
// from the words and publish it only once it is complete; a word that does not fit leads to the
// usage text. Dumping goes the other way: callbacks in the publishers' threads put events into a
// queue, and the command's own thread prints them.
constexpr uint32_t kDumpQueueLength = 32;
// Bounds how long dump waits for an event before it looks at the pipe again, so CTRL+C is noticed
// even when no key or touch event comes.
constexpr uint32_t kDumpWaitTicks = 100;
constexpr int32_t kTouchMaxX = 1024;
constexpr int32_t kTouchMaxY = 768;
constexpr int32_t kTouchMaxPressure = 16384;
// Lies outside the ranges accepted for typed coordinates, so a Move or Start sent from here cannot
// carry it.
constexpr int32_t kTouchEndCoordinate = 65535;

typedef enum : uint8_t {
    InputCliDumpEventTypeKey = 0,
    InputCliDumpEventTypeTouch = 1,
} InputCliDumpEventType;

// Tagged union: type says which member is valid. Sharing one element type lets keys and touches go
// through one queue and print in the order they were queued.
struct InputCliDumpEvent {
    InputCliDumpEventType type;
    union {
        InputEvent key;
        InputTouchEvent touch;
    };
};

void print(const char* text) {
    molt_thread_stdout_write(text, strlen(text));
}

// The format attribute makes the compiler check the arguments against the format string. Output is
// cut to what fits the buffer.
__attribute__((format(printf, 1, 2))) void print_format(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    const int size = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what it stored. For a text of
    // 200 characters size is 200, but line holds 159 and the terminator, so 159 are written. A
    // negative result is an encoding error and prints nothing.
    if (size > 0) {
        molt_thread_stdout_write(line, static_cast<size_t>(size) < sizeof(line)
                                           ? static_cast<size_t>(size)
                                           : sizeof(line) - 1);
    }
}

void print_usage() {
    print("Usage: input <command>\r\n");
    print("Commands:\r\n");
    print("\tdump - Dumps incoming input events\r\n");
    print("\tsend <key> <type> - Inject input\r\n");
    print("\t\t<key> = ");
    // The names come from the same table that find_key searches, so a key added there is both
    // listed and accepted.
    for (size_t i = 0; i < input_pins_count; i++) {
        print(input_pins[i].name);
        if (i + 1 < input_pins_count) {
            print(", ");
        }
    }
    print("\r\n");
    print("\t\t<type> = ");
    for (unsigned type = 0; type < InputTypeMAX; type++) {
        print(input_get_type_name(static_cast<InputType>(type)));
        if (type + 1 < InputTypeMAX) {
            print(", ");
        }
    }
    print("\r\n");
    print("\ttouch <type> <x> <y> <pressure> - Inject touch input\r\n");
    print("\t\t<type> = ");
    for (unsigned type = 0; type < InputTouchTypeMAX; type++) {
        print(input_touch_get_type_name(static_cast<InputTouchType>(type)));
        if (type + 1 < InputTouchTypeMAX) {
            print(", ");
        }
    }
    print("\r\n");
    // The casts match %d on targets where int32_t is a long.
    print_format("\t\t<x> = 0..%d, <y> = 0..%d, <pressure> = 0..%d\r\n", static_cast<int>(kTouchMaxX),
                 static_cast<int>(kTouchMaxY), static_cast<int>(kTouchMaxPressure));
}

// Runs in the publisher's thread. When the queue is full it waits there until dump takes an entry,
// so no event is dropped but the publisher is held up meanwhile.
void dump_key(const void* message, void* context) {
    InputCliDumpEvent entry{};
    entry.type = InputCliDumpEventTypeKey;
    entry.key = *static_cast<const InputEvent*>(message);
    molt_check(molt_message_queue_put(static_cast<MoltMessageQueue*>(context), &entry,
                                      MoltWaitForever) == MoltStatusOk);
}

void dump_touch(const void* message, void* context) {
    InputCliDumpEvent entry{};
    entry.type = InputCliDumpEventTypeTouch;
    entry.touch = *static_cast<const InputTouchEvent*>(message);
    molt_check(molt_message_queue_put(static_cast<MoltMessageQueue*>(context), &entry,
                                      MoltWaitForever) == MoltStatusOk);
}

// Blocks the command's thread until the pipe breaks or CTRL+C is next in it. The queue must exist
// before the subscriptions, since the callbacks get it as their context.
void dump(PipeSide* pipe) {
    print("Press CTRL+C to stop\r\n");
    molt_thread_stdout_flush();
    MoltMessageQueue* queue = molt_message_queue_alloc(kDumpQueueLength, sizeof(InputCliDumpEvent));
    auto* keys = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
    auto* touches = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_TOUCH_EVENTS));
    MoltPubSubSubscription* key_subscription = molt_pubsub_subscribe(keys, dump_key, queue);
    MoltPubSubSubscription* touch_subscription = molt_pubsub_subscribe(touches, dump_touch, queue);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputCliDumpEvent entry;
        if (molt_message_queue_get(queue, &entry, kDumpWaitTicks) != MoltStatusOk) {
            // Nothing was received, so entry is still uninitialised and must not be read.
            continue;
        }
        if (entry.type == InputCliDumpEventTypeKey) {
            print_format("key: %s type: %s\r\n", input_get_key_name(entry.key.key),
                         input_get_type_name(entry.key.type));
        } else {
            print_format("touch: %s x=%ld y=%ld p=%ld\r\n",
                         input_touch_get_type_name(entry.touch.type),
                         static_cast<long>(entry.touch.x), static_cast<long>(entry.touch.y),
                         static_cast<long>(entry.touch.pressure));
        }
        molt_thread_stdout_flush();
    }
    // Both subscriptions end before the queue is freed, because the callbacks use it through their
    // context pointer.
    molt_pubsub_unsubscribe(keys, key_subscription);
    molt_pubsub_unsubscribe(touches, touch_subscription);
    molt_record_close(RECORD_INPUT_EVENTS);
    molt_record_close(RECORD_INPUT_TOUCH_EVENTS);
    molt_message_queue_free(queue);
}

// Exact, case-sensitive match: "OK" is found, "Ok" is not. On failure the output is left
// untouched.
bool find_key(const MoltString* word, InputKey* key) {
    for (size_t i = 0; i < input_pins_count; i++) {
        if (molt_string_equal_str(word, input_pins[i].name)) {
            *key = static_cast<InputKey>(input_pins[i].key);
            return true;
        }
    }
    return false;
}

bool find_type(const MoltString* word, InputType* type) {
    // Stops below InputTypeMAX, so the fallback name "Unknown" can never match as a type.
    for (unsigned t = 0; t < InputTypeMAX; t++) {
        if (molt_string_equal_str(word, input_get_type_name(static_cast<InputType>(t)))) {
            *type = static_cast<InputType>(t);
            return true;
        }
    }
    return false;
}

bool find_touch_type(const MoltString* word, InputTouchType* type) {
    for (unsigned t = 0; t < InputTouchTypeMAX; t++) {
        if (molt_string_equal_str(word, input_touch_get_type_name(static_cast<InputTouchType>(t)))) {
            *type = static_cast<InputTouchType>(t);
            return true;
        }
    }
    return false;
}

// Subscribers run in this thread before the publish call returns, which is why callers may pass an
// event on their own stack.
void publish(const char* record, const void* message) {
    auto* pubsub = static_cast<MoltPubSub*>(molt_record_open(record));
    molt_pubsub_publish(pubsub, message);
    molt_record_close(record);
}

void send(MoltString* args) {
    MoltString* word = molt_string_alloc();
    InputEvent event{};
    event.sequence = 0;
    // The order matters: each read takes the next word off args and reuses word, so the key must
    // be looked up before the type is read. The chain stops at the first failure. Words after the
    // type are not looked at.
    const bool ok = args_read_string_and_trim(args, word) && find_key(word, &event.key) &&
                    args_read_string_and_trim(args, word) && find_type(word, &event.type);
    molt_string_free(word);
    if (!ok) {
        print_usage();
        return;
    }
    publish(RECORD_INPUT_EVENTS, &event);
}

// Three decimal signed 32-bit numbers in turn, each within its range (compared unsigned, so a
// negative number is out of range too).
bool parse_coordinates(const char* text, InputTouchEvent* event) {
    const int32_t limits[3] = {kTouchMaxX, kTouchMaxY, kTouchMaxPressure};
    int32_t values[3];
    const char* at = text;
    for (size_t i = 0; i < 3; i++) {
        char* end = nullptr;
        // A missing number fails the parse. The unsigned comparison turns -1 into 4294967295,
        // which is above each limit, so one test covers both ends of the range.
        if (strint_to_int32(at, &end, &values[i], 10) != StrintParseNoError ||
            static_cast<uint32_t>(values[i]) > static_cast<uint32_t>(limits[i])) {
            return false;
        }
        // The next number is parsed from where this one ended.
        at = end;
    }
    // Written only after all three numbers passed, so a rejected line leaves the event's
    // coordinates as they were.
    event->x = values[0];
    event->y = values[1];
    event->pressure = values[2];
    return true;
}

void touch(MoltString* args) {
    MoltString* word = molt_string_alloc();
    InputTouchEvent event{};
    const bool found = args_read_string_and_trim(args, word) && find_touch_type(word, &event.type);
    molt_string_free(word);
    if (!found) {
        print_usage();
        return;
    }
    // End ignores whatever follows it and gets fixed values; the other types need three valid
    // numbers.
    if (event.type == InputTouchTypeEnd) {
        event.x = kTouchEndCoordinate;
        event.y = kTouchEndCoordinate;
        event.pressure = 0;
    } else if (!parse_coordinates(molt_string_get_cstr(args), &event)) {
        print_format("Invalid coordinates: %s\r\n", molt_string_get_cstr(args));
        print_usage();
        return;
    }
    publish(RECORD_INPUT_TOUCH_EVENTS, &event);
}

}  // namespace

// A missing first word and an unknown one both end in the usage text. The pipe is used by dump
// alone.
extern "C" void input_cli_command(PipeSide* pipe, MoltString* args, void*) {
    MoltString* command = molt_string_alloc();
    const bool have = args_read_string_and_trim(args, command);
    if (have && molt_string_equal_str(command, "dump")) {
        dump(pipe);
    } else if (have && molt_string_equal_str(command, "send")) {
        send(args);
    } else if (have && molt_string_equal_str(command, "touch")) {
        touch(args);
    } else {
        print_usage();
    }
    molt_string_free(command);
    molt_thread_stdout_flush();
}
