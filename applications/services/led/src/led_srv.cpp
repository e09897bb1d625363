// The LED service: colour and brightness model of the status LEDs, the display backlight and its
// time-out, the settings behind them.
#include <led/led.h>

#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt_bsp/display_backlight.h>
#include <molt_hal/nvm.h>

namespace {

// Runs the LEDs and the backlight from one event loop, so their state needs no lock of its own.
// The public functions and the input callback build a LedMessage and queue it; the queue callback
// takes one message at a time and passes it to a handler, which updates the Led model, drives the
// board layer and writes changed settings. Brightness and time-out live in MoltState objects that
// other threads may read directly. Start-up fills these from the settings store before the record
// is published, because callers can use the Led as soon as they can open it.
constexpr const char* kTag = "Led";
// With eight messages waiting, the next post blocks its caller until the service takes one.
constexpr uint32_t kQueueLength = 8;
constexpr const char* kRecordInputEvents = "input_events";
constexpr const char* kRecordInputTouchEvents = "input_touch_events";
// While an input record does not exist yet, look for it again this often (ms).
constexpr uint32_t kInputRetryMs = 1000;

enum LedMessageType : uint8_t {
    LedMessageTypeSetColorSingle = 0,
    LedMessageTypeSetColorBatch = 1,
    LedMessageTypeSetBrightness = 2,
    LedMessageTypeSetBacklightTime = 3,
    LedMessageTypeBacklightControl = 4,
    LedMessageTypeBacklightInputToggle = 5,
};

// Bits that can be combined: 3 asks for a ping and always on together.
enum LedBacklightTimeFlag : uint8_t {
    LedBacklightTimeFlagPing = 1,
    LedBacklightTimeFlagAlwaysOn = 2,
};

// One queue entry, copied by value. The type says which payload member is valid, so a handler must
// read no other member of the union.
struct LedMessage {
    LedMessageType type;
    MoltApiLock lock;
    bool* result;
    union {
        struct {
            MoltBspLedType type;
            LedColor color;
        } set_color_single;
        struct {
            // Just the address travels in the message; the items are read later, on the service
            // thread.
            const LedBatch* items;
        } set_color_batch;
        struct {
            LedGroup group;
            uint8_t brightness;
        } set_brightness;
        struct {
            uint32_t timeout_ms;
        } set_backlight_time;
        struct {
            uint8_t flags;
        } backlight_time_control;
    } payload;
};

struct GroupSetting {
    const char* key;
    uint32_t default_value;
};
// Indexed by LedGroup, so the rows must keep the order of that enum. Start-up reads through the
// same row that a brightness change writes, which keeps both on one key.
constexpr GroupSetting kGroupSettings[LedGroupMax] = {
    {MOLT_HAL_NVM_KEY_LED_GROUP_LINK_BRIGHTNESS, MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_GROUP_POWER_BRIGHTNESS, MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_GROUP_WATTMETER_BRIGHTNESS, MOLT_HAL_NVM_LED_GROUP_BRIGHTNESS_DEFAULT},
    {MOLT_HAL_NVM_KEY_LED_BACKLIGHT_BRIGHTNESS, MOLT_HAL_NVM_LED_BACKLIGHT_BRIGHTNESS_DEFAULT},
};

// The types whose brightness a group sets, in re-application order.
constexpr MoltBspLedType kLinkMembers[] = {MoltBspLedTypeNet, MoltBspLedTypeWiFi,
                                           MoltBspLedTypeEth2, MoltBspLedTypeEth1};
constexpr MoltBspLedType kPowerMembers[] = {MoltBspLedTypePower};
// The two outline halves are not listed: BatteryOutline already covers both of their LEDs.
constexpr MoltBspLedType kWattmeterMembers[] = {
    MoltBspLedTypeBatteryOutline, MoltBspLedTypeBatteryWatt1, MoltBspLedTypeBatteryWatt2,
    MoltBspLedTypeBatteryWatt3,   MoltBspLedTypeBatteryWatt4, MoltBspLedTypeUsbCharging,
    MoltBspLedTypeUsbWatt1,       MoltBspLedTypeUsbWatt2,     MoltBspLedTypeUsbWatt3,
    MoltBspLedTypeUsbWatt4,       MoltBspLedTypeBatteryCenter};
struct Members {
    const MoltBspLedType* types;
    size_t count;
};
// Indexed by LedGroup. The backlight has no LED types, and its zero count makes reapply_group do
// nothing for it.
constexpr Members kMembers[LedGroupMax] = {
    {kLinkMembers, sizeof(kLinkMembers) / sizeof(kLinkMembers[0])},
    {kPowerMembers, 1},
    {kWattmeterMembers, sizeof(kWattmeterMembers) / sizeof(kWattmeterMembers[0])},
    {nullptr, 0},
};

// Takes the raw number because a caller may pass a value outside the enum. All off lies between
// BatteryCenter and BatteryOutline1 and is refused here, since it has no LEDs of its own and is
// handled before this test.
bool is_led_type(uint8_t type) {
    return type <= MoltBspLedTypeBatteryCenter || type == MoltBspLedTypeBatteryOutline1 ||
           type == MoltBspLedTypeBatteryOutline2;
}

// Relies on the enum order, with the four link types first. What is neither link nor power counts
// as wattmeter, including the outline halves, so the type must have passed is_led_type before.
LedGroup group_of(MoltBspLedType type) {
    if (type <= MoltBspLedTypeEth1) {
        return LedGroupLink;
    }
    return type == MoltBspLedTypePower ? LedGroupPower : LedGroupWattmeter;
}

}  // namespace

