// The system log: a level threshold, one colour-coded line format and a list of output handlers.
//
// A line reads "<tick> <colour>[<letter>][<tag>] <reset><message>\r\n". Whole lines are atomic
// between threads (a recursive mutex). From an interrupt, with interrupts masked or with the
// scheduler suspended the mutex is not taken: the text is dropped when a thread is writing.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MoltLogLevel : uint8_t {
    MoltLogLevelDefault = 0,
    MoltLogLevelNone = 1,
    MoltLogLevelError = 2,
    MoltLogLevelWarn = 3,
    MoltLogLevelInfo = 4,
    MoltLogLevelDebug = 5,
    MoltLogLevelTrace = 6,
} MoltLogLevel;

typedef struct {
    const char* str;
    MoltLogLevel level;
} MoltLogLevelDescription;

#define MOLT_LOG_LEVEL_COUNT 7u
extern const MoltLogLevelDescription MOLT_LOG_LEVEL_DESCRIPTIONS[MOLT_LOG_LEVEL_COUNT];

/* Receives raw log bytes in the writer's context (a thread holding the log mutex, or an
 * interrupt). A handler must return quickly: it must never block for long (it would stall the
 * logging thread or hang an interrupt) and must never log itself; it may pass bytes on with
 * molt_log_tx. */
typedef void (*MoltLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    MoltLogHandlerCallback callback;
    void* context;
} MoltLogHandler;

/* Threshold Info, no handlers. */
void molt_log_init(void);

/* Levels of 7 and above crash; Default is stored as Info. */
void molt_log_set_level(MoltLogLevel level);
MoltLogLevel molt_log_get_level(void);

/* False for a level above Trace. */
bool molt_log_level_to_string(MoltLogLevel level, const char** str);
/* Exact, case-sensitive match of a level text; false when not in the table. */
bool molt_log_level_from_string(const char* str, MoltLogLevel* level);

/* One log line, when `level` does not exceed the threshold. The message is cut at 255 bytes. */
void molt_log_print_format(MoltLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void molt_log_print_vformat(MoltLogLevel level, const char* tag, const char* format,
                            va_list args) __attribute__((format(printf, 3, 0)));
/* Formatted text without header or line end, same threshold. */
void molt_log_print_raw_format(MoltLogLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* Puts the handler at the head of the list (handlers run newest first); true. A missing callback
 * or a handler equal to a registered one crashes. */
bool molt_log_add_handler(MoltLogHandler handler);
/* Removes every equal entry; true when at least one was removed. */
bool molt_log_remove_handler(MoltLogHandler handler);

/* Raw output to every handler, whatever the threshold. */
void molt_log_tx(const uint8_t* data, size_t size);
void molt_log_puts(const char* text);        /* none crashes */
void molt_log_putu32(uint32_t value);        /* decimal */
void molt_log_puthex32(uint32_t value);      /* lower-case hexadecimal, no prefix or padding */

/* The debugger channel handler: writes to RTT up-channel 0. */
void molt_rtt_log_callback(const uint8_t* data, size_t size, void* context);

#ifdef __cplusplus
}
#endif

#define MOLT_LOG_E(tag, ...) molt_log_print_format(MoltLogLevelError, tag, __VA_ARGS__)
#define MOLT_LOG_W(tag, ...) molt_log_print_format(MoltLogLevelWarn, tag, __VA_ARGS__)
#define MOLT_LOG_I(tag, ...) molt_log_print_format(MoltLogLevelInfo, tag, __VA_ARGS__)
#define MOLT_LOG_D(tag, ...) molt_log_print_format(MoltLogLevelDebug, tag, __VA_ARGS__)
#define MOLT_LOG_T(tag, ...) molt_log_print_format(MoltLogLevelTrace, tag, __VA_ARGS__)
