// The haptic service ("HapticSrv", record "haptic"): the DRV2605L on the control bus, its
// calibration kept in the settings store ("HapticCalibrationData"), effects of the chip's library,
// and the power-down of the chip after each effect. Log lines use the tag "Haptic".
#pragma once

#include <drv2605l/drv2605l.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_HAPTIC "haptic"

typedef enum : uint8_t {
    HapticDeviceNone = 0,
    HapticDeviceDrv2605l = 1,
} HapticDevice;

typedef struct Haptic Haptic;

int32_t haptic_srv(void* context);

/* Effect 1-123 (above is a failed check); a time of 0 or 1 ms powers the chip for 3000 ms after
 * the effect starts. False without a chip. Returns once queued. */
bool haptic_play_effect(Haptic* haptic, Drv2605lEffect effect_index, uint32_t time_ms);
/* Starts or stops the chip's present sequence; the chip stays powered 3000 ms. */
bool haptic_start(Haptic* haptic);
bool haptic_stop(Haptic* haptic);
/* Runs a fresh calibration and stores it; waits for the outcome. */
bool haptic_force_auto_calibrate(Haptic* haptic);
/* Fills the devices found (when asked) and tells whether the chip answered. */
bool haptic_is_device_initialized(Haptic* haptic, HapticDevice* device);

#ifdef __cplusplus
}
#endif
