// Strict text-to-integer parsing with explicit errors.
//
// Leading white space is skipped; an optional sign follows. In base 0 the base is detected:
// "0x" hexadecimal, "0b" binary, a leading "0" octal, otherwise decimal. The "0x" prefix is also
// skipped in base 16 and "0b" in base 2 (in other bases those characters are digits or the end).
// Parsing stops at the first byte that is not a digit of the base.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* On success *end (may be none) points at the first unparsed byte. */
StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint8(const char* text, char** end, uint8_t* out, uint8_t base);

/* The common parser: *out receives the absolute value and *negative the sign; values above
 * `positive_limit` (or `negative_limit` for negative numbers) overflow; a negative limit of 0
 * refuses a minus sign. Bases are 0 (detect) or 2 to 36. */
StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* out,
                                           bool* negative, uint8_t base, uint64_t positive_limit,
                                           uint64_t negative_limit);

#ifdef __cplusplus
}
#endif