// The service's whole state. Other threads touch just the queue and the pointers to the MoltState
// objects, which are set before the record exists; the remaining fields belong to the service
// thread.
struct Led {
    MoltEventLoop* event_loop;
    MoltMessageQueue* message_queue;
    MoltEventLoopTimer* backlight_timer;
    MoltBspLed* bsp_led;
    // Unscaled colours by physical LED position. Keeping them unscaled lets a group be dimmed to
    // 26 and brought back to 255 without losing precision.
    LedColor colors[MOLT_BSP_LED_COUNT];
    MoltState* brightness[LedGroupMax];
    MoltState* backlight_time;
    bool backlight_always_on;
    // What the backlight shows now, as opposed to the configured brightness: after a time-out this
    // is 0 while the setting may still be 26.
    uint8_t backlight_applied_brightness;
    // The input channels, subscribed once their records exist.
    MoltPubSub* input_events;
    MoltPubSub* input_touch_events;
    MoltEventLoopTimer* input_retry_timer;
};

namespace {

// The state was allocated with one byte, so the variable read into must be a uint8_t.
uint8_t brightness_of(Led* led, LedGroup group) {
    uint8_t value = 0;
    molt_state_get(led->brightness[group], &value);
    return value;
}

uint32_t backlight_time_of(Led* led) {
    uint32_t value = 0;
    molt_state_get(led->backlight_time, &value);
    return value;
}

// Waits without limit for room in the queue. Code on the service thread must call the handlers
// directly instead: with a full queue it would wait for itself.
void post(Led* led, const LedMessage& message) {
    molt_check(led != nullptr);
    const MoltStatus status = molt_message_queue_put(led->message_queue, &message, MoltWaitForever);
    molt_check(status == MoltStatusOk);
}

// Remembers the plain colour for each LED of the type, then passes the scaled one to the board
// layer. BatteryOutline starts at position 5 and has two LEDs, so it fills colors[5] and
// colors[6]. Nothing is sent to the strings until the caller runs molt_bsp_led_update, which lets
// several changes share one update.
void set_color(Led* led, MoltBspLedType type, LedColor color, uint8_t brightness) {
    const uint8_t first = molt_bsp_led_get_physical_index(type);
    const uint8_t count = molt_bsp_led_get_leds_count(type);
    for (uint8_t i = 0; i < count; i++) {
        led->colors[first + i] = color;
    }
    molt_bsp_led_set(led->bsp_led, type, led_scale_channel(color.r, brightness),
                     led_scale_channel(color.g, brightness), led_scale_channel(color.b, brightness));
}

void apply_color(Led* led, uint8_t type, LedColor color) {
    if (type == MoltBspLedTypeAllOff) {
        // The remembered colours stay as they are, so a later brightness change lights the LEDs of
        // that group again.
        molt_bsp_led_all_off(led->bsp_led);
    } else if (is_led_type(type)) {
        // A number that is no LED type, such as 20, falls through both branches and changes
        // nothing.
        const auto t = static_cast<MoltBspLedType>(type);
        set_color(led, t, color, brightness_of(led, group_of(t)));
    }
}

void reapply_group(Led* led, LedGroup group, uint8_t brightness) {
    const Members& m = kMembers[group];
    for (size_t i = 0; i < m.count; i++) {
        // A type with several LEDs takes the colour of its first one.
        const LedColor color = led->colors[molt_bsp_led_get_physical_index(m.types[i])];
        set_color(led, m.types[i], color, brightness);
    }
}

// Every level change goes through here, so that the recorded level and the hardware agree; the
// comparisons that skip or force a relight depend on it.
void backlight_apply(Led* led, uint8_t brightness) {
    led->backlight_applied_brightness = brightness;
    molt_bsp_display_backlight_set_brightness(brightness);
}

// Lights the backlight at its brightness when it is not already, then (re)starts the time-out.
void backlight_ping(Led* led) {
    const uint8_t brightness = brightness_of(led, LedGroupDisplayBacklight);
    if (brightness != led->backlight_applied_brightness) {
        backlight_apply(led, brightness);
    }
    if (led->backlight_always_on) {
        return;
    }
    const uint32_t timeout = backlight_time_of(led);
    if (timeout != 0) {
        molt_event_loop_timer_start(led->backlight_timer, molt_ms_to_ticks(timeout));
    }
}

// Gives the stored value, or the default when the read fails or the value exceeds max. In the
// second case the default is also written back, so the next start finds a valid entry. A time-out
// of 7000000, for example, is above 6553500 and is replaced by the default.
uint32_t read_setting(const char* key, uint32_t default_value, uint32_t max) {
    uint32_t value = 0;
    if (molt_hal_nvm_get_uint32(key, &value) != MoltHalNvmStorageOK || value > max) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read %s from NVM, defaulting to %lu",
                              key, static_cast<unsigned long>(default_value));
        (void)molt_hal_nvm_set_uint32(key, default_value);
        return default_value;
    }
    return value;
}

