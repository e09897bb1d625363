/*
 * Splits the first word off the arguments, looks it up in a table of subcommands and hands the
 * rest to the matching function. That function prints its own result and returns false when its
 * argument is unusable, which adds a usage line. A missing or unknown word prints the list built
 * from the same table.
 */
#include <saradc/saradc_cli.h>

#include <cli/cli_args.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <molt_bsp/saradc.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf returns the length the full text would have had: for 200 it filled only 127
        // characters and the terminator, so 127 are written.
        molt_thread_stdout_write(line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
    }
}

constexpr int kIdCount = MoltBspSaradcIdMax - 1;  // 11

bool cmd_set_id(MoltString* args) {
    molt_string_trim(args, " \t");
    const char* text = molt_string_get_cstr(args);
    // A decimal number from 1 to 11 and nothing else.
    int value = 0;
    size_t digits = 0;
    for (const char* p = text; *p; p++, digits++) {
        // A fourth character is refused, which keeps value at 999 or less. Zero digits marks
        // failure, for empty text as well: "5a" and "0011" fail here, "12" fails the range check,
        // "007" passes as 7.
        if (*p < '0' || *p > '9' || digits >= 3) {
            digits = 0;
            break;
        }
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || value < 1 || value > kIdCount) {
        print("\33[31mInvalid SARADC ID:\33[0m %s\r\n", text);
        return false;
    }
    molt_bsp_saradc_set_id(static_cast<MoltBspSaradcId>(value));
    print("\33[32mSARADC ID set to\33[0m %d\r\n", value);
    return true;
}

bool cmd_get_id(MoltString*) {
    print("\33[32mCurrent SARADC ID:\33[0m %d\r\n", static_cast<int>(molt_bsp_saradc_get_id()));
    return true;
}

struct Subcommand {
    const char* name;
    const char* arguments;
    const char* description;
    // Receives what is left after the subcommand's name; false asks the caller to print the usage
    // line.
    bool (*run)(MoltString* args);
};

constexpr Subcommand kSubcommands[] = {
    {"set_id", "<id>", "Set SARADC ID", cmd_set_id},
    {"get_id", "", "Get SARADC ID", cmd_get_id},
};

}  // namespace

extern "C" void saradc_command_cli(PipeSide*, MoltString* args, void*) {
    MoltString* word = molt_string_alloc();
    const bool have = args_read_string_and_trim(args, word);
    for (const Subcommand& s : kSubcommands) {
        if (have && molt_string_equal_str(word, s.name)) {
            molt_string_free(word);
            if (!s.run(args)) {
                print("usage: saradc %s %s\r\n", s.name, s.arguments);
            }
            return;
        }
    }
    molt_string_free(word);
    print("Usage:\r\nsaradc <cmd>\r\nCmd list:\r\n");
    for (const Subcommand& s : kSubcommands) {
        print("\t%s %s - %s\r\n", s.name, s.arguments, s.description);
    }
    print("SARADC ID range: 1..%d\r\n", kIdCount);
}
