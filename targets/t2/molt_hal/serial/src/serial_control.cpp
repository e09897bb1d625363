/*
 * Arbitrates ownership of the serial ports and lends a free port to the log. Each request function
 * puts a message on its own stack, queues a pointer to it and blocks until the service thread has
 * handled it; replies come back in the same message. After start-up that one thread does all the
 * changes to port ownership and log state, so they need no mutex. Acquiring the port that carries
 * the log stops the log, and releasing the configured port starts it again. Acquire, release and
 * the busy query need molt_hal_serial_control_init to have run.
 */
#include <molt_hal/serial_control.h>

#include <array>

#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/thread.h>

namespace {

constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kThreadStackSize = 896;
constexpr uint32_t kMinLogBaud = 600;
constexpr uint32_t kMaxLogBaud = 7800000;

enum MoltHalSerialControlMessageType : uint8_t {
    MoltHalSerialControlMessageTypeAcquire = 1,
    MoltHalSerialControlMessageTypeRelease = 2,
    MoltHalSerialControlMessageTypeIsBusy = 3,
    MoltHalSerialControlMessageTypeLogging = 4,
};

struct LoggingConfig {
    MoltHalSerialId id;
    uint32_t baud_rate;
};

// The type decides which member of input is valid: id for Acquire and IsBusy, handle for Release,
// logging for Logging. Only Acquire and IsBusy write an output.
struct MoltHalSerialControlMessage {
    MoltHalSerialControlMessageType type;
    MoltApiLock api_lock;
    union {
        MoltHalSerialId id;
        MoltHalSerialHandle* handle;
        LoggingConfig logging;
    } input;
    union {
        MoltHalSerialHandle* handle;
        bool busy;
    } output;
};

struct MoltHalSerialControl {
    std::array<MoltHalSerialHandle, MoltHalSerialIdMax> handles;
    MoltMessageQueue* queue;
    MoltThread* thread;
    // MoltHalSerialIdMax means that no port is chosen for the log. A chosen port may be in use by
    // someone else, and then the setting waits for its release.
    MoltHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    MoltLogHandler log_handler;
    // Non-null exactly while log_handler is registered; the port it points to then has in_use
    // false.
    MoltHalSerialHandle* log_serial;
};

MoltHalSerialControl* serial_control;

// Runs in the writer's context, with the log's lock held (or from an interrupt when no thread
// writes): one chunk of log text to the port.
void log_to_serial(const uint8_t* data, size_t size, void* context) {
    auto* handle = static_cast<MoltHalSerialHandle*>(context);
    if (size > 0) {
        molt_hal_serial_tx(handle, data, size, 0);
    }
}

// Does nothing when no log is running, so callers need not test first. The handler goes before the
// port is closed, otherwise log text could still be sent to a deinitialised port.
void log_stop(MoltHalSerialControl& control) {
    if (control.log_serial) {
        molt_log_remove_handler(control.log_handler);
        molt_hal_serial_deinit(control.log_serial);
        control.log_serial = nullptr;
    }
}

// Callers arrive here with no log running and the port free. The handler is added last because
// text may arrive as soon as it is registered, and by then the port must be open.
void log_start(MoltHalSerialControl& control, MoltHalSerialHandle* handle) {
    molt_hal_serial_init(handle, control.log_config_serial_baud_rate);
    control.log_handler = {&log_to_serial, handle};
    control.log_serial = handle;
    molt_log_add_handler(control.log_handler);
}

// A taken port gives a null handle at once instead of waiting for its release. The new owner gets
// the port without any initialisation done here.
void handle_acquire(MoltHalSerialControl& control, MoltHalSerialControlMessage& message) {
    MoltHalSerialHandle& handle = control.handles[message.input.id];
    if (handle.in_use) {
        message.output.handle = nullptr;
        return;
    }
    // Only the running log is stopped; the configured id and baud rate stay, so handle_release can
    // bring the log back.
    if (control.log_serial == &handle) {
        log_stop(control);
    }
    handle.in_use = true;
    message.output.handle = &handle;
}

void handle_release(MoltHalSerialControl& control, MoltHalSerialControlMessage& message) {
    MoltHalSerialHandle* handle = message.input.handle;
    // Releasing the same handle twice fails here, since the first release cleared in_use.
    molt_check(handle->in_use);
    molt_hal_serial_deinit(handle);
    handle->in_use = false;
    // With logging off the configured id is MoltHalSerialIdMax, which no handle has, so the port
    // just stays closed.
    if (control.log_config_serial_id == handle->id) {
        log_start(control, handle);
    }
}

// A port that carries only the log counts as not busy, because log_start leaves in_use alone.
void handle_is_busy(MoltHalSerialControl& control, MoltHalSerialControlMessage& message) {
    message.output.busy = control.handles[message.input.id].in_use;
}

// The configuration is stored even if the port is taken: the old log stops now and the new one
// starts when the owner releases the port. Choosing the current log port again also goes through a
// stop and start, which applies the new baud rate.
void handle_logging(MoltHalSerialControl& control, MoltHalSerialControlMessage& message) {
    control.log_config_serial_id = message.input.logging.id;
    control.log_config_serial_baud_rate = message.input.logging.baud_rate;
    const MoltHalSerialId id = control.log_config_serial_id;
    // The range test must come first, as MoltHalSerialIdMax is a legal value here but lies past
    // the end of handles.
    if (id < MoltHalSerialIdMax && !control.handles[id].in_use) {
        log_stop(control);
        log_start(control, &control.handles[id]);
    } else {
        log_stop(control);
    }
}

int32_t serial_control_thread(void* context) {
    auto& control = *static_cast<MoltHalSerialControl*>(context);
    for (;;) {
        // The queue carries pointers to the callers' messages; each caller waits on its API
        // lock, so the message outlives its handling.
        MoltHalSerialControlMessage* message = nullptr;
        molt_check(molt_message_queue_get(control.queue, &message, MoltWaitForever) ==
                   MoltStatusOk);
        switch (message->type) {
        case MoltHalSerialControlMessageTypeAcquire:
            handle_acquire(control, *message);
            break;
        case MoltHalSerialControlMessageTypeRelease:
            handle_release(control, *message);
            break;
        case MoltHalSerialControlMessageTypeIsBusy:
            handle_is_busy(control, *message);
            break;
        case MoltHalSerialControlMessageTypeLogging:
            handle_logging(control, *message);
            break;
        default:
            molt_crash("Serial control: unknown message");
        }
        // This must be the last use of the message: once unlocked, the caller may return and its
        // stack frame is gone.
        molt_api_lock_unlock(message->api_lock);
    }
}

// The lock is created locked, so the wait holds even if the thread has not yet taken the message.
// A full queue makes the put block rather than fail. Calling this from the service thread would
// deadlock, as it would wait for itself.
void request(MoltHalSerialControlMessage& message) {
    message.api_lock = molt_api_lock_alloc_locked();
    MoltHalSerialControlMessage* pointer = &message;
    molt_check(molt_message_queue_put(serial_control->queue, &pointer, MoltWaitForever) ==
               MoltStatusOk);
    molt_api_lock_wait_unlock_and_free(message.api_lock);
}

MoltHalSerialId checked_id(MoltHalSerialId id) {
    molt_check(id < MoltHalSerialIdMax);
    return id;
}

}  // namespace

