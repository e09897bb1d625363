// The haptic service.
#include <haptic/haptic.h>

#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>
#include <molt_hal/i2c.h>
#include <molt_hal/nvm.h>
#include <molt_hal/resources.h>

namespace {

// Serves haptic requests from one event loop, so orders reach the chip one at a time. The public
// calls test the presence bit and queue a HapticMessage; message_queue_callback takes it off,
// powers the chip and passes the order to the driver. A one-shot timer cuts the power again after
// play, start and stop. These three return once queued, while a forced calibration waits on a lock
// carried in its message. Start-up settles the calibration before the record exists, so it cannot
// overlap with a client's request.
constexpr const char* kTag = "Haptic";
constexpr uint32_t kQueueLength = 8;
constexpr uint8_t kAddress = 0x5A;
constexpr uint32_t kDefaultPowerMs = 3000;

enum HapticMessageType : uint8_t {
    HapticMessageTypePlayEffect = 0,
    HapticMessageTypeStart = 1,
    HapticMessageTypeStop = 2,
    HapticMessageTypeCalibrate = 3,
};

// One queued request. Only a calibration sets lock and result; the others leave both null, and the
// callback then hands nothing back. Only a play request fills the union.
struct HapticMessage {
    HapticMessageType type;
    MoltApiLock lock;
    bool* result;
    union {
        struct {
            Drv2605lEffect effect_index;
            uint32_t time_ms;
        } play_effect;
    } as;
};

}  // namespace

struct Haptic {
    MoltEventLoop* event_loop;
    Drv2605l* haptic_header;
    MoltMessageQueue* message_queue;
    MoltEventLoopTimer* timer;
    uint8_t device; /* HapticDevice bits */
};

namespace {

// Waits without limit while the queue is full, so a burst slows the caller and loses nothing.
// Called on the service's own loop, it could wait for itself.
void post(Haptic* haptic, const HapticMessage& message) {
    const MoltStatus status =
        molt_message_queue_put(haptic->message_queue, &message, MoltWaitForever);
    molt_check(status == MoltStatusOk);
}

// Play, start, stop and calibrate all ask here before they post. The callback does not test the
// driver handle again, so this keeps a null one from reaching the driver.
bool has_chip(Haptic* haptic) {
    if (!(haptic->device & HapticDeviceDrv2605l)) {
        molt_log_print_format(MoltLogLevelError, kTag, "Haptic device not initialized");
        return false;
    }
    return true;
}

// The chip must already be enabled; both callers see to that and to the power-down afterwards. The
// store is written last, so a failed measurement or read-back leaves the previous record in place.
bool calibrate_and_save(Haptic* haptic) {
    Drv2605l* chip = haptic->haptic_header;
    if (!drv2605l_auto_calibration(chip)) {
        molt_log_print_format(MoltLogLevelError, kTag, "Haptic auto-calibration failed");
        return false;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Haptic auto-calibration successful");
    Drv2605lCalibrationData data{};
    if (!drv2605l_get_calibration_data(chip, &data)) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Failed to get haptic calibration data after auto-calibration");
        return false;
    }
    if (molt_hal_nvm_set_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, &data,
                                drv2605l_size_calibration_data()) != MoltHalNvmStorageOK) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to save haptic calibration data to NVM");
        return false;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Saved haptic calibration data to NVM");
    return true;
}

// Start-up: the stored calibration, or a fresh one. A record of any other size than the chip's
// five registers (an older or damaged record) cannot be read back and is measured afresh.
void load_calibration(Haptic* haptic) {
    const size_t size = drv2605l_size_calibration_data();
    auto* data = static_cast<Drv2605lCalibrationData*>(molt_malloc(size));
    drv2605l_enable(haptic->haptic_header);
    const MoltHalNvmStorage read =
        molt_hal_nvm_get_struct(MOLT_HAL_NVM_KEY_HAPTIC_CALIBRATION_DATA, data, size);
    bool calibrate = false;
    if (read != MoltHalNvmStorageOK) {
        molt_log_print_format(MoltLogLevelWarn, kTag, "No haptic calibration data in NVM");
        calibrate = true;
    } else if (!drv2605l_set_calibration_data(haptic->haptic_header, data)) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Failed to set haptic calibration data from NVM, running "
                              "auto-calibration");
        calibrate = true;
    } else {
        molt_log_print_format(MoltLogLevelInfo, kTag, "Loaded haptic calibration data from NVM");
    }
    // A failure is only logged: the presence bit stays set, so effects are accepted and a
    // calibration can be forced later.
    if (calibrate && !calibrate_and_save(haptic)) {
        molt_log_print_format(MoltLogLevelWarn, kTag, "Haptic calibration at startup failed");
    }
    drv2605l_disable(haptic->haptic_header);
    molt_free(data);
}