// Updates the state first, then the hardware, and the store last. An out-of-range group fails the
// check here, on the service thread, after the caller has already returned.
void handle_set_brightness(Led* led, LedGroup group, uint8_t brightness) {
    molt_check(group < LedGroupMax);
    // The store is written only for a new value: every write costs flash wear and masks
    // interrupts while the application processor may be talking on the bus.
    const bool changed = brightness_of(led, group) != brightness;
    molt_state_set(led->brightness[group], &brightness);
    if (group == LedGroupDisplayBacklight) {
        // Compared with the level shown, not with the old setting: after a time-out the level is
        // 0, so setting the same 26 again lights the backlight.
        if (brightness != led->backlight_applied_brightness) {
            backlight_apply(led, brightness);
        }
        const uint32_t timeout = backlight_time_of(led);
        if (!led->backlight_always_on && timeout != 0) {
            molt_event_loop_timer_start(led->backlight_timer, molt_ms_to_ticks(timeout));
        }
    } else {
        // Uses the new brightness on the remembered colours, even when the value is unchanged.
        // That is how a group comes back after all off.
        reapply_group(led, group, brightness);
        molt_bsp_led_update(led->bsp_led);
    }
    if (changed) {
        (void)molt_hal_nvm_set_uint32(kGroupSettings[group].key, brightness);
    }
}

void handle_set_backlight_time(Led* led, uint32_t timeout) {
    // Must be evaluated before the state is replaced; afterwards the old value is gone and nothing
    // would ever count as changed.
    const bool changed = backlight_time_of(led) != timeout;
    molt_state_set(led->backlight_time, &timeout);
    if (changed) {
        (void)molt_hal_nvm_set_uint32(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME, timeout);
    }
    // Stopped first because a new time-out of 0 starts no timer, and the old one would otherwise
    // still darken the backlight.
    molt_event_loop_timer_stop(led->backlight_timer);
    if (!led->backlight_always_on && timeout != 0) {
        molt_event_loop_timer_start(led->backlight_timer, molt_ms_to_ticks(timeout));
    }
}

// Without the always-on bit, a ping lights the backlight and restarts the time-out, and no ping
// darkens it at once. With the bit, the backlight is lit and the timer stopped whether or not
// there is a ping.
void handle_backlight_control(Led* led, uint8_t flags) {
    const bool ping = flags & LedBacklightTimeFlagPing;
    if (flags & LedBacklightTimeFlagAlwaysOn) {
        led->backlight_always_on = true;
        // The flag is set before any ping, since backlight_ping looks at it to decide whether to
        // start the timer.
        molt_event_loop_timer_stop(led->backlight_timer);
        backlight_apply(led, brightness_of(led, LedGroupDisplayBacklight));
        if (ping) {
            backlight_ping(led);
        }
        return;
    }
    led->backlight_always_on = false;
    if (ping) {
        backlight_ping(led);
    } else {
        molt_event_loop_timer_stop(led->backlight_timer);
        backlight_apply(led, 0);
    }
}

