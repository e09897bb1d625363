// The USB service thread: brings the device stack up and runs its events; every stack callback
// (molt_hal/usb_cdc.h) runs here.
#include <usb/usb_srv.h>

#include <molt/core/check.h>
#include <tusb.h>

extern "C" int32_t usb_srv(void* context) {
    (void)context;
    const tusb_rhport_init_t init = {TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
    molt_check(tud_rhport_init(0, &init));
    for (;;) {
        tud_task_ext(UINT32_MAX, false);
    }
}
