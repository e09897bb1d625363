// Hexadecimal conversion between bytes and text.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <molt/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both characters must be 0-9, A-F or a-f; false (and *out untouched) otherwise. */
bool hex_char_to_uint8(char high, char low, uint8_t* out);

/* Empties `out`, then appends each byte as two lower-case digits. */
void hex_bytes_to_string(const uint8_t* bytes, size_t count, MoltString* out);

/* Converts digit pairs of `text` (even length required) into at most `max_count` bytes, stopping
 * at the first invalid pair. True when at least one byte was converted and either the whole text
 * or `max_count` bytes were. `parsed_count` (may be none) receives the bytes written. */
bool hex_string_to_bytes(const char* text, uint8_t* out, size_t max_count, size_t* parsed_count);

#ifdef __cplusplus
}
#endif
