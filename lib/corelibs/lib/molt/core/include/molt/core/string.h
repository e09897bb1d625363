// MoltString: the firmware's owned, growable, NUL-terminated byte string on the firmware heap.
//
// Sizes and indexes count bytes; nothing looks at encodings. Short contents (up to 6 bytes) live
// inside the record; longer ones in a separate buffer that grows to 1.5 times the needed size.
// Running out of memory crashes ("out of memory"). Calling any operation without a string, or
// with a text that is none, is a check failure.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MoltString MoltString;

/* Index returned by the searches when nothing is found (all bits set). */
#define MOLT_STRING_FAILURE ((size_t)-1)

MoltString* molt_string_alloc(void);
MoltString* molt_string_alloc_set(const MoltString* source);
MoltString* molt_string_alloc_set_str(const char* text);
MoltString* molt_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void molt_string_free(MoltString* s);
/* Empties s and releases its separate buffer. */
void molt_string_reset(MoltString* s);
/* dst takes src's content (dst's old buffer is released) and the src record is freed. */
void molt_string_move(MoltString* dst, MoltString* src);

void molt_string_set(MoltString* dst, const MoltString* src);
void molt_string_set_str(MoltString* dst, const char* text);
/* dst = at most `length` bytes of src from `offset` (fewer when src ends first). */
void molt_string_set_n(MoltString* dst, const MoltString* src, size_t offset, size_t length);
/* Replace (printf) or append (cat_printf) formatted text: the formatted length, or a negative
 * value on a format error (printf then leaves s empty, cat_printf leaves s unchanged). */
int molt_string_printf(MoltString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int molt_string_vprintf(MoltString* s, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int molt_string_cat_printf(MoltString* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int molt_string_cat_vprintf(MoltString* s, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void molt_string_cat(MoltString* s, const MoltString* other);
void molt_string_cat_str(MoltString* s, const char* text);
void molt_string_push_back(MoltString* s, char byte);
/* Replaces `len` bytes at `pos` (fewer when s ends first) with text; pos above size crashes. */
void molt_string_replace_at(MoltString* s, size_t pos, size_t len, const char* text);
/* Keeps the first `index` bytes; nothing happens when index >= size. */
void molt_string_left(MoltString* s, size_t index);
/* Drops the first `index` bytes; empty when index >= size. */
void molt_string_right(MoltString* s, size_t index);
/* Keeps `size` bytes from `index`; empty when index >= size of s. */
void molt_string_mid(MoltString* s, size_t index, size_t size);
/* Removes from both ends every byte that occurs in `chars`. */
void molt_string_trim(MoltString* s, const char* chars);

/* Valid until s is next changed or freed. */
const char* molt_string_get_cstr(const MoltString* s);
/* index must be below the size. */
char molt_string_get_char(const MoltString* s, size_t index);
size_t molt_string_size(const MoltString* s);
bool molt_string_empty(const MoltString* s);
int molt_string_cmp(const MoltString* a, const MoltString* b);
int molt_string_cmp_str(const MoltString* a, const char* text);
bool molt_string_equal(const MoltString* a, const MoltString* b);
bool molt_string_equal_str(const MoltString* a, const char* text);
bool molt_string_start_with(const MoltString* s, const MoltString* prefix);
size_t molt_string_search_str(const MoltString* s, const char* needle, size_t start);
size_t molt_string_search_char(const MoltString* s, char byte, size_t start);
uint32_t molt_string_hash(const MoltString* s);

#ifdef __cplusplus
}
#endif
