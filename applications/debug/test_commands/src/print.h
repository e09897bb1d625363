// Output helpers of the debug commands.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <molt/core/thread.h>

namespace test_commands {

// Writes the text as it stands, so a percent sign has no special meaning here.
inline void print(const char* text) {
    molt_thread_stdout_write(text, strlen(text));
}

__attribute__((format(printf, 1, 2))) inline void print_format(const char* format, ...) {
    char line[200];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text would have had, not what fitted. A text of 250
    // characters returns 250, and the 199 that fitted are written; the terminator is not sent.
    const int size = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (size > 0) {
        molt_thread_stdout_write(line, static_cast<size_t>(size) < sizeof(line)
                                           ? static_cast<size_t>(size)
                                           : sizeof(line) - 1);
    }
}

}  // namespace test_commands
