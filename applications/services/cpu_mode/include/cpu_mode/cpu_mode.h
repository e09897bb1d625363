// "CpuModeSrv" (record "cpu_mode"): the application processor's own life-cycle state as it
// reports it in the host-link register 0x0040. 300 ms after the last "powered off" report, the
// application serving the processor's start-up ("cpu_app_start" or "cpu_app_maskrom") is stopped
// if it still runs.
//
// The applications belong to the desktop, which is reached through the hooks it installs with
// cpu_mode_set_desktop once this service's record exists (none installed: nothing is stopped).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CPU_MODE "cpu_mode"

typedef enum : uint8_t {
    CpuStateUnknown = 0,
    CpuStateBootloader = 1,
    CpuStateKernelInit = 2,
    CpuStateOnline = 3,
    CpuStateSuspendReq = 4,
    CpuStateSuspend = 5,
    CpuStateRebootReq = 6,
    CpuStatePoweroffReq = 7,
    CpuStateShuttingDown = 8,
    CpuStatePoweredOff = 9,
    CpuStateNumStates = 10, /* not a state */
} CpuState;

#define CPU_MODE_SHUTDOWN_DELAY_MS 300u

typedef struct CpuMode CpuMode;

/* The desktop's side: the running application's id (NULL: none) and stopping it. Called on the
 * service's thread. */
typedef struct {
    const char* (*get_running_app_id)(void* context);
    void (*stop_app)(void* context, const char* app_id);
    void* context;
} CpuModeDesktop;

int32_t cpu_mode_srv(void* context);

/* Synchronous. False for a state above 9 (logged, the stored state is unchanged). */
bool cpu_mode_set_cpu_state(CpuMode* instance, uint8_t cpu_state);
/* Synchronous read of the stored state. */
bool cpu_mode_get_cpu_state(CpuMode* instance, CpuState* cpu_state);
/* Installs the desktop's hooks (copied; NULL removes them). */
void cpu_mode_set_desktop(CpuMode* instance, const CpuModeDesktop* desktop);

#ifdef __cplusplus
}
#endif
