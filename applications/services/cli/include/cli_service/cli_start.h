// Start-up of the command line: the system command registry and both transports.
#pragma once

#include <cli/cli_registry.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Autorun body ("CliOnSystemStart"): builds the registry, publishes it as "cli", switches the
 * USB and UART transports on. Returns 0. */
int32_t cli_on_system_start(void* context);

/* The last steps of cli_on_system_start: publishes `registry` as "cli", enables both transports
 * (each waits until its service handled the request) and closes their records. */
void cli_start_publish_and_enable(CliRegistry* registry);

#ifdef __cplusplus
}
#endif
