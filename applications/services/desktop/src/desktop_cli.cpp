// The command "desktop <cmd>": start, stop and list the applications of the table.
#include "desktop_i.h"

#include <cli/cli_args.h>
#include <molt/core/string.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Splits the first word off the command's arguments and looks it up in a table of subcommands,
// whose handlers use the desktop's public calls and print to the calling thread's standard output.
// A handler returns false to have its usage line printed after its own message. A missing or
// unknown word prints the command list from the same table, so a new entry there gets both its
// dispatch and its help text.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf returns the length the whole text needs, not what it stored: a text of 200
        // characters returns 200, but only 159 fit before the terminator and are written. A
        // negative result prints nothing.
        molt_thread_stdout_write(line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
    }
}

bool cmd_start_app(MoltString* args) {
    MoltString* word = molt_string_alloc();
    const bool have = args_read_probably_quoted_string_and_trim(args, word);
    const QuarloInternalApplication* app = nullptr;
    // The first entry that matches by name or appid wins. Without a word the loop does not run,
    // and the request ends as not found.
    for (size_t i = 0; have && i < QUARLO_APPS_COUNT && !app; i++) {
        if (molt_string_equal_str(word, QUARLO_APPS[i].name) ||
            molt_string_equal_str(word, QUARLO_APPS[i].appid)) {
            app = &QUARLO_APPS[i];
        }
    }
    bool ok = false;
    if (!app) {
        print("app not found: %s\r\n", molt_string_get_cstr(word));
    } else if (desktop_start_app(app)) {
        print("started %s (%s)\r\n", app->name, app->appid);
        ok = true;
    } else {
        // Asked only after the refusal, so the other application may have ended meanwhile; the
        // fallback text covers that.
        const char* running = desktop_get_running_app_id();
        print("failed to start %s: %s is already running\r\n", app->appid,
              running ? running : "unknown app");
    }
    molt_string_free(word);
    return ok;
}

bool cmd_stop_app(MoltString*) {
    // The id is constant text of an application table, so it stays readable below even if the
    // application ends before the stop request is served.
    const char* running = desktop_get_running_app_id();
    if (!running) {
        print("no app is running\r\n");
        return true;
    }
    (void)desktop_stop_app(running);
    print("stop requested: %s\r\n", running);
    return true;
}

bool cmd_list_apps(MoltString*) {
    print("Available apps:\r\n");
    for (size_t i = 0; i < QUARLO_APPS_COUNT; i++) {
        print("\t%s (%s)\r\n", QUARLO_APPS[i].name, QUARLO_APPS[i].appid);
    }
    return true;
}

bool cmd_get_run_app(MoltString*) {
    const char* running = desktop_get_running_app_id();
    if (running) {
        print("running app: %s\r\n", running);
    } else {
        print("no app is running\r\n");
    }
    return true;
}

struct Subcommand {
    const char* name;
    const char* arguments;
    const char* description;
    bool (*run)(MoltString* args);
};

// The order here is the order of the help list. The arguments text appears there and in the usage
// line after a failed handler.
constexpr Subcommand kSubcommands[] = {
    {"start_app", "<\"app name\"|appid>", "Start an application by name or appid", cmd_start_app},
    {"stop_app", "", "Request graceful exit of the running app", cmd_stop_app},
    {"list_apps", "", "List available apps", cmd_list_apps},
    {"get_run_app", "", "Get the appid of the currently running app", cmd_get_run_app},
};

}  // namespace

extern "C" void desktop_cli(PipeSide*, MoltString* args, void*) {
    MoltString* word = molt_string_alloc();
    const bool have = args_read_string_and_trim(args, word);
    for (const Subcommand& s : kSubcommands) {
        if (have && molt_string_equal_str(word, s.name)) {
            // The word has done its work once the entry is found; the handler reads what is left
            // in args.
            molt_string_free(word);
            if (!s.run(args)) {
                print("usage: desktop %s %s\r\n", s.name, s.arguments);
            }
            return;
        }
    }
    molt_string_free(word);
    print("Usage:\r\ndesktop <cmd>\r\nCmd list:\r\n");
    for (const Subcommand& s : kSubcommands) {
        print("\t%s %s - %s\r\n", s.name, s.arguments, s.description);
    }
}
