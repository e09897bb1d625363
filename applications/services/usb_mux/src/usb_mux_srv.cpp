// "UsbMuxSrv".
#include <usb_mux/usb_mux.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt_hal/i2c.h>

namespace {
constexpr const char* kTag = "UsbMux";
constexpr uint32_t kQueueDepth = 8;
}  // namespace

extern "C" {

bool usb_mux_is_device_initialized(UsbMux* mux, UsbMuxDevice* device) {
    molt_check(mux != nullptr);
    // The out parameter is optional and is written before the check, so a caller gets the mask
    // even when the result is false.
    if (device != nullptr) {
        *device = static_cast<UsbMuxDevice>(mux->device);
    }
    if (!(mux->device & UsbMuxDeviceHd3ss3220)) {
        molt_log_print_format(MoltLogLevelError, kTag, "UsbMux device not initialized");
        return false;
    }
    return true;
}

int32_t usb_mux_srv(void* context) {
    (void)context;
    auto* mux = static_cast<UsbMux*>(molt_malloc(sizeof(UsbMux)));
    mux->event_loop = molt_event_loop_alloc();
    mux->message_queue = molt_message_queue_alloc(kQueueDepth, sizeof(UsbMuxMessage));
    mux->usb_mux_header =
        hd3ss3220_init(&molt_hal_i2c_handle_main, USB_MUX_HD3SS3220_ADDRESS, nullptr);
    // A failed init is logged but not fatal: the service carries on, and
    // usb_mux_is_device_initialized is how others learn of it.
    if (mux->usb_mux_header != nullptr) {
        mux->device |= UsbMuxDeviceHd3ss3220;
    } else {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize HD3SS3220");
    }
    molt_event_loop_subscribe_message_queue(
        mux->event_loop, mux->message_queue, MoltEventLoopEventIn,
        [](void*, void*) { molt_crash("Invalid message type"); }, mux);
    // Published last, once detection has finished and the queue is subscribed, so whoever opens
    // the record sees the final mask. The struct is never freed here, as the record keeps handing
    // out this pointer.
    molt_record_create(RECORD_USB_MUX, mux);
    molt_event_loop_run(mux->event_loop);
    molt_crash("Service threads MUST NOT return");
}

}  // extern "C"
