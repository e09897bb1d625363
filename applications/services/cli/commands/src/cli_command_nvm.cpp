// The nvm command: list the settings store's keys, print one value by type, wipe the store.
#include <cli_commands/cli_commands.h>

#include <molt/core/string.h>
#include <molt_hal/nvm.h>

#include "cli_print.h"

using namespace cli_commands;

namespace {

void print_usage() {
    print_line("nvm list\r\nnvm get <type:i|u|b|s> <key>\r\nnvm wipe\r");
}

struct ListContext {
    PipeSide* pipe;
};

bool print_key(const char* key, void* context) {
    print_format("%s\r\n", key);
    return !cli_is_pipe_broken_or_is_etx_next_char(static_cast<ListContext*>(context)->pipe);
}

// Prints the result of a get that did not succeed; true when it did.
bool report(MoltHalNvmStorage result, const char* key) {
    if (result == MoltHalNvmStorageItemNotFound) {
        print_format("Key %s is missing\r\n", key);
    } else if (result != MoltHalNvmStorageOK) {
        print_line("NVM error");
    }
    return result == MoltHalNvmStorageOK;
}

void get(char type, const char* key) {
    switch (type) {
        case 'i': {
            int32_t value = 0;
            if (report(molt_hal_nvm_get_int32(key, &value), key)) {
                print_format("%s: %ld\r\n", key, static_cast<long>(value));
            }
            break;
        }
        case 'u': {
            uint32_t value = 0;
            if (report(molt_hal_nvm_get_uint32(key, &value), key)) {
                print_format("%s: %lu\r\n", key, static_cast<unsigned long>(value));
            }
            break;
        }
        case 'b': {
            bool value = false;
            if (report(molt_hal_nvm_get_bool(key, &value), key)) {
                print_format("%s: %s\r\n", key, value ? "true" : "false");
            }
            break;
        }
        default: {
            // The store returns strings whole with their terminator, or not at all; the text is
            // printed from the string object, never from a raw buffer.
            MoltString* value = molt_string_alloc();
            if (report(molt_hal_nvm_get_str(key, value), key)) {
                print_format("%s: %s\r\n", key, molt_string_get_cstr(value));
            }
            molt_string_free(value);
            break;
        }
    }
}

}  // namespace

extern "C" void cli_command_nvm(PipeSide* pipe, MoltString* args, void*) {
    MoltString* action = molt_string_alloc();
    MoltString* type = molt_string_alloc();
    MoltString* key = molt_string_alloc();
    args_read_string_and_trim(args, action);
    const char* verb = molt_string_get_cstr(action);
    if (strcmp(verb, "list") == 0) {
        ListContext context{pipe};
        if (molt_hal_nvm_list_keys(print_key, &context) != MoltHalNvmStorageOK) {
            print_line("NVM error");
        }
    } else if (strcmp(verb, "get") == 0 && args_read_string_and_trim(args, type) &&
               molt_string_size(type) == 1 &&
               strchr("iubs", molt_string_get_cstr(type)[0]) != nullptr &&
               args_read_string_and_trim(args, key)) {
        get(molt_string_get_cstr(type)[0], molt_string_get_cstr(key));
    } else if (strcmp(verb, "wipe") == 0) {
        // The wipe erases the partition and opens a fresh store on it, so the settings calls
        // work again at once.
        print_line(molt_hal_nvm_wipe() == MoltHalNvmStorageOK ? "Done" : "NVM error");
    } else {
        print_usage();
    }
    molt_string_free(key);
    molt_string_free(type);
    molt_string_free(action);
}
