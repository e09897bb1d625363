// "UsbMuxSrv": detects the HD3SS3220 (main bus, 0x47) and reports it to the self check.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <hd3ss3220/hd3ss3220.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_MUX "usbmux"
#define USB_MUX_HD3SS3220_ADDRESS 0x47

// Values are single bits, combined and tested in UsbMux.device, so a further device needs the next
// free bit: 2, then 4.
typedef enum {
    UsbMuxDeviceHd3ss3220 = 1,
} UsbMuxDevice;

typedef enum {
    UsbMuxMessageTypeTest = 0,
} UsbMuxMessageType;

typedef struct {
    UsbMuxMessageType type;
    MoltApiLock lock;
    bool* result;
} UsbMuxMessage;

typedef struct {
    MoltEventLoop* event_loop;
    // Null when the init at service start failed; the matching bit in device then isn't set by the
    // service.
    Hd3ss3220* usb_mux_header;
    MoltMessageQueue* message_queue;
    // Mask of UsbMuxDevice bits, not a count or an index.
    uint8_t device;
} UsbMux;

int32_t usb_mux_srv(void* context);
bool usb_mux_is_device_initialized(UsbMux* mux, UsbMuxDevice* device);

#ifdef __cplusplus
}
#endif