extern "C" void molt_hal_serial_control_init(void) {
    molt_check(serial_control == nullptr);
    auto* control = static_cast<MoltHalSerialControl*>(molt_calloc(1, sizeof(MoltHalSerialControl)));
    for (uint8_t id = 0; id < MoltHalSerialIdMax; id++) {
        control->handles[id] = {static_cast<MoltHalSerialId>(id), false};
    }
    control->queue = molt_message_queue_alloc(kQueueLength, sizeof(MoltHalSerialControlMessage*));
    // The zeroed memory would otherwise select port 0 for the log.
    control->log_config_serial_id = MoltHalSerialIdMax;
    control->log_serial = nullptr;
    serial_control = control;
    control->thread = molt_thread_alloc_service("SerialControlDriver", kThreadStackSize,
                                                &serial_control_thread, control);
    molt_thread_set_priority(control->thread, MoltThreadPriorityHighest);
    molt_thread_start(control->thread);
}

extern "C" MoltHalSerialHandle* molt_hal_serial_control_acquire(MoltHalSerialId serial_id) {
    molt_check(serial_control);
    MoltHalSerialControlMessage message{};
    message.type = MoltHalSerialControlMessageTypeAcquire;
    message.input.id = checked_id(serial_id);
    request(message);
    return message.output.handle;
}

extern "C" void molt_hal_serial_control_release(MoltHalSerialHandle* handle) {
    molt_check(serial_control);
    molt_check(handle);
    // The id is range-checked before it is used as an index; the address comparison then rejects a
    // copy of a handle.
    molt_check(handle->id < MoltHalSerialIdMax && handle == &serial_control->handles[handle->id]);
    MoltHalSerialControlMessage message{};
    message.type = MoltHalSerialControlMessageTypeRelease;
    message.input.handle = handle;
    request(message);
}

extern "C" bool molt_hal_serial_control_is_busy(MoltHalSerialId serial_id) {
    molt_check(serial_control);
    MoltHalSerialControlMessage message{};
    message.type = MoltHalSerialControlMessageTypeIsBusy;
    message.input.id = checked_id(serial_id);
    request(message);
    return message.output.busy;
}

// MoltHalSerialIdMax turns the log off, though the baud rate must be in range even then. Before
// initialisation a valid call returns without storing anything.
extern "C" void molt_hal_serial_control_set_logging_config(MoltHalSerialId serial_id,
                                                           uint32_t baud_rate) {
    molt_check(serial_id <= MoltHalSerialIdMax);
    molt_check(baud_rate >= kMinLogBaud && baud_rate <= kMaxLogBaud);
    if (!serial_control) {
        return;
    }
    if (serial_id < MoltHalSerialIdMax) {
        molt_check(molt_hal_serial_is_baud_rate_supported(&serial_control->handles[serial_id],
                                                          baud_rate));
    }
    MoltHalSerialControlMessage message{};
    message.type = MoltHalSerialControlMessageTypeLogging;
    message.input.logging = {serial_id, baud_rate};
    request(message);
}
