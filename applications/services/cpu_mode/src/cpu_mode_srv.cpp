// The CPU mode service.
#include <cpu_mode/cpu_mode.h>

#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>

#include <cstring>

namespace {

// Keeps the last reported processor state on one service thread and arms a one-shot timer when
// that state is powered off. The public set and get calls pack a request into a message, queue it
// and sleep on a lock until queue_callback has answered, so the stored state is touched only from
// the event loop. The timer callback runs on the same loop and asks the desktop hooks what to
// stop. The hooks are the exception to the queue: the caller's thread writes them directly in a
// critical section. The record is created after the queue and the timer, so whoever opens it can
// call at once.
constexpr const char* kTag = "CpuMode";
constexpr uint32_t kQueueLength = 8;

enum CpuModeMessageType : uint8_t {
    CpuModeMessageTypeSetCpuState = 0,
    CpuModeMessageTypeGetCpuState = 1,
};

struct CpuModeMessage {
    CpuModeMessageType type;
    MoltApiLock lock;
    // Points into the caller's stack frame, which stays valid because the caller sleeps until the
    // lock is released.
    bool* result;
    // The type decides which member is valid: a set carries the value itself, a get carries the
    // address to write to.
    union {
        uint8_t cpu_state;
        CpuState* cpu_state_out;
    };
};

struct CpuModeStatus {
    CpuState cpu_state;
};

}  // namespace

struct CpuMode {
    MoltEventLoop* event_loop;
    MoltMessageQueue* message_queue;
    CpuModeStatus status;
    MoltEventLoopTimer* shutdown_timer;
    CpuModeDesktop desktop;
};

namespace {

// Must not run on the service's own thread: it would wait for an answer that only that thread can
// give.
bool call(CpuMode* instance, CpuModeMessage& message) {
    molt_check(instance != nullptr);
    bool result = false;
    message.result = &result;
    message.lock = molt_api_lock_alloc_locked();
    molt_check(molt_message_queue_put(instance->message_queue, &message, MoltWaitForever) ==
               MoltStatusOk);
    molt_api_lock_wait_unlock_and_free(message.lock);
    return result;
}

void queue_callback(void* object, void* context) {
    auto* instance = static_cast<CpuMode*>(context);
    CpuModeMessage message;
    molt_check(molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0) ==
               MoltStatusOk);
    bool result = false;
    switch (message.type) {
        case CpuModeMessageTypeSetCpuState:
            // The value is unsigned, so one upper bound is enough: 9 passes, 10 is refused, and
            // the caller gets false with the old state kept.
            if (message.cpu_state >= CpuStateNumStates) {
                MOLT_LOG_E(kTag, "Invalid CPU state from I2C: %u", message.cpu_state);
                break;
            }
            instance->status.cpu_state = static_cast<CpuState>(message.cpu_state);
            MOLT_LOG_D(kTag, "CPU State: %d", message.cpu_state);
            // Other states leave a pending timer running; the timer callback looks at the state
            // again instead.
            if (message.cpu_state == CpuStatePoweredOff) {
                molt_event_loop_timer_start(instance->shutdown_timer,
                                            molt_ms_to_ticks(CPU_MODE_SHUTDOWN_DELAY_MS));
            }
            result = true;
            break;
        case CpuModeMessageTypeGetCpuState:
            *message.cpu_state_out = instance->status.cpu_state;
            result = true;
            break;
        default:
            molt_crash("Invalid message type");
    }
    // The result has to be written before the unlock, since the caller's frame may be gone right
    // after it.
    if (message.result) {
        *message.result = result;
    }
    if (message.lock) {
        molt_api_lock_unlock(message.lock);
    }
}

void shutdown_timer_callback(void* context) {
    auto* instance = static_cast<CpuMode*>(context);
    // A later report may have replaced the state while the timer ran: after 9 and then 1 within
    // 300 ms the timer still fires, but ends here.
    if (instance->status.cpu_state != CpuStatePoweredOff ||
        !instance->desktop.get_running_app_id) {
        return;
    }
    const char* app = instance->desktop.get_running_app_id(instance->desktop.context);
    if (app && (std::strcmp(app, "cpu_app_start") == 0 || std::strcmp(app, "cpu_app_maskrom") == 0)) {
        MOLT_LOG_D(kTag, "Cpu_app stopping due to CPU State: %d", instance->status.cpu_state);
        instance->desktop.stop_app(instance->desktop.context, app);
    }
}

}  // namespace

extern "C" int32_t cpu_mode_srv(void*) {
    auto* instance = static_cast<CpuMode*>(molt_malloc(sizeof(CpuMode)));
    instance->status.cpu_state = CpuStateUnknown;
    instance->event_loop = molt_event_loop_alloc();
    instance->message_queue = molt_message_queue_alloc(kQueueLength, sizeof(CpuModeMessage));
    instance->shutdown_timer = molt_event_loop_timer_alloc(
        instance->event_loop, shutdown_timer_callback, MoltEventLoopTimerTypeOnce, instance);
    molt_event_loop_subscribe_message_queue(instance->event_loop, instance->message_queue,
                                            MoltEventLoopEventIn, queue_callback, instance);
    molt_record_create(RECORD_CPU_MODE, instance);
    molt_event_loop_run(instance->event_loop);
    molt_crash("Service threads MUST NOT return");
}

extern "C" bool cpu_mode_set_cpu_state(CpuMode* instance, uint8_t cpu_state) {
    CpuModeMessage message{};
    message.type = CpuModeMessageTypeSetCpuState;
    message.cpu_state = cpu_state;
    return call(instance, message);
}

extern "C" bool cpu_mode_get_cpu_state(CpuMode* instance, CpuState* cpu_state) {
    // Checked on the caller's thread, so a null pointer stops the offender and not the service.
    molt_check(cpu_state != nullptr);
    CpuModeMessage message{};
    message.type = CpuModeMessageTypeGetCpuState;
    message.cpu_state_out = cpu_state;
    return call(instance, message);
}

extern "C" void cpu_mode_set_desktop(CpuMode* instance, const CpuModeDesktop* desktop) {
    molt_check(instance != nullptr);
    // The three fields are replaced as one step. A null argument stores empty hooks, and the timer
    // callback returns early on those.
    molt::CriticalSection critical;
    instance->desktop = desktop ? *desktop : CpuModeDesktop{};
}
