// "HeadphonesSrv": watches the 3.5 mm socket and publishes every change of the headphone status
// on the publish/subscribe record "headphones" (a HeadphonesEvent).
//
// An insertion is debounced: the first update runs on the eleventh 100 ms tick, and from then on
// the key line is measured every 100 ms; a removal publishes None once if anything had been
// published. When the interrupt reported both an insertion and a removal before the service
// looked, the detect pin's level decides which one stands.
#pragma once

#include <stdint.h>

#include <headphones/headphones.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_HEADPHONES "headphones"

typedef enum {
    HeadphonesEventTypeIsrConnected = 1,
    HeadphonesEventTypeIsrDisconnected = 2,
    HeadphonesEventTypeIsrTimer = 4,
} HeadphonesEventType;

typedef struct {
    HeadphonesStatus hp_status;
} HeadphonesEvent;

int32_t headphones_srv(void* context);

#ifdef __cplusplus
}
#endif
