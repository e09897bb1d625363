// Output helpers of the system commands: text to the calling thread's standard output.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <molt/core/thread.h>

namespace cli_commands {

inline void print(const char* text) {
    molt_thread_stdout_write(text, strlen(text));
}

// A text followed by a line end.
inline void print_line(const char* text) {
    print(text);
    print("\r\n");
}

// Formatted output; a line longer than the buffer is cut, never overrun.
__attribute__((format(printf, 1, 2))) inline void print_format(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int size = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (size > 0) {
        const size_t length =
            static_cast<size_t>(size) < sizeof(line) ? static_cast<size_t>(size) : sizeof(line) - 1;
        molt_thread_stdout_write(line, length);
    }
}

}  // namespace cli_commands
