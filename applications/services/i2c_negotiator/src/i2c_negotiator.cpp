/*
 * Moves data both ways between the register file and the services. A host write reaches
 * on_register_write on the interrupt side, post_write queues it with its handler, and
 * queue_callback runs that handler on the negotiator thread. In the other direction, events and
 * state callbacks store values in registers inside critical sections, and keys, touch and
 * headphones also raise an interrupt bit. Updater commands and frame data skip the queue and go
 * straight to the updater's own callbacks. The service function creates the queue, then the
 * registers, then the subscriptions, and only then lets the host in.
 */
#include <i2c_negotiator/i2c_negotiator.h>

#include <cpu_mode/cpu_mode.h>
#include <haptic/haptic.h>
#include <i2c_intercom/i2c_intercom.h>
#include <i2c_intercom/i2c_registers.h>
#include <input/input.h>
#include <input_touch/input_touch.h>
#include <led/led.h>
#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/state.h>
#include <molt/core/thread.h>
#include <platform/rp2350/ram_func.h>
#include <updater/updater.h>

namespace {

constexpr const char* kTag = "I2CNegotiator";
// Writes that may wait for the thread; one more is dropped and counted, since the interrupt side
// cannot wait for room.
constexpr uint32_t kQueueLength = 32;
constexpr const char* kRecordHeadphones = "headphones";
constexpr uint32_t kChannelRetryMs = 1000;

struct I2CNegotiator;
using I2CNegotiatorMessageFunction = void (*)(I2CNegotiator* negotiator, uint16_t value);

// One pending write. It brings its handler along, so the thread needs no lookup from address to
// function.
struct I2CNegotiatorI2CMessage {
    I2CNegotiatorMessageFunction fn;
    uint16_t value;
    uint16_t address;
};

// Allocated once by the service thread and kept for good, because subscriptions and callbacks hold
// pointers to it.
struct I2CNegotiator {
    MoltEventLoop* event_loop;
    MoltMessageQueue* negotiator_queue;
    I2CIntercom* intercom;
    Led* led;
    Haptic* haptic;
    Updater* updater;
    CpuMode* cpu_mode;
    MoltPubSub* headphones;
    MoltPubSub* input_events;
    MoltPubSub* touch_events;
    MoltEventLoopTimer* channel_timer;
};

// ---- register writes (interrupt side) ----

struct WriteTarget {
    uint16_t address;
    I2CNegotiatorMessageFunction fn;
};

void on_register_write(void* context, uint16_t address, uint16_t value);

// Set before the first register is declared, so post_write has a queue to put into by the time the
// host can write.
I2CNegotiator* g_negotiator;  // the write callbacks' context carries the target

// The last write the queue had no room for, and how many were lost since the negotiator thread
// last logged them: the interrupt side runs from RAM (it is served while the flash is busy), so
// it leaves the log to the thread.
struct DroppedWrites {
    // Zero means nothing to report; address and status have a meaning only while this is above
    // zero.
    volatile uint32_t count;
    volatile uint16_t address;
    volatile int32_t status;
};
DroppedWrites g_dropped;

PLATFORM_RAM_FUNC void post_write(const WriteTarget* target, uint16_t value) {
    const I2CNegotiatorI2CMessage message{target->fn, value, target->address};
    // Timeout 0, because this runs in the interrupt and must not block.
    const MoltStatus status = molt_message_queue_put(g_negotiator->negotiator_queue, &message, 0);
    // A parameter error is a programming mistake and stops the system, while a full queue is an
    // expected condition and is only counted.
    molt_check(status != MoltStatusErrorParameter);
    if (status != MoltStatusOk) {
        // Keeps the three fields together, so log_dropped_writes cannot pick up the address of one
        // loss with the count of another.
        molt::CriticalSection critical;
        g_dropped.address = target->address;
        g_dropped.status = status;
        g_dropped.count = g_dropped.count + 1;
    }
}

PLATFORM_RAM_FUNC void on_register_write(void* context, uint16_t, uint16_t value) {
    post_write(static_cast<const WriteTarget*>(context), value);
}

// Takes a snapshot and resets the count under the critical section, then logs outside it so that
// interrupts are not held off by the log. After three losses the line names the last address and
// says 3 writes lost.
void log_dropped_writes() {
    uint32_t count;
    uint16_t address;
    int32_t status;
    {
        molt::CriticalSection critical;
        count = g_dropped.count;
        address = g_dropped.address;
        status = g_dropped.status;
        g_dropped.count = 0;
    }
    if (count == 1) {
        MOLT_LOG_E(kTag, "Failed to receive 0x%04X: %d", address, static_cast<int>(status));
    } else if (count > 1) {
        MOLT_LOG_E(kTag, "Failed to receive 0x%04X: %d (%lu writes lost)", address,
                   static_cast<int>(status), static_cast<unsigned long>(count));
    }
}

// ---- handlers (negotiator thread) ----

void set_cpu_state(I2CNegotiator* n, uint16_t value) {
    (void)cpu_mode_set_cpu_state(n->cpu_mode, static_cast<uint8_t>(value & 0xFF));
}

// The group is a template parameter so that each instance fits the plain handler pointer type.
// Only the low byte counts: 0x0164 sets 0x64, which is 100.
template <LedGroup group>
void set_brightness(I2CNegotiator* n, uint16_t value) {
    led_set_brightness(n->led, group, static_cast<uint8_t>(value & 0xFF));
}

// Moves each field to the top of its byte and leaves the low bits zero, so 0xFFFF becomes 248,
// 252, 248 and 0xF800 becomes 248, 0, 0.
LedColor color_from_rgb565(uint16_t value) {
    return LedColor{static_cast<uint8_t>((value >> 11) << 3),
                    static_cast<uint8_t>(((value >> 5) & 0x3F) << 2),
                    static_cast<uint8_t>((value & 0x1F) << 3)};
}

template <MoltBspLedType type>
void set_link_led(I2CNegotiator* n, uint16_t value) {
    led_set_color_single(n->led, type, color_from_rgb565(value));
}

void set_backlight_time(I2CNegotiator* n, uint16_t value) {
    (void)led_backlight_set_time(n->led, uint32_t{value} * 100);
}

void set_backlight_control(I2CNegotiator* n, uint16_t value) {
    // The arguments run opposite to the bits: ping, bit 1, comes first and always on, bit 0,
    // second. Writing 0x0002 passes true, false.
    led_backlight_timeout_control(n->led, (value & 2) != 0, (value & 1) != 0);
}

// The effect id is checked before anything reaches the haptic service, which treats an id
// beyond its table as misuse; a stop with a bad id does nothing either.
void set_haptic(I2CNegotiator* n, uint16_t value) {
    // Seven bits can hold up to 127, so the check below turns away 124 to 127.
    const uint8_t id = static_cast<uint8_t>((value >> 8) & 0x7F);
    if (id > I2C_NEGOTIATOR_HAPTIC_MAX_EFFECT) {
        MOLT_LOG_E(kTag, "Invalid haptic effect ID: %d", id);
        return;
    }
    if (value & 0x8000) {
        // Times 0 and 1 are both passed on as 0, larger ones unchanged. 0x8A05 plays effect 10
        // with time 5, and 0x8A01 plays it with time 0.
        const uint8_t time = static_cast<uint8_t>(value & 0xFF);
        (void)haptic_play_effect(n->haptic, static_cast<Drv2605lEffect>(id), time <= 1 ? 0 : time);
    } else {
        (void)haptic_stop(n->haptic);
    }
}

void queue_callback(void* object, void* context) {
    auto* n = static_cast<I2CNegotiator*>(context);
    I2CNegotiatorI2CMessage message;
    // Empties the queue in one go, so several writes can be served by a single wake-up, and the
    // timeout of 0 ends the loop when nothing is left.
    while (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0) ==
           MoltStatusOk) {
        molt_check(message.fn != nullptr);
        message.fn(n, message.value);
    }
    // Comes after the loop: a write lost to a full queue implies waiting messages, so a run of
    // this callback is still ahead to report it.
    log_dropped_writes();
}

