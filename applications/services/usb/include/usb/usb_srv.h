// The USB service ("UsbSrv"): runs the device stack; every stack callback runs in its thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Thread body: brings the stack up on root port 0 as a device and handles its events for ever. */
int32_t usb_srv(void* context);

#ifdef __cplusplus
}
#endif