void message_queue_callback(void* object, void* context) {
    auto* led = static_cast<Led*>(context);
    LedMessage message;
    // The wait is 0 because the loop calls this when the queue holds a message, and this callback
    // is its reader; an empty queue here is a fatal error.
    const MoltStatus status =
        molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0);
    molt_check(status == MoltStatusOk);
    switch (message.type) {
        case LedMessageTypeSetColorSingle:
            apply_color(led, message.payload.set_color_single.type,
                        message.payload.set_color_single.color);
            molt_bsp_led_update(led->bsp_led);
            break;
        case LedMessageTypeSetColorBatch: {
            const LedBatch* batch = message.payload.set_color_batch.items;
            // Items apply in order, so a later one wins, and one update follows the whole batch.
            // All off followed by Net blue leaves Net as the sole lit LED.
            for (size_t i = 0; i < batch->count; i++) {
                apply_color(led, batch->items[i].type, batch->items[i].color);
            }
            molt_bsp_led_update(led->bsp_led);
            break;
        }
        case LedMessageTypeSetBrightness:
            handle_set_brightness(led, message.payload.set_brightness.group,
                                  message.payload.set_brightness.brightness);
            break;
        case LedMessageTypeSetBacklightTime:
            handle_set_backlight_time(led, message.payload.set_backlight_time.timeout_ms);
            break;
        case LedMessageTypeBacklightControl:
            handle_backlight_control(led, message.payload.backlight_time_control.flags);
            break;
        case LedMessageTypeBacklightInputToggle:
            backlight_ping(led);
            break;
        default:
            molt_crash("Invalid message type");
    }
    if (message.result) {
        *message.result = true;
    }
    if (message.lock) {
        molt_api_lock_unlock(message.lock);
    }
}

void backlight_timer_callback(void* context) {
    auto* led = static_cast<Led*>(context);
    // An expiry while always on is set leaves the backlight alone.
    if (!led->backlight_always_on) {
        backlight_apply(led, 0);
    }
}

// Runs in the publisher's thread: every key or touch event, of any type, is activity.
void input_callback(const void*, void* context) {
    // The event's content is not looked at. Posting moves the work to the service thread, so the
    // publisher touches no Led state, but it waits here when the queue is full.
    LedMessage message{};
    message.type = LedMessageTypeBacklightInputToggle;
    post(static_cast<Led*>(context), message);
}

// Subscribes to the input channels whose records exist; true when both are subscribed.
bool subscribe_inputs(Led* led) {
    // A channel already subscribed has a non-null pointer and is skipped, so the retry timer can
    // call this repeatedly without subscribing twice.
    if (!led->input_events && molt_record_exists(kRecordInputEvents)) {
        led->input_events = static_cast<MoltPubSub*>(molt_record_open(kRecordInputEvents));
        molt_pubsub_subscribe(led->input_events, input_callback, led);
    }
    if (!led->input_touch_events && molt_record_exists(kRecordInputTouchEvents)) {
        led->input_touch_events =
            static_cast<MoltPubSub*>(molt_record_open(kRecordInputTouchEvents));
        molt_pubsub_subscribe(led->input_touch_events, input_callback, led);
    }
    return led->input_events && led->input_touch_events;
}

void input_retry_callback(void* context) {
    auto* led = static_cast<Led*>(context);
    // The timer keeps running while either channel is missing; the one already found works in the
    // meantime.
    if (subscribe_inputs(led)) {
        molt_event_loop_timer_stop(led->input_retry_timer);
    }
}

}  // namespace

// The half keeps the result at 127 or less, so the cast cannot overflow: 255 at brightness 255
// gives 127.5 and becomes 127, 165 becomes 82, and 255 at brightness 26 gives 13.
extern "C" uint8_t led_scale_channel(uint8_t channel, uint8_t brightness) {
    const float scaled = static_cast<float>(channel) * static_cast<float>(brightness) / 255.0f * 0.5f;
    return static_cast<uint8_t>(scaled);
}

