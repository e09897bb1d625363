// The firmware's constant tables: services, launchable applications, autorun applications and
// table-registered command-line commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cli/cli.h>
#include <molt/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    QuarloInternalApplicationFlagDefault = 0,
    QuarloInternalApplicationFlagInsomniaSafe = 1,
} QuarloInternalApplicationFlag;

// One row is one thread to run: its body, names, stack and optional argument. The row holds
// pointers only, so the strings must live as long as the table, which the literals used in the
// tables do.
typedef struct {
    MoltThreadCallback app;
    const char* name;
    const char* appid;
    size_t stack_size; /* bytes */
    uint8_t flags;     /* QuarloInternalApplicationFlag */
    const char* args;  /* argument text given by the desktop, or none */
} QuarloInternalApplication;

// A command row has no appid and no args. Its flags come from the CLI's own flag set, not from
// QuarloInternalApplicationFlag.
typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size;
    uint8_t flags;
} QuarloInternalCommandApplication;

// These arrays are declared without a length, so sizeof cannot be applied to them here; walk each
// one with its own count.
extern const QuarloInternalApplication QUARLO_SERVICES[];
extern const size_t QUARLO_SERVICES_COUNT;
extern const QuarloInternalApplication QUARLO_APPS[];
extern const size_t QUARLO_APPS_COUNT;
extern const QuarloInternalApplication QUARLO_AUTORUN_APPS[];
extern const size_t QUARLO_AUTORUN_APPS_COUNT;
extern const QuarloInternalCommandApplication QUARLO_CLI_COMMANDS[];
extern const size_t QUARLO_CLI_COMMANDS_COUNT;

#ifdef __cplusplus
}
#endif
