/*
 * Parses integers from text through one routine that collects an unsigned 64-bit magnitude and a
 * separate sign. The typed wrappers pass the largest magnitude allowed for each sign, so the digit
 * loop does the range check and their final casts lose nothing. Results are stored only on
 * success. Once a digit has been read, the first character that is no digit of the base ends the
 * number without an error.
 */
#include <toolbox/strint.h>

#include <molt/core/check.h>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    // Larger than the highest base, 36, so the terminator and punctuation end the digit loop.
    return 99;
}

bool has_prefix(const char* p, char letter) {
    return p[0] == '0' && (p[1] == letter || p[1] == letter - 'a' + 'A');
}

}  // namespace

extern "C" StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* out,
                                                      bool* negative, uint8_t base,
                                                      uint64_t positive_limit,
                                                      uint64_t negative_limit) {
    molt_check(text && out && negative);
    molt_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = text;
    while (is_space(*p)) {
        p++;
    }
    bool minus = false;
    if (*p == '+' || *p == '-') {
        minus = *p == '-';
        p++;
        // A zero negative_limit marks an unsigned target, where even "-0" is a sign error.
        if (*p == '+' || *p == '-' || (minus && negative_limit == 0)) {
            return StrintParseSignError;
        }
    }
    bool leading_zero = false;
    if ((base == 0 || base == 16) && has_prefix(p, 'x')) {
        base = 16;
        p += 2;
        if (*p == 0) {
            return StrintParseAbsentError;
        }
    } else if ((base == 0 || base == 2) && has_prefix(p, 'b')) {
        base = 2;
        p += 2;
        if (*p == 0) {
            return StrintParseAbsentError;
        }
    } else if (*p == '0') {
        // The zero counts as a digit, so "0" alone is valid; with base 0, "08" gives 0 and stops
        // at the 8.
        base = base == 0 ? 8 : base;
        leading_zero = true;
        p++;
    } else if (base == 0) {
        base = 10;
    }
    if (*p == 0 && !leading_zero) {
        return StrintParseAbsentError;
    }
    const uint64_t limit = minus ? negative_limit : positive_limit;
    uint64_t value = 0;
    bool any_digit = leading_zero;
    for (int d = digit_value(*p); d < base; d = digit_value(*++p)) {
        // Checks before multiplying, so value can't wrap. With limit 255 and base 10, 25 then 5
        // passes (250 / 10 = 25), but 25 then 6 fails (249 / 10 = 24). The second test covers a
        // digit above the limit, where the subtraction wraps.
        if (value > (limit - static_cast<uint64_t>(d)) / base ||
            static_cast<uint64_t>(d) > limit) {
            return StrintParseOverflowError;
        }
        value = value * base + static_cast<uint64_t>(d);
        any_digit = true;
    }
    if (!any_digit) {
        return StrintParseAbsentError;
    }
    if (end) {
        *end = const_cast<char*>(p);
    }
    *out = value;
    *negative = minus && value != 0;
    return StrintParseNoError;
}

extern "C" StrintParseError strint_to_int32(const char* text, char** end, int32_t* out,
                                            uint8_t base) {
    molt_check(out);
    uint64_t value = 0;
    bool negative = false;
    // The negative limit is one above INT32_MAX; negating in 64 bits keeps INT32_MIN
    // representable.
    const StrintParseError error =
        strint_to_uint64_internal(text, end, &value, &negative, base, INT32_MAX, 2147483648u);
    if (error == StrintParseNoError) {
        *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                        : static_cast<int32_t>(value);
    }
    return error;
}

extern "C" StrintParseError strint_to_uint8(const char* text, char** end, uint8_t* out,
                                            uint8_t base) {
    molt_check(out);
    uint64_t value = 0;
    bool negative = false;
    const StrintParseError error =
        strint_to_uint64_internal(text, end, &value, &negative, base, UINT8_MAX, 0);
    if (error == StrintParseNoError) {
        *out = static_cast<uint8_t>(value);
    }
    return error;
}
