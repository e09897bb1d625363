// The system commands of the command line: registered by cli_on_system_start, each a
// CliCommandExecuteCallback (pipe of the shell, arguments, context) printing to its standard
// output.
#pragma once

#include <cli/cli.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void cli_command_uptime(PipeSide* pipe, MoltString* args, void* context);
void cli_command_log(PipeSide* pipe, MoltString* args, void* context);
void cli_command_top(PipeSide* pipe, MoltString* args, void* context);
void cli_command_free(PipeSide* pipe, MoltString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, MoltString* args, void* context);
void cli_command_i2c(PipeSide* pipe, MoltString* args, void* context);
void cli_command_expander_ext(PipeSide* pipe, MoltString* args, void* context);
void cli_command_clock_out(PipeSide* pipe, MoltString* args, void* context);
void cli_command_gpio(PipeSide* pipe, MoltString* args, void* context);
void cli_command_screen(PipeSide* pipe, MoltString* args, void* context);
void cli_command_nvm(PipeSide* pipe, MoltString* args, void* context);
void cli_command_device_info(PipeSide* pipe, MoltString* args, void* context);
void cli_command_otp(PipeSide* pipe, MoltString* args, void* context);

/* Adds the system commands above to `registry`, in their order, each ParallelSafe with a
 * 4096-byte stack; "otp" only while the USB white label is not programmed. */
void cli_commands_register_system(CliRegistry* registry);

#ifdef __cplusplus
}
#endif