// ---- events into registers ----

void update_and_raise(uint16_t address, uint16_t value, uint16_t mask, uint16_t interrupt_bit) {
    // Value and interrupt bit change in one step, so the bus interrupt cannot serve the host
    // between them. No change raises nothing, so a repeated press does not signal again.
    molt::CriticalSection critical;
    if (i2c_register_update(address, value, mask)) {
        i2c_register_set_interrupt(I2C_NEGOTIATOR_REG_INTERRUPT, interrupt_bit);
    }
}

// Goes from false to true once and is not reset. It is set by the caller of
// i2c_negotiator_attach_gui and read in the input callback, hence volatile.
volatile bool g_gui_attached = false;

void key_press(InputKey key) {
    // The key is already a bit pattern. Passing it as both value and mask sets that bit and leaves
    // other held keys alone: 0x0001 with key bit 0x0004 becomes 0x0005.
    const auto bits = static_cast<uint16_t>(key & InputKeyMask);
    update_and_raise(I2C_NEGOTIATOR_REG_KEYS, bits, bits, I2C_NEGOTIATOR_INT_KEYS);
}

// Every key event. A Release clears the key's bit whoever consumed it, so a key whose press the
// application processor saw never stays held. A Press counts here only while no GUI hands the
// negotiator the presses its views left.
void on_input_event(const void* message, void*) {
    const auto* event = static_cast<const InputEvent*>(message);
    if (event->type == InputTypePress && !g_gui_attached) {
        key_press(event->key);
    } else if (event->type == InputTypeRelease) {
        const auto bits = static_cast<uint16_t>(event->key & InputKeyMask);
        // If the press never reached the register, the bit is already clear, the update reports no
        // change and the host is not disturbed.
        update_and_raise(I2C_NEGOTIATOR_REG_KEYS, 0, bits, I2C_NEGOTIATOR_INT_KEYS);
    }
}

