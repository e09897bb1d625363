// The single fatal path. Every failed check, assertion and explicit crash ends in one crash
// report on the log output and a halt of the system.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message selectors: 0 "Fatal Error", 1 "molt_assert failed", 2 "molt_check failed", otherwise
 * the address of the message text. */
[[noreturn]] void __molt_crash_implementation(uintptr_t message);
void __molt_print_name(bool isr);

#ifdef __cplusplus
}
#endif

#define molt_crash(message) __molt_crash_implementation((uintptr_t)(const char*)(message))
#define molt_check(condition)                         \
    do {                                              \
        if (__builtin_expect(!(condition), 0)) {      \
            __molt_crash_implementation(2);           \
        }                                             \
    } while (0)
#define molt_assert(condition)                        \
    do {                                              \
        if (__builtin_expect(!(condition), 0)) {      \
            __molt_crash_implementation(1);           \
        }                                             \
    } while (0)
