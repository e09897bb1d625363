// Kernel state, time, delays and critical sections of the core runtime, and the result codes
// shared by every kernel primitive.
//
// One tick is one millisecond. Timeouts are given in ticks; MoltWaitForever waits without limit.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltStatusOk = 0,                /* done */
    MoltStatusError = -1,            /* unspecified failure */
    MoltStatusErrorTimeout = -2,     /* a non-zero timeout elapsed */
    MoltStatusErrorResource = -3,    /* not available now (always the result with timeout 0) */
    MoltStatusErrorParameter = -4,   /* bad argument */
    MoltStatusErrorNoMemory = -5,    /* out of memory */
    MoltStatusErrorISR = -6,         /* not allowed from an interrupt */
    MoltStatusReserved = 0x7FFFFFFF, /* forces 32-bit width */
} MoltStatus;

typedef enum {
    MoltWaitForever = 0xFFFFFFFFu,
} MoltWait;

/* Options and error results of thread flags and event flags. Bit 31 marks the error range, so it
 * is never a usable flag. */
typedef enum {
    MoltFlagWaitAny = 0x00000000u,
    MoltFlagWaitAll = 0x00000001u,
    MoltFlagNoClear = 0x00000002u,

    MoltFlagError = 0x80000000u,
    MoltFlagErrorUnknown = 0xFFFFFFFFu,
    MoltFlagErrorTimeout = 0xFFFFFFFEu,
    MoltFlagErrorResource = 0xFFFFFFFDu,
    MoltFlagErrorParameter = 0xFFFFFFFCu,
    MoltFlagErrorISR = 0xFFFFFFFAu,
} MoltFlag;

/* True in an interrupt, or when interrupts are masked after the scheduler started. */
bool molt_kernel_is_irq_or_masked(void);
/* True while the scheduler runs (started and not suspended). */
bool molt_kernel_is_running(void);
/* Always 1000. */
uint32_t molt_kernel_get_tick_frequency(void);
/* Tick count; interrupt-safe. */
uint32_t molt_get_tick(void);
/* Milliseconds to ticks: the identity. */
uint32_t molt_ms_to_ticks(uint32_t milliseconds);

/* 0 yields, otherwise sleeps `ticks`. Thread only, never in the idle task. */
void molt_delay_tick(uint32_t ticks);
/* In a thread with the scheduler running: sleeps ms + 1 ticks (so that at least `ms` whole
 * milliseconds pass), 0 yields, MoltWaitForever and MoltWaitForever - 1 are used as given.
 * Elsewhere (interrupt, masked, scheduler not running): busy-waits. */
void molt_delay_ms(uint32_t milliseconds);
/* Busy-waits on the processor cycle counter. */
void molt_delay_us(uint32_t microseconds);

/* Critical sections. From an interrupt or with interrupts already masked the interrupt mask is
 * saved and raised; in thread mode with the scheduler running the kernel's nesting critical
 * section is used; before the scheduler runs interrupts are disabled globally. */
typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __MoltCriticalInfo;

__MoltCriticalInfo __molt_critical_enter(void);
void __molt_critical_exit(__MoltCriticalInfo info);

#define MOLT_CRITICAL_ENTER() __MoltCriticalInfo __molt_critical_info = __molt_critical_enter()
#define MOLT_CRITICAL_EXIT() __molt_critical_exit(__molt_critical_info)

#ifdef __cplusplus
}

namespace molt {

// Scoped critical section.
class CriticalSection {
public:
    // Always inline: used on interrupt paths that run from RAM.
    [[gnu::always_inline]] CriticalSection() : info_(__molt_critical_enter()) {}
    [[gnu::always_inline]] ~CriticalSection() { __molt_critical_exit(info_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    __MoltCriticalInfo info_;
};

}  // namespace molt
#endif
