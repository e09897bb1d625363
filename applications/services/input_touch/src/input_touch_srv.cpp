// "InputTouchSrv": runs the IQS7211E on the control bus and publishes finger 1 as Start, Move
// and End on "input_touch_events".
#include <input_touch/input_touch.h>

#include <iqs7211e/iqs7211e.h>
#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt_hal/i2c.h>
#include <platform/rp2350/ram_func.h>
#include <molt_hal/resources.h>

#include <new>

namespace {
constexpr const char* kTag = "InputTouch";
constexpr uint8_t kIqs7211eAddress = 0x56;
constexpr uint32_t kFlagReady = 1u << 0;
constexpr const char* kTypeNames[InputTouchTypeMAX] = {"Move", "Start", "End"};
}  // namespace

// State of the service, handed to the driver as callback context and to clients through a record.
// The driver pointer is null when the chip did not start, and `device` then stays 0.
struct InputTouch {
    MoltPubSub* event_pubsub;
    MoltThreadId thread_id;
    Iqs7211e* iqs7211e;
    uint32_t device;
    // Whether the last published event left a finger down; it decides between Start and Move and
    // lets a lift be reported once.
    bool touch;
};

namespace {

// Just wakes the service thread; the bus transfers are done there by iqs7211e_run().
PLATFORM_RAM_FUNC void input_touch_isr(void* context) {
    molt_thread_flags_set(static_cast<InputTouch*>(context)->thread_id, kFlagReady);
}

// After each data block, on the service thread.
void input_touch_event_isr(void* context) {
    auto& touch = *static_cast<InputTouch*>(context);
    const uint8_t fingers = iqs7211e_get_fingers_num(touch.iqs7211e);
    // Idle blocks end here. Finger counts of 0, 1, 1, 0, 0 publish nothing, Start, Move, End,
    // nothing.
    if (!touch.touch && fingers == 0) {
        return;
    }
    InputTouchEvent event{};
    // Read for End as well, where the values are whatever the driver holds with no finger down,
    // not the last position.
    event.x = iqs7211e_get_finger_abs_x(touch.iqs7211e, 1);
    event.y = iqs7211e_get_finger_abs_y(touch.iqs7211e, 1);
    event.pressure = iqs7211e_get_finger_touch_strength(touch.iqs7211e, 1);
    if (fingers > 0) {
        event.type = touch.touch ? InputTouchTypeMove : InputTouchTypeStart;
        touch.touch = true;
    } else {
        event.type = InputTouchTypeEnd;
        touch.touch = false;
    }
    molt_pubsub_publish(touch.event_pubsub, &event);
}

}  // namespace

extern "C" const char* input_touch_get_type_name(InputTouchType type) {
    return type < InputTouchTypeMAX ? kTypeNames[type] : "Unknown";
}

extern "C" bool input_touch_is_device_initialized(InputTouch* touch, uint32_t* device) {
    molt_check(touch);
    // Filled in before the check, so the caller gets the bits, 0 included, on failure too.
    if (device) {
        *device = touch->device;
    }
    if (!(touch->device & InputTouchDeviceIqs7211e)) {
        molt_log_print_format(MoltLogLevelError, kTag, "Input touch device not initialized");
        return false;
    }
    return true;
}

extern "C" int32_t input_touch_srv(void*) {
    // The braces zero the raw memory: no finger down and no device bit until the driver has
    // started.
    auto* touch = new (molt_malloc(sizeof(InputTouch))) InputTouch{};
    touch->thread_id = molt_thread_get_current_id();
    touch->event_pubsub = molt_pubsub_alloc();
    touch->iqs7211e = iqs7211e_init(&molt_hal_i2c_handle_control, &gpio_touchpad_rdy,
                                    kIqs7211eAddress);
    // Both records are created before the result is checked, so clients can open them without the
    // chip and other publishers can still use the event record.
    molt_record_create(RECORD_INPUT_TOUCH_EVENTS, touch->event_pubsub);
    molt_record_create(RECORD_INPUT_TOUCH, touch);
    if (touch->iqs7211e == nullptr) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Not initialized IQS7211E, input touch service cannot run");
        // Parks the thread instead of returning, as the records still point to its data.
        for (;;) {
            molt_delay_tick(MoltWaitForever);
        }
    }
    touch->device |= InputTouchDeviceIqs7211e;
    // Comes after thread_id and event_pubsub are set, since the callbacks use both.
    iqs7211e_set_input_callback(touch->iqs7211e, input_touch_isr, input_touch_event_isr, touch);
    for (;;) {
        const uint32_t flags = molt_thread_flags_wait(kFlagReady, MoltFlagWaitAny, MoltWaitForever);
        // Errors come back in the same word as the flags, so they are ruled out before going on.
        molt_check(!(flags & MoltFlagError));
        // Several edges can merge into one flag, so the driver is asked again after each run until
        // no window is left to serve.
        while (iqs7211e_get_ready(touch->iqs7211e)) {
            iqs7211e_run(touch->iqs7211e);
        }
    }
}