// Builds everything on the service's own thread and then stays in the event loop. The order
// matters: queue, timer and states must exist before the record is created, and the queue before
// the input channels are subscribed, because messages can arrive from either moment on. Those wait
// in the queue until the loop runs.
extern "C" int32_t led_srv(void*) {
    auto* led = static_cast<Led*>(molt_malloc(sizeof(Led)));
    molt_bsp_display_backlight_init();
    led->bsp_led = molt_bsp_led_alloc();
    led->event_loop = molt_event_loop_alloc();
    led->message_queue = molt_message_queue_alloc(kQueueLength, sizeof(LedMessage));
    led->backlight_timer = molt_event_loop_timer_alloc(led->event_loop, backlight_timer_callback,
                                                       MoltEventLoopTimerTypeOnce, led);

    led->backlight_time = molt_state_alloc(sizeof(uint32_t));
    const uint32_t timeout =
        read_setting(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME, MOLT_HAL_NVM_LED_BACKLIGHT_TIME_DEFAULT,
                     LED_BACKLIGHT_TIME_MAX_MS);
    molt_state_set(led->backlight_time, &timeout);

    // For the backlight this pass just loads the setting; its level is applied after the loop.
    for (unsigned g = 0; g < LedGroupMax; g++) {
        led->brightness[g] = molt_state_alloc(sizeof(uint8_t));
        // A stored brightness is not range-checked: its low 8 bits are used.
        const uint8_t brightness = static_cast<uint8_t>(
            read_setting(kGroupSettings[g].key, kGroupSettings[g].default_value, UINT32_MAX));
        molt_state_set(led->brightness[g], &brightness);
        reapply_group(led, static_cast<LedGroup>(g), brightness);
        molt_bsp_led_update(led->bsp_led);
    }

    const uint8_t backlight = brightness_of(led, LedGroupDisplayBacklight);
    if (backlight != led->backlight_applied_brightness) {
        backlight_apply(led, backlight);
    }
    if (!led->backlight_always_on && timeout != 0) {
        molt_event_loop_timer_start(led->backlight_timer, molt_ms_to_ticks(timeout));
    }

    molt_event_loop_subscribe_message_queue(led->event_loop, led->message_queue,
                                            MoltEventLoopEventIn, message_queue_callback, led);
    // From here on other threads can find the Led, so its states must already hold the loaded
    // settings.
    molt_record_create(RECORD_LED, led);
    if (!subscribe_inputs(led)) {
        // Allocated only when a channel is missing, and input_retry_callback runs from no other
        // timer.
        led->input_retry_timer = molt_event_loop_timer_alloc(
            led->event_loop, input_retry_callback, MoltEventLoopTimerTypePeriodic, led);
        molt_event_loop_timer_start(led->input_retry_timer, molt_ms_to_ticks(kInputRetryMs));
    }
    molt_event_loop_run(led->event_loop);
    return 0;
}

// The type is not checked here; the service ignores a number it does not know.
extern "C" void led_set_color_single(Led* led, MoltBspLedType type, LedColor color) {
    LedMessage message{};
    message.type = LedMessageTypeSetColorSingle;
    message.payload.set_color_single.type = type;
    message.payload.set_color_single.color = color;
    post(led, message);
}

extern "C" void led_set_color_batch(Led* led, const LedBatch* batch) {
    // Checked in the caller's thread, where the mistake is, rather than later in the service.
    molt_check(batch != nullptr);
    LedMessage message{};
    message.type = LedMessageTypeSetColorBatch;
    message.payload.set_color_batch.items = batch;
    post(led, message);
}

extern "C" void led_set_color_batch_simple(const LedBatch* batch) {
    Led* led = static_cast<Led*>(molt_record_open(RECORD_LED));
    led_set_color_batch(led, batch);
    molt_record_close(RECORD_LED);
}

extern "C" void led_set_brightness(Led* led, LedGroup group, uint8_t brightness) {
    LedMessage message{};
    message.type = LedMessageTypeSetBrightness;
    message.payload.set_brightness.group = group;
    message.payload.set_brightness.brightness = brightness;
    post(led, message);
}

// True means the message was queued, not that the time-out is already in force or stored.
extern "C" bool led_backlight_set_time(Led* led, uint32_t timeout_ms) {
    molt_check(led != nullptr);
    if (timeout_ms > LED_BACKLIGHT_TIME_MAX_MS) {
        return false;
    }
    LedMessage message{};
    message.type = LedMessageTypeSetBacklightTime;
    message.payload.set_backlight_time.timeout_ms = timeout_ms;
    post(led, message);
    return true;
}

extern "C" void led_backlight_timeout_control(Led* led, bool ping, bool set_always_on) {
    LedMessage message{};
    message.type = LedMessageTypeBacklightControl;
    // Ping alone gives 1, always on alone 2, both 3, and neither 0, which darkens the backlight at
    // once.
    message.payload.backlight_time_control.flags =
        static_cast<uint8_t>((ping ? LedBacklightTimeFlagPing : 0) |
                             (set_always_on ? LedBacklightTimeFlagAlwaysOn : 0));
    post(led, message);
}

// Hands out the service's own state object, not a copy, so it follows later changes. The group is
// checked in the caller's thread, and the backlight, 3, is the last one allowed.
extern "C" MoltState* led_get_brightness_state(Led* led, LedGroup group) {
    molt_check(led != nullptr);
    molt_check(group <= LedGroupDisplayBacklight);
    return led->brightness[group];
}

extern "C" MoltState* led_get_backlight_time_state(Led* led) {
    molt_check(led != nullptr);
    return led->backlight_time;
}
