// Argument helpers for command handlers.
//
// Each reader works on the front of the argument string: it removes what it consumed and then
// trims the rest at both ends of blank, line feed, carriage return and tab.
#pragma once

#include <molt/core/string.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One end of a pipe (toolbox/pipe.h). */
typedef struct PipeSide PipeSide;

/* Bytes the argument helpers trim. */
#define CLI_ARGS_TRIM_CHARS " \r\n\t"

/* A signed 32-bit decimal number at the start of the first word. On success the whole first word
 * is consumed (also bytes after the digits); false, consuming nothing, for an empty word, no
 * digits, a bad sign or an overflow. */
bool args_read_int_and_trim(MoltString* args, int* value);
/* The first blank-delimited word; false when it is empty. */
bool args_read_string_and_trim(MoltString* args, MoltString* word);
/* A double-quoted text (quotes removed, blanks kept; an unclosed quote takes the rest) or else
 * the first word; false for an empty word. */
bool args_read_probably_quoted_string_and_trim(MoltString* args, MoltString* word);
/* The first word must be exactly 2 × count hexadecimal digits; decodes them into `bytes`.
 * Consumes nothing. */
bool args_read_hex_bytes(MoltString* args, uint8_t* bytes, size_t count);

/* True when the pipe is broken, or when the next waiting byte of the thread's standard input is
 * Ctrl+C (ETX). False when nothing is waiting. A byte other than ETX that it reads is lost. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#ifdef __cplusplus
}
#endif