void on_touch_event(const void* message, void*) {
    const auto* event = static_cast<const InputTouchEvent*>(message);
    // Turns away types outside the enumeration before a register is touched.
    if (event->type >= InputTouchTypeMAX) {
        return;
    }
    // Spans the updates and the interrupt bit, so the bus interrupt cannot run between a new X and
    // the matching Y.
    molt::CriticalSection critical;
    bool changed = false;
    // The end of a touch leaves the last position readable; only the pressure is updated.
    if (event->type != InputTouchTypeEnd) {
        changed |= i2c_register_update(I2C_NEGOTIATOR_REG_TOUCH_X,
                                       static_cast<uint16_t>(event->x), 0xFFFF);
        changed |= i2c_register_update(I2C_NEGOTIATOR_REG_TOUCH_Y,
                                       static_cast<uint16_t>(event->y), 0xFFFF);
    }
    // Joined with |= and not ||, so this update runs even when X or Y has already changed.
    changed |= i2c_register_update(I2C_NEGOTIATOR_REG_TOUCH_PRESSURE,
                                   static_cast<uint16_t>(event->pressure), 0xFFFF);
    if (changed) {
        i2c_register_set_interrupt(I2C_NEGOTIATOR_REG_INTERRUPT, I2C_NEGOTIATOR_INT_TOUCH);
    }
}

// The headphone event begins with its status (values below 256).
void on_headphones(const void* message, void*) {
    const uint8_t status = *static_cast<const uint8_t*>(message);
    molt::CriticalSection critical;
    (void)i2c_register_update(I2C_NEGOTIATOR_REG_HEADPHONES, status, 0xFFFF);
    // Raised for each event, even when the status is the same as before, unlike keys and touch.
    i2c_register_set_interrupt(I2C_NEGOTIATOR_REG_INTERRUPT, I2C_NEGOTIATOR_INT_HEADPHONES);
}

// The channels whose services may start later (or not be part of the firmware): joined as
// soon as their records exist.
void join_channels(void* context) {
    auto* n = static_cast<I2CNegotiator*>(context);
    if (!n->input_events && molt_record_exists(RECORD_INPUT_EVENTS)) {
        n->input_events = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
        molt_pubsub_subscribe(n->input_events, on_input_event, n);
    }
    if (!n->touch_events && molt_record_exists(RECORD_INPUT_TOUCH_EVENTS)) {
        n->touch_events = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_TOUCH_EVENTS));
        molt_pubsub_subscribe(n->touch_events, on_touch_event, n);
    }
    if (!n->headphones && molt_record_exists(kRecordHeadphones)) {
        n->headphones = static_cast<MoltPubSub*>(molt_record_open(kRecordHeadphones));
        molt_pubsub_subscribe(n->headphones, on_headphones, n);
    }
    if (n->input_events && n->touch_events && n->headphones) {
        // Can be reached from the direct call at start-up, so the timer has to be allocated before
        // that call. While one channel is missing the timer keeps running.
        molt_event_loop_timer_stop(n->channel_timer);
    }
}

