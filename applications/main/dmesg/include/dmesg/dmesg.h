// The kept log history: the last 10240 bytes of the log, for the dmesg command.
#pragma once

#include <stdint.h>

#include <cli/cli.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMESG_HISTORY_SIZE 10240u

/* Autorun body: creates the history, registers its log handler, publishes "dmesg_app". */
int32_t dmesg_app(void* context);
/* The dmesg command: prints the history; "w" then follows the live log like the log command. */
void dmesg_cli(PipeSide* pipe, MoltString* args, void* context);
/* The live log of a command-line session: optional level name in `args`, until Ctrl+C or a
 * broken pipe. Shared with the log command. */
void cli_log_follow(PipeSide* pipe, MoltString* args);

#ifdef __cplusplus
}
#endif
