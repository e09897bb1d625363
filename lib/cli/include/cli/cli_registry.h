// The command registry: command words mapped to handlers, locked by a recursive mutex.
//
// One registry holds the system's commands (the record "cli"); each shell keeps a second one for
// its own words. Any thread may add commands at any time. Lookups copy the entry out, so a
// handler runs without the registry lock and may add commands itself.
#pragma once

#include <molt/core/semaphore.h>
#include <molt/core/string.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One end of a pipe (toolbox/pipe.h). */
typedef struct PipeSide PipeSide;

#define RECORD_CLI "cli"

/* Stack of a command thread when the caller gives none, in bytes. */
#define CLI_COMMAND_DEFAULT_STACK_SIZE 4096u

typedef enum {
    CliCommandFlagDefault = 0,              /* own thread, the pipe as standard I/O */
    CliCommandFlagParallelSafe = 1 << 0,    /* recorded only */
    CliCommandFlagInsomniaSafe = 1 << 1,    /* recorded only */
    CliCommandFlagDontAttachStdio = 1 << 2, /* the handler talks to the pipe itself */
    CliCommandFlagUseShellThread = 1 << 3,  /* the handler runs in the shell's thread */
    CliCommandFlagExternal = 1 << 4,        /* recorded only */
    CliCommandFlagExclusive = 1 << 5,       /* at most one instance at a time, across shells */
} CliCommandFlag;

/* A command handler: the shell's pipe end, the text after the first blank of the command line
 * (the handler may consume it) and the context given at registration. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, MoltString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    uint8_t flags;                /* CliCommandFlag */
    size_t stack_depth;           /* bytes of stack for the command thread */
    MoltSemaphore* run_semaphore; /* one token for Exclusive commands, else none */
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);
/* Frees every name, every run semaphore and the map; no command may be running. */
void cli_registry_free(CliRegistry* registry);

/* cli_registry_add_command_ex with the default 4096-byte stack. */
void cli_registry_add_command(CliRegistry* registry, const char* name, uint8_t flags,
                              CliCommandExecuteCallback callback, void* context);
/* Registers or replaces `name`. Crashes when registry, name or callback is missing, when the
 * name contains a blank, or when DontAttachStdio and UseShellThread are combined. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, uint8_t flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_depth);
/* Removes `name`; true when it was registered. */
bool cli_registry_delete_command(CliRegistry* registry, const char* name);

/* Copies the entry of `name` into `command`; false when there is none. */
bool cli_registry_get_command(CliRegistry* registry, const MoltString* name,
                              CliRegistryCommand* command);

/* Running an Exclusive command: its run semaphore is taken and given back through the registry,
 * under its lock, so that replacing or deleting the command while an instance runs keeps the
 * semaphore alive until that instance gives it back. `command` is the entry copied out by
 * cli_registry_get_command. For commands that are not Exclusive both calls do nothing (acquire
 * answers Taken). */
typedef enum {
    CliRunStatusTaken = 0, /* the instance may run; give it back with cli_registry_release_run */
    CliRunStatusBusy = 1,  /* another instance runs */
    CliRunStatusGone = 2,  /* the entry was replaced or deleted since it was copied */
} CliRunStatus;
CliRunStatus cli_registry_acquire_run(CliRegistry* registry, const MoltString* name,
                                      CliRegistryCommand* command);
void cli_registry_release_run(CliRegistry* registry, CliRegistryCommand* command);

/* For callers that walk all commands (help, completions): hold the lock around the walk. */
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);

/* Number of commands (takes the lock). */
size_t cli_registry_count(CliRegistry* registry);

#ifdef __cplusplus
}

#include <molt/core/allocator.h>

// The map behind a registry: names in byte order, so help and completions list commands
// alphabetically.
using CliRegistryCommandMap = molt::Map<molt::String, CliRegistryCommand>;

// The map, for walking it between cli_registry_lock and cli_registry_unlock.
const CliRegistryCommandMap& cli_registry_get_commands(CliRegistry* registry);
#endif