void message_queue_callback(void* object, void* context) {
    auto* haptic = static_cast<Haptic*>(context);
    HapticMessage message;
    const MoltStatus status =
        molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0);
    molt_check(status == MoltStatusOk);
    Drv2605l* chip = haptic->haptic_header;
    bool result = true;
    switch (message.type) {
        case HapticMessageTypePlayEffect:
            drv2605l_enable(chip);
            // Starting the timer while it runs moves the power-down. With 100 ms asked at 0 and 50
            // ms asked at 70, the chip goes off at 120, not at 100.
            molt_event_loop_timer_start(haptic->timer,
                                        molt_ms_to_ticks(message.as.play_effect.time_ms));
            drv2605l_trigger_set_effect_and_play(chip, message.as.play_effect.effect_index);
            break;
        case HapticMessageTypeStart:
        case HapticMessageTypeStop:
            drv2605l_enable(chip);
            molt_event_loop_timer_start(haptic->timer, molt_ms_to_ticks(kDefaultPowerMs));
            drv2605l_trigger_go(chip, message.type == HapticMessageTypeStart);
            break;
        case HapticMessageTypeCalibrate:
            // A timer left from an earlier effect would otherwise still fire after the calibration
            // has powered the chip down.
            if (molt_event_loop_timer_is_running(haptic->timer)) {
                molt_event_loop_timer_stop(haptic->timer);
            }
            drv2605l_trigger_go(chip, false);
            drv2605l_disable(chip);
            drv2605l_enable(chip);
            result = calibrate_and_save(haptic);
            drv2605l_disable(chip);
            break;
        default:
            molt_crash("Invalid message type");
    }
    // The result must be written before the unlock: it lies on the stack of the waiting caller,
    // which returns once released and also frees the lock.
    if (message.result) {
        *message.result = result;
    }
    if (message.lock) {
        molt_api_lock_unlock(message.lock);
    }
}

void timer_callback(void* context) {
    auto* haptic = static_cast<Haptic*>(context);
    drv2605l_disable(haptic->haptic_header);
}

}  // namespace

extern "C" int32_t haptic_srv(void*) {
    auto* haptic = static_cast<Haptic*>(molt_malloc(sizeof(Haptic)));
    haptic->event_loop = molt_event_loop_alloc();
    haptic->message_queue = molt_message_queue_alloc(kQueueLength, sizeof(HapticMessage));
    haptic->haptic_header =
        drv2605l_init(&molt_hal_i2c_handle_control, &gpio_haptic_en, &gpio_haptic_pwm, kAddress);
    // Without the chip the service still creates its record, so clients get false from each
    // request instead of finding no service.
    if (haptic->haptic_header == nullptr) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize DRV2605L");
    } else {
        haptic->device |= HapticDeviceDrv2605l;
        load_calibration(haptic);
    }
    molt_event_loop_subscribe_message_queue(haptic->event_loop, haptic->message_queue,
                                            MoltEventLoopEventIn, message_queue_callback, haptic);
    haptic->timer = molt_event_loop_timer_alloc(haptic->event_loop, timer_callback,
                                                MoltEventLoopTimerTypeOnce, haptic);
    // Comes after all set-up because clients can post from here on, and the callback needs the
    // timer and a settled calibration.
    molt_record_create(RECORD_HAPTIC, haptic);
    molt_event_loop_run(haptic->event_loop);
    return 0;
}

extern "C" bool haptic_play_effect(Haptic* haptic, Drv2605lEffect effect_index, uint32_t time_ms) {
    molt_check(haptic != nullptr);
    // The bound itself is refused. The check precedes the presence test, so a bad index is fatal
    // without a chip too.
    molt_check(effect_index < Drv2605lEffectCountMax);
    if (!has_chip(haptic)) {
        return false;
    }
    HapticMessage message{};
    message.type = HapticMessageTypePlayEffect;
    message.as.play_effect.effect_index = effect_index;
    // Two milliseconds is the shortest time taken as given; 0 and 1 both become 3000.
    message.as.play_effect.time_ms = time_ms <= 1 ? kDefaultPowerMs : time_ms;
    post(haptic, message);
    return true;
}

extern "C" bool haptic_start(Haptic* haptic) {
    molt_check(haptic != nullptr);
    if (!has_chip(haptic)) {
        return false;
    }
    HapticMessage message{};
    message.type = HapticMessageTypeStart;
    post(haptic, message);
    return true;
}

extern "C" bool haptic_stop(Haptic* haptic) {
    molt_check(haptic != nullptr);
    if (!has_chip(haptic)) {
        return false;
    }
    HapticMessage message{};
    message.type = HapticMessageTypeStop;
    post(haptic, message);
    return true;
}

extern "C" bool haptic_force_auto_calibrate(Haptic* haptic) {
    molt_check(haptic != nullptr);
    if (!has_chip(haptic)) {
        return false;
    }
    bool result = false;
    HapticMessage message{};
    message.type = HapticMessageTypeCalibrate;
    // Created locked, so the wait below ends only when the loop unlocks it. Called on the loop
    // itself, this would never return.
    message.lock = molt_api_lock_alloc_locked();
    message.result = &result;
    post(haptic, message);
    molt_api_lock_wait_unlock_and_free(message.lock);
    return result;
}

extern "C" bool haptic_is_device_initialized(Haptic* haptic, HapticDevice* device) {
    molt_check(haptic != nullptr);
    // Filled before the presence test, so a caller without the chip gets HapticDeviceNone together
    // with false.
    if (device) {
        *device = static_cast<HapticDevice>(haptic->device);
    }
    return has_chip(haptic);
}