template <uint16_t address>
void mirror_brightness(const void* value, void*) {
    // Writes back the level the LED service holds, so the host reads the value in force. The mask
    // leaves the high byte as it was.
    molt::CriticalSection critical;
    (void)i2c_register_update(address, *static_cast<const uint8_t*>(value), 0x00FF);
}

void mirror_backlight_time(const void* value, void*) {
    // The reverse of set_backlight_time, rounding down to whole 100 ms units: 1550 ms reads as 15.
    const uint32_t ms = *static_cast<const uint32_t*>(value);
    molt::CriticalSection critical;
    (void)i2c_register_update(I2C_NEGOTIATOR_REG_BACKLIGHT_TIME, static_cast<uint16_t>(ms / 100),
                              0xFFFF);
}

// Packs both into one register, state in the low byte and error in the high byte: state 2 with
// error 1 reads as 0x0102.
void on_updater_state(UpdaterState state, UpdaterError error, void*) {
    molt::CriticalSection critical;
    (void)i2c_register_update(UPDATER_REG_STATUS,
                              static_cast<uint16_t>(state | (uint16_t{error} << 8)), 0xFFFF);
}

// Declares the register with value 0 and a target that is never freed. Registers with a mirror get
// their real value from it right afterwards.
void add_writable(uint16_t address, I2CNegotiatorMessageFunction fn) {
    auto* target = static_cast<WriteTarget*>(molt_malloc(sizeof(WriteTarget)));
    *target = WriteTarget{address, fn};
    i2c_register_add_writable(address, 0, on_register_write, target);
}

template <LedGroup group, uint16_t address>
void mirror_group(I2CNegotiator* n) {
    MoltState* state = led_get_brightness_state(n->led, group);
    uint8_t now = 0;
    molt_state_get(state, &now);
    mirror_brightness<address>(&now, nullptr);
    molt_state_subscribe(state, mirror_brightness<address>, n);
}

}  // namespace

