/*
 * Formats text for the terminal and passes it to the host's write(), and sorts characters into the
 * classes that word movement goes by.
 */
#include "cli_shell_host.h"

#include <molt/core/memmgr.h>
#include <stdio.h>

namespace cli_shell {

void vprint(Host& host, const char* format, va_list args) {
    char small[128];
    va_list copy;
    // The first vsnprintf uses up the copy, which leaves args unread for the second pass when the
    // text needs a larger buffer.
    va_copy(copy, args);
    int length = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (length <= 0) {
        return;
    }
    // A length of 127 still fits with its terminator; 128 goes to the heap.
    if (static_cast<size_t>(length) < sizeof(small)) {
        host.write(small, static_cast<size_t>(length));
        return;
    }
    char* large = static_cast<char*>(molt_malloc(static_cast<size_t>(length) + 1));
    vsnprintf(large, static_cast<size_t>(length) + 1, format, args);
    host.write(large, static_cast<size_t>(length));
    molt_free(large);
}

void print(Host& host, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(host, format, args);
    va_end(args);
}

void move_cursor(Host& host, size_t count, char final_byte) {
    if (count > 0) {
        print(host, "\033[%zu%c", count, final_byte);
    }
}

void print_grid_cell(Host& host, const molt::String& name, size_t index) {
    if (index % kGridColumns == kGridColumns - 1) {
        print(host, "%s", name.c_str());
    } else {
        // The 30 here must equal kGridCellWidth, from which move_highlight() works out a cell's
        // column.
        print(host, "%-30s", name.c_str());
    }
}

CharClass char_class(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
        return CharClass::Word;
    }
    if (c == ' ') {
        return CharClass::Space;
    }
    return CharClass::Other;
}

}  // namespace cli_shell
