// Key input: the thirteen keys of the control expander as debounced events on the record
// "input_events" (Press, Release, Short, Long, Repeat), the shared event types, the key name
// table and the command "input".
//
// Subscribers' callbacks run in the publisher's thread. The key input service publishes every
// event of its own from its thread "InputSrv" (the hold timer only tells that thread that a
// period passed), so a subscriber that blocks holds up key input, never the kernel's timers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cli/cli.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT_EVENTS "input_events"

/* A key's value is the bit of its line on the control expander's input port. */
typedef enum : uint16_t {
    InputKey1 = 2,
    InputKey2 = 1,
    InputKeyPower = 4,
    InputKey4 = 8,
    InputKey5 = 16,
    InputKeyBack = 64,
    InputKeyUp = 2048,
    InputKeyDown = 128,
    InputKeyRight = 256,
    InputKeyLeft = 1024,
    InputKeyOk = 512,
    InputKeyPtt = 4096,
    InputKeySw = 32,
    InputKeyMask = 8191,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5, /* count, never sent */
} InputType;

/* The message of "input_events", passed by value. The key input service sets source 0 and the
 * press number; the command and the RPC injection send sequence 0, the screen command 1. */
typedef struct {
    union {
        uint32_t sequence;
        struct {
            uint32_t sequence_source : 2;
            uint32_t sequence_counter : 30;
        };
    };
    InputKey key;
    InputType type;
} InputEvent;

/* Period of the hold timer: Long at its second tick, Repeat at every tick after. */
#define INPUT_PRESS_TIMER_TICKS 150u

/* The service "InputSrv": creates "input_events" first, then reads the keys for ever. */
int32_t input_srv(void* context);
/* The control expander's buttons callback (interrupt context): wakes the service thread whose
 * id is `context`. */
void input_isr(void* context);

/* The name of exactly this key in the key table, "Unknown" otherwise (also for combinations). */
const char* input_get_key_name(InputKey key);
/* "Press" ... "Repeat", "Unknown" for anything else. */
const char* input_get_type_name(InputType type);

/* The command "input": dump, send <key> <type>, touch <type> <x> <y> <pressure>. */
void input_cli_command(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
