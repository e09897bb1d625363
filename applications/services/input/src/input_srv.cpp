// "InputSrv": reads the control expander's key port when its interrupt line signals a change,
// debounces every key by counting passes, and publishes Press, Short, Release, Long and Repeat.
//
// The hold timer of a key runs in the kernel's timer task; it only counts its ticks and wakes
// this thread, which turns the ticks into Long and Repeat. Every event is thus published here:
// a subscriber that blocks (a full queue) delays key input only, never the system's timers.
#include <input/input.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/timer.h>
#include <molt_bsp/expander.h>
#include <molt_hal/gpio.h>
#include <platform/rp2350/ram_func.h>
#include <molt_hal/resources.h>

namespace {

constexpr const char* kTag = "InputService";
constexpr uint32_t kFlagExpander = 1u << 0;  // the expander's line fell, or is still low
constexpr uint32_t kFlagHold = 1u << 1;      // a hold timer ticked
constexpr uint8_t kDebounceStart = 2;
constexpr uint8_t kDebounceMax = 4;
constexpr uint32_t kLongAtTick = 2;

// One key, owned by the service thread (on its stack for as long as the service lives).
struct InputPinState {
    const InputPin* pin;
    bool state;        // debounced: true while held
    uint8_t debounce;  // 0..4
    MoltTimer* press_timer;
    MoltThreadId thread;
    // Hold-timer ticks of the current press: counted by the timer, turned into events by the
    // service thread (`press_counter_published` of them so far).
    volatile uint32_t press_counter;
    uint32_t press_counter_published;
    uint32_t counter;  // press number of the current (or last) press; 0 before the first
};

struct InputService {
    MoltPubSub* event_pubsub;
    MoltThreadId thread;
    uint32_t press_number;
};

void publish(InputService& service, const InputPinState& key, InputType type) {
    InputEvent event{};
    event.sequence_source = 0;
    event.sequence_counter = key.counter;
    event.key = static_cast<InputKey>(key.pin->key);
    event.type = type;
    molt_pubsub_publish(service.event_pubsub, &event);
}

// Timer task: count the tick and let the service publish it.
void input_press_timer_callback(void* context) {
    auto* key = static_cast<InputPinState*>(context);
    key->press_counter = key->press_counter + 1;
    molt_thread_flags_set(key->thread, kFlagHold);
}

// Long at the second tick of a press, Repeat at every tick after it.
void publish_hold_ticks(InputService& service, InputPinState& key) {
    const uint32_t ticks = key.press_counter;
    while (key.press_counter_published != ticks) {
        key.press_counter_published++;
        if (key.press_counter_published == kLongAtTick) {
            publish(service, key, InputTypeLong);
        } else if (key.press_counter_published > kLongAtTick) {
            publish(service, key, InputTypeRepeat);
        }
    }
}

void pressed_event(InputService& service, InputPinState& key) {
    key.counter = service.press_number++;
    key.press_counter = 0;
    key.press_counter_published = 0;
    molt_check(molt_timer_start(key.press_timer, INPUT_PRESS_TIMER_TICKS) == MoltStatusOk);
    publish(service, key, InputTypePress);
}

void released_event(InputService& service, InputPinState& key) {
    molt_check(molt_timer_stop(key.press_timer) == MoltStatusOk);
    // No tick of this press may count after this point.
    while (molt_timer_is_running(key.press_timer)) {
        molt_delay_tick(1);
    }
    publish_hold_ticks(service, key);
    if (key.press_counter < kLongAtTick) {
        publish(service, key, InputTypeShort);
    }
    key.press_counter = 0;
    key.press_counter_published = 0;
    publish(service, key, InputTypeRelease);
}

// One reading of the port, every key in table order. True while any key is still settling.
bool scan_pass(InputService& service, InputPinState* keys, uint16_t reading) {
    bool settling = false;
    for (size_t i = 0; i < input_pins_count; i++) {
        InputPinState& key = keys[i];
        const bool pressed = ((reading & key.pin->key) != 0) != key.pin->inverted;
        if (pressed) {
            if (key.debounce < kDebounceMax) {
                key.debounce++;
            }
        } else if (key.debounce > 0) {
            key.debounce--;
        }
        if (key.debounce != 0 && key.debounce != kDebounceMax) {
            settling = true;
            continue;
        }
        if (key.state == pressed) {
            continue;
        }
        key.state = pressed;
        if (pressed) {
            pressed_event(service, key);
        } else {
            released_event(service, key);
        }
    }
    return settling;
}

[[noreturn]] void sleep_forever() {
    for (;;) {
        molt_delay_tick(MoltWaitForever);
    }
}

}  // namespace

extern "C" PLATFORM_RAM_FUNC void input_isr(void* context) {
    molt_thread_flags_set(static_cast<MoltThreadId>(context), kFlagExpander);
}

extern "C" int32_t input_srv(void*) {
    InputService service{};
    service.thread = molt_thread_get_current_id();
    service.event_pubsub = molt_pubsub_alloc();
    molt_record_create(RECORD_INPUT_EVENTS, service.event_pubsub);

    MoltBspDevice devices{};
    (void)molt_bsp_expander_is_initialized(&devices);
    if (!(devices & MoltBspDeviceExpanderControl)) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Control Expander not initialized, input service cannot run");
        sleep_forever();
    }
    molt_bsp_expander_control_attach_buttons_callback(input_isr, service.thread);

    InputPinState keys[input_pins_count];
    const uint16_t first = molt_bsp_expander_control_read_buttons();
    for (size_t i = 0; i < input_pins_count; i++) {
        InputPinState& key = keys[i];
        key.pin = &input_pins[i];
        key.state = ((first & key.pin->key) != 0) != key.pin->inverted;  // held at start
        key.debounce = kDebounceStart;
        key.press_counter = 0;
        key.press_counter_published = 0;
        key.counter = 0;
        key.thread = service.thread;
        key.press_timer = molt_timer_alloc(input_press_timer_callback, MoltTimerTypePeriodic, &key);
    }
    service.press_number = 1;

    bool read = true;
    for (;;) {
        bool settling = false;
        if (read) {
            settling = scan_pass(service, keys, molt_bsp_expander_control_read_buttons());
            if (!molt_hal_gpio_read(&gpio_expander_int)) {
                molt_thread_flags_set(service.thread, kFlagExpander);
            }
        }
        for (InputPinState& key : keys) {
            if (key.state) {
                publish_hold_ticks(service, key);
            }
        }
        if (settling) {
            molt_delay_tick(1);
            read = true;
            continue;
        }
        const uint32_t flags =
            molt_thread_flags_wait(kFlagExpander | kFlagHold, MoltFlagWaitAny, MoltWaitForever);
        molt_check(!(flags & MoltFlagError));
        read = (flags & kFlagExpander) != 0;
    }
}
