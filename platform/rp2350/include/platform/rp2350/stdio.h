// The SDK's standard I/O: formatted printing and character input through the enabled drivers.
// Output is passed to every enabled driver; a driver with `crlf_enabled` gets each bare line feed
// as carriage return plus line feed, remembering across calls whether the last character it was
// given was a carriage return. No lock is held while a driver's output runs, so a driver that
// blocks one caller never stalls another.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stdio_driver stdio_driver_t;
struct stdio_driver {
    void (*out_chars)(const char* buf, int len);
    void (*out_flush)(void);
    int (*in_chars)(char* buf, int len); /* bytes read, or PICO_ERROR_NO_DATA */
    void (*set_chars_available_callback)(void (*fn)(void*), void* param);
    stdio_driver_t* next;
    bool last_ended_with_cr;
    bool crlf_enabled;
};

void stdio_set_driver_enabled(stdio_driver_t* driver, bool enabled);
void stdio_set_translate_crlf(stdio_driver_t* driver, bool translate);

int stdio_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int stdio_vprintf(const char* format, va_list va);
int stdio_puts(const char* s);     /* with a line feed */
int stdio_puts_raw(const char* s); /* without */
int stdio_putchar(int c);
int stdio_putchar_raw(int c);      /* no line-ending translation */
void stdio_flush(void);
/* The next input character, waiting without limit. */
int stdio_getchar(void);

#ifdef __cplusplus
}
#endif
