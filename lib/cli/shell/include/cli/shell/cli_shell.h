// An interactive command-line session over one end of a pipe.
//
// The shell runs in its own thread ("CliShell") with its own event loop. It decodes terminal
// keys, edits a line with history and a completion list, and runs commands from the system
// registry or from its own words ("help", "?", "exit"). Output is text with ANSI escape
// sequences written through the thread's standard output, which is the pipe.
#pragma once

#include <cli/cli.h>
#include <molt/core/string.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the banner when the shell starts (in the shell's thread). */
typedef void (*CliShellMotd)(void* context);

typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef struct CliShell CliShell;

/* Longest line the editor keeps, in bytes; further input rings the bell. */
#define CLI_SHELL_LINE_MAX 1024u
/* Commands kept in the history besides the line being edited, plus that line. */
#define CLI_SHELL_HISTORY_SLOTS 10u
/* Window in which the bytes of one escape sequence must arrive, in ticks. */
#define CLI_SHELL_ESCAPE_WINDOW_TICKS 10u

/* motd, pipe and main registry are required. Creates the shell and its thread; does not start
 * it. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe,
                          CliRegistry* main_registry, const CliCommandExternalConfig* ext_config);
/* Only for a shell that has ended (joined) or was never started. */
void cli_shell_free(CliShell* shell);

/* Before start only. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
const char* cli_shell_get_prompt(CliShell* shell);

void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

/* Runs one command line in the calling (shell) thread, as Enter does. */
void cli_shell_execute_command(CliShell* shell, MoltString* command);

/* From any other thread: prints a notification above the line being edited and waits until it
 * is shown. `source` none shows "notification". */
void cli_shell_notification_print(CliShell* shell, const char* source, const char* text);

#ifdef __cplusplus
}
#endif