extern "C" int32_t i2c_negotiator_srv(void*) {
    molt_thread_set_current_priority(MoltThreadPriorityHigh);
    auto* n = static_cast<I2CNegotiator*>(molt_malloc(sizeof(I2CNegotiator)));
    // Has to precede the add_writable calls, whose callbacks reach the queue through this pointer.
    g_negotiator = n;
    n->intercom = static_cast<I2CIntercom*>(molt_record_open(RECORD_I2C_INTERCOM));
    n->led = static_cast<Led*>(molt_record_open(RECORD_LED));
    n->haptic = static_cast<Haptic*>(molt_record_open(RECORD_HAPTIC));
    n->updater = static_cast<Updater*>(molt_record_open(RECORD_UPDATER));
    n->cpu_mode = static_cast<CpuMode*>(molt_record_open(RECORD_CPU_MODE));
    n->event_loop = molt_event_loop_alloc();
    n->negotiator_queue = molt_message_queue_alloc(kQueueLength, sizeof(I2CNegotiatorI2CMessage));

    i2c_register_add_readable(I2C_NEGOTIATOR_REG_CONSTANT, 1);
    i2c_register_add_interrupt(I2C_NEGOTIATOR_REG_INTERRUPT, I2C_NEGOTIATOR_REG_INTERRUPT_MASK, 0);
    add_writable(I2C_NEGOTIATOR_REG_CPU_STATE, set_cpu_state);
    // Read-only for the host and zero until the first event arrives.
    for (uint16_t address :
         {I2C_NEGOTIATOR_REG_KEYS, I2C_NEGOTIATOR_REG_TOUCH_X, I2C_NEGOTIATOR_REG_TOUCH_Y,
          I2C_NEGOTIATOR_REG_TOUCH_PRESSURE, I2C_NEGOTIATOR_REG_RESERVED,
          I2C_NEGOTIATOR_REG_HEADPHONES}) {
        i2c_register_add_readable(address, 0);
    }
    add_writable(0x0310, set_link_led<MoltBspLedTypeNet>);
    add_writable(0x0312, set_link_led<MoltBspLedTypeWiFi>);
    // Eth2 comes before Eth1 in address order, so the addresses do not follow the numbers in the
    // names.
    add_writable(0x0314, set_link_led<MoltBspLedTypeEth2>);
    add_writable(0x0316, set_link_led<MoltBspLedTypeEth1>);
    add_writable(I2C_NEGOTIATOR_REG_LINK_BRIGHTNESS, set_brightness<LedGroupLink>);
    add_writable(I2C_NEGOTIATOR_REG_POWER_BRIGHTNESS, set_brightness<LedGroupPower>);
    add_writable(I2C_NEGOTIATOR_REG_WATTMETER_BRIGHTNESS, set_brightness<LedGroupWattmeter>);
    mirror_group<LedGroupLink, I2C_NEGOTIATOR_REG_LINK_BRIGHTNESS>(n);
    mirror_group<LedGroupPower, I2C_NEGOTIATOR_REG_POWER_BRIGHTNESS>(n);
    mirror_group<LedGroupWattmeter, I2C_NEGOTIATOR_REG_WATTMETER_BRIGHTNESS>(n);
    add_writable(I2C_NEGOTIATOR_REG_BACKLIGHT_BRIGHTNESS, set_brightness<LedGroupDisplayBacklight>);
    add_writable(I2C_NEGOTIATOR_REG_BACKLIGHT_TIME, set_backlight_time);
    add_writable(I2C_NEGOTIATOR_REG_BACKLIGHT_CONTROL, set_backlight_control);
    mirror_group<LedGroupDisplayBacklight, I2C_NEGOTIATOR_REG_BACKLIGHT_BRIGHTNESS>(n);
    {
        MoltState* state = led_get_backlight_time_state(n->led);
        uint32_t now = 0;
        molt_state_get(state, &now);
        mirror_backlight_time(&now, nullptr);
        molt_state_subscribe(state, mirror_backlight_time, n);
    }
    add_writable(I2C_NEGOTIATOR_REG_HAPTIC, set_haptic);
    i2c_register_add_readable(UPDATER_REG_STATUS, 0);
    i2c_register_add_readable(UPDATER_REG_VERSION, updater_get_current_fw_version(n->updater));
    // The updater's functions are the write callbacks themselves, so they run on the interrupt
    // side, do not pass through the queue and keep their own context.
    i2c_register_add_writable(UPDATER_REG_COMMAND, 0, updater_on_i2c_command_reg_write, n->updater);
    i2c_register_add_writable(UPDATER_REG_CRC, 0, updater_on_i2c_crc_reg_write, n->updater);
    i2c_register_add_writable(UPDATER_REG_BLOCKS, 0, updater_on_i2c_blocks_reg_write, n->updater);
    // Without a read function the frame buffer is write-only: a host read returns 0x00 and counts
    // as invalid.
    i2c_register_add_region(UPDATER_REG_FRAME, UPDATER_FRAME_SIZE, nullptr,
                            updater_on_i2c_data_write, n->updater);
    // Set after the status register is declared, since on_updater_state updates it.
    updater_set_state_callback(n->updater, on_updater_state, n);

    molt_event_loop_subscribe_message_queue(n->event_loop, n->negotiator_queue,
                                            MoltEventLoopEventIn, queue_callback, n);
    n->channel_timer = molt_event_loop_timer_alloc(n->event_loop, join_channels,
                                                   MoltEventLoopTimerTypePeriodic, n);
    // A first attempt without waiting for the timer; it is started only if a channel is still
    // missing.
    join_channels(n);
    if (!(n->input_events && n->touch_events && n->headphones)) {
        molt_event_loop_timer_start(n->channel_timer, molt_ms_to_ticks(kChannelRetryMs));
    }

    // Until this call the chip does not acknowledge its address, so the host cannot see a
    // half-declared register file. New registers belong above it.
    i2c_intercom_setup_end(n->intercom);
    molt_event_loop_run(n->event_loop);
    // Reached only if the event loop ends, which would leave the host link without its handlers.
    molt_crash("Service threads MUST NOT return");
}

extern "C" bool i2c_negotiator_unhandled_key(const InputEvent* event, void*) {
    molt_check(event != nullptr);
    if (event->type == InputTypePress) {
        // Works on the register file under a critical section and needs no negotiator object, so
        // the caller's thread does not matter.
        key_press(event->key);
    }
    return false;
}

extern "C" void i2c_negotiator_attach_gui(void) {
    g_gui_attached = true;
}
