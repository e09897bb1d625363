// "PdSrv": owns the FUSB302 (main bus, 0x22), brings it up in its reset state and resets it on
// request. Its interrupt arrives through the main expander; no power-delivery negotiation runs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <fusb302/fusb302.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_PD "pd"
#define PD_FUSB302_ADDRESS 0x22

typedef enum {
    PdModeOff = 0,
    PdModeDrp = 1,
    PdModeSnk = 2,
    PdModeSrc = 3,
    PdModeCount = 4,
} PdMode;

typedef enum {
    PdDeviceFusb302 = 1,
} PdDevice;

typedef enum {
    PdMessageTypeSetMode = 0,
    PdMessageTypeGetMode = 1,
    PdMessageTypeResetConfig = 2,
} PdMessageType;

typedef struct {
    PdMessageType type;
    MoltApiLock lock;
    bool* result;
    union {
        PdMode set_mode;
        PdMode* get_mode;
    };
} PdMessage;

typedef struct {
    MoltEventLoop* event_loop;
    MoltPubSub* event_pubsub;
    Fusb302* fusb302_header;
    PdMode mode;
    MoltMessageQueue* message_queue;
    uint8_t device;
} Pd;

int32_t pd_srv(void* context);
/* False (and "PD device not initialized") without the controller; otherwise true once the reset
 * ran, whatever its outcome. */
bool pd_reset_config(Pd* pd);
bool pd_is_device_initialized(Pd* pd, PdDevice* device);
/* The controller's interrupt, from the main expander's worker. */
void pd_event_isr(void* context);

#ifdef __cplusplus
}
#endif
