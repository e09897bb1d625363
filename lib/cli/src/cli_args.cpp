/*
 * Takes a command's argument string apart from the left. The trimming readers cut off the first
 * word and the blanks around the rest, so repeated calls read the arguments in order. A reader
 * that returns false leaves the string as it was, and the hex reader leaves it so on success too.
 */
#include <cli/cli_args.h>
#include <molt/core/check.h>
#include <string.h>
#include <toolbox/hex.h>
#include <toolbox/strint.h>

namespace {

bool is_blank(char c) {
    return c != '\0' && strchr(CLI_ARGS_TRIM_CHARS, c) != nullptr;
}

// Length of the first word: the bytes before the first blank.
size_t first_word_length(const MoltString* args) {
    const char* text = molt_string_get_cstr(args);
    size_t size = molt_string_size(args);
    size_t length = 0;
    while (length < size && !is_blank(text[length])) {
        length++;
    }
    return length;
}

void consume(MoltString* args, size_t length) {
    molt_string_right(args, length);
    molt_string_trim(args, CLI_ARGS_TRIM_CHARS);
}

}  // namespace

bool args_read_int_and_trim(MoltString* args, int* value) {
    molt_check(args);
    molt_check(value);
    size_t length = first_word_length(args);
    if (length == 0) {
        return false;
    }
    int32_t parsed = 0;
    if (strint_to_int32(molt_string_get_cstr(args), nullptr, &parsed, 10) != StrintParseNoError) {
        return false;
    }
    *value = parsed;
    consume(args, length);
    return true;
}

bool args_read_string_and_trim(MoltString* args, MoltString* word) {
    molt_check(args);
    molt_check(word);
    size_t length = first_word_length(args);
    if (length == 0) {
        return false;
    }
    molt_string_set_n(word, args, 0, length);
    consume(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(MoltString* args, MoltString* word) {
    molt_check(args);
    molt_check(word);
    size_t size = molt_string_size(args);
    if (size > 1 && molt_string_get_char(args, 0) == '"') {
        size_t close = molt_string_search_char(args, '"', 1);
        // Without a closing quote the word runs to the end of the string. For `"a b" c` the
        // closing quote is at 4, so three characters are taken and `c` remains.
        size_t end = close < size ? close : size;
        // Two quotes with nothing between them count as no argument.
        if (end == 1) {
            return false;
        }
        molt_string_set_n(word, args, 1, end - 1);
        consume(args, close < size ? close + 1 : size);
        return true;
    }
    return args_read_string_and_trim(args, word);
}

bool args_read_hex_bytes(MoltString* args, uint8_t* bytes, size_t count) {
    molt_check(args);
    molt_check(bytes);
    size_t length = first_word_length(args);
    // Two digits are needed for each byte: a count of 4 takes a word of exactly 8 characters.
    if (count == 0 || length != count * 2) {
        return false;
    }
    MoltString* word = molt_string_alloc();
    molt_string_set_n(word, args, 0, length);
    size_t parsed = 0;
    bool ok = hex_string_to_bytes(molt_string_get_cstr(word), bytes, count, &parsed);
    molt_string_free(word);
    return ok && parsed == count;
}
