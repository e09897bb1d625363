/*
 * Converts bytes to hexadecimal text and back, with digit_value deciding which characters count as
 * digits for both parsing functions.
 */
#include <toolbox/hex.h>

#include <string.h>

#include <molt/core/check.h>

namespace {

// Returns -1 for a non-digit, which callers can tell apart from the valid value 0.
int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

extern "C" bool hex_char_to_uint8(char high, char low, uint8_t* out) {
    molt_check(out);
    const int h = digit_value(high);
    const int l = digit_value(low);
    if (h < 0 || l < 0) {
        return false;
    }
    *out = static_cast<uint8_t>(h << 4 | l);
    return true;
}

extern "C" void hex_bytes_to_string(const uint8_t* bytes, size_t count, MoltString* out) {
    molt_check(bytes && count > 0 && out);
    static constexpr char kDigits[] = "0123456789abcdef";
    molt_string_reset(out);
    for (size_t i = 0; i < count; i++) {
        // High half first: 0x3a becomes '3' and then 'a'.
        molt_string_push_back(out, kDigits[bytes[i] >> 4]);
        molt_string_push_back(out, kDigits[bytes[i] & 0xF]);
    }
}

extern "C" bool hex_string_to_bytes(const char* text, uint8_t* out, size_t max_count,
                                    size_t* parsed_count) {
    molt_check(text && out && max_count > 0);
    const size_t length = strlen(text);
    size_t count = 0;
    if (length % 2 == 0) {
        // Bytes are written as pairs parse, so a false result can still leave some in out. For
        // "12zz" and room for 4, 0x12 is stored, count stays 1 and the result is false. An odd
        // length skips the loop, leaving count 0.
        while (count < max_count && 2 * count < length &&
               hex_char_to_uint8(text[2 * count], text[2 * count + 1], &out[count])) {
            count++;
        }
    }
    if (parsed_count) {
        *parsed_count = count;
    }
    return count > 0 && (2 * count == length || count == max_count);
}
