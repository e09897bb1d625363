// The command "power" (info, show, consumption, off, ship, reboot, boot).
#pragma once

#include <molt/core/string.h>
#include <toolbox/pipe.h>

#ifdef __cplusplus
extern "C" {
#endif

void power_cli(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
