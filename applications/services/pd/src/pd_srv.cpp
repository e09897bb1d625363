// "PdSrv".
#include <pd/pd.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt_bsp/expander.h>
#include <molt_hal/i2c.h>

namespace {

// Runs the service thread that owns the controller and turns calls from other threads into queued
// messages. A caller queues a message with a locked lock and sleeps; the event loop hands it to
// the callback, which acts, stores the answer and releases the lock. The presence bit is settled
// at start-up, before the record is published, and callers read it directly without queueing.
constexpr const char* kTag = "Pd";
constexpr uint32_t kQueueDepth = 8;
constexpr uint32_t kEventInterrupt = 1;

// Takes one message per call. The zero timeout relies on the loop calling only when a message is
// waiting; an empty queue is a failed check.
void message_queue_callback(void* object, void* context) {
    auto* pd = static_cast<Pd*>(context);
    PdMessage m{};
    molt_check(molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &m, 0) ==
               MoltStatusOk);
    bool result = false;
    switch (m.type) {
    case PdMessageTypeResetConfig:
        result = fusb302_sw_reset(pd->fusb302_header) == 1;
        break;
    case PdMessageTypeSetMode:
        // Only stores the mode: the controller is not touched and the result stays false.
        pd->mode = m.set_mode;
        break;
    case PdMessageTypeGetMode:
        molt_check(m.get_mode != nullptr);
        *m.get_mode = pd->mode;
        break;
    default:
        molt_crash("Invalid message type");
    }
    // The answer must be stored before the unlock, because it may point into the stack frame of a
    // caller that returns as soon as it wakes.
    if (m.result != nullptr) {
        *m.result = result;
    }
    if (m.lock != nullptr) {
        molt_api_lock_unlock(m.lock);
    }
}

}  // namespace

extern "C" {

void pd_event_isr(void* context) {
    molt_event_loop_set_custom_event(static_cast<Pd*>(context)->event_loop, kEventInterrupt);
}

bool pd_reset_config(Pd* pd) {
    molt_check(pd != nullptr);
    if (!(pd->device & PdDeviceFusb302)) {
        molt_log_print_format(MoltLogLevelError, kTag, "PD device not initialized");
        return false;
    }
    bool result = false;
    PdMessage m{};
    m.type = PdMessageTypeResetConfig;
    m.lock = molt_api_lock_alloc_locked();
    m.result = &result;
    molt_check(molt_message_queue_put(pd->message_queue, &m, MoltWaitForever) == MoltStatusOk);
    // Waits without limit, so the service thread must not call this: it alone empties the queue
    // and would never release itself.
    molt_api_lock_wait_unlock_and_free(m.lock);
    return true;
}

bool pd_is_device_initialized(Pd* pd, PdDevice* device) {
    molt_check(pd != nullptr);
    if (device != nullptr) {
        *device = static_cast<PdDevice>(pd->device);
    }
    if (!(pd->device & PdDeviceFusb302)) {
        molt_log_print_format(MoltLogLevelError, kTag, "PD device not initialized");
        return false;
    }
    return true;
}

int32_t pd_srv(void* context) {
    (void)context;
    auto* pd = static_cast<Pd*>(molt_malloc(sizeof(Pd)));
    pd->event_loop = molt_event_loop_alloc();
    pd->message_queue = molt_message_queue_alloc(kQueueDepth, sizeof(PdMessage));
    pd->mode = PdModeOff;
    pd->fusb302_header = fusb302_init(&molt_hal_i2c_handle_main, PD_FUSB302_ADDRESS, nullptr);
    // A missing controller is not fatal. The service still publishes its record, and callers get
    // false.
    if (pd->fusb302_header != nullptr) {
        pd->device |= PdDeviceFusb302;
        molt_bsp_expander_main_attach_fusb302_callback(pd_event_isr, pd);
    } else {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize FUSB302");
    }
    molt_event_loop_subscribe_message_queue(pd->event_loop, pd->message_queue,
                                            MoltEventLoopEventIn, message_queue_callback, pd);
    molt_event_loop_set_custom_event_callback(
        pd->event_loop, [](uint32_t, void*) {}, pd);
    pd->event_pubsub = molt_pubsub_alloc();
    // Published after the queue and its callback are in place, so whoever opens the record finds a
    // complete service.
    molt_record_create(RECORD_PD, pd);
    molt_event_loop_run(pd->event_loop);
    molt_crash("Service threads MUST NOT return");
}

}  // extern "C"
