// Basic types of the platform layer: memory-mapped register words, error codes, interrupt
// masking and absolute times.
//
// On the device a register is a volatile word at the block's address. In the host build it is
// a register word of the simulated chip: reading or writing it runs the chip model, so drivers
// use registers exactly as on the device (clear-on-read registers clear, FIFOs pop).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef MOLT_PLATFORM_HOST
extern "C" uint32_t platform_reg_read(const void* reg);
extern "C" void platform_reg_write(const void* reg, uint32_t value);

struct io_rw_32 {
    io_rw_32() = default;
    io_rw_32(const io_rw_32&) = delete;
    io_rw_32& operator=(const io_rw_32&) = delete;
    uint32_t get() const { return platform_reg_read(this); }
    void set(uint32_t v) { platform_reg_write(this, v); }
    operator uint32_t() const { return get(); }
    io_rw_32& operator=(uint32_t v) {
        set(v);
        return *this;
    }
    io_rw_32& operator|=(uint32_t v) {
        set(get() | v);
        return *this;
    }
    io_rw_32& operator&=(uint32_t v) {
        set(get() & v);
        return *this;
    }
    io_rw_32& operator^=(uint32_t v) {
        set(get() ^ v);
        return *this;
    }

private:
    uint32_t storage_ = 0;  // keeps the word's place in its block
};
static_assert(sizeof(io_rw_32) == 4, "a register is one word");
#else
typedef volatile uint32_t io_rw_32;
#endif
typedef io_rw_32 io_ro_32;
typedef io_rw_32 io_wo_32;

typedef unsigned int uint;

// Reads a register for its side effect (the clear-on-read registers). Write this rather than
// "(void)hw->reg": the host build's register words only see reads that use the value.
static inline uint32_t hw_read(const io_rw_32* reg) { return *reg; }

// Set, clear and masked write of register bits (atomic aliases on the device).
static inline void hw_set_bits(io_rw_32* reg, uint32_t mask) { *reg |= mask; }
static inline void hw_clear_bits(io_rw_32* reg, uint32_t mask) { *reg &= ~mask; }
static inline void hw_write_masked(io_rw_32* reg, uint32_t values, uint32_t mask) {
    *reg = (static_cast<uint32_t>(*reg) & ~mask) | (values & mask);
}

// Error codes of the SDK-style calls.
enum {
    PICO_OK = 0,
    PICO_ERROR_NONE = 0,
    PICO_ERROR_GENERIC = -1,
    PICO_ERROR_TIMEOUT = -2,
    PICO_ERROR_NO_DATA = -3,
    PICO_ERROR_NOT_PERMITTED = -4,
    PICO_ERROR_INVALID_ARG = -5,
    PICO_ERROR_IO = -6,
};

#ifdef __cplusplus
extern "C" {
#endif

// Interrupt mask of the calling core: returns the previous state for restore_interrupts.
uint32_t save_and_disable_interrupts(void);
void restore_interrupts(uint32_t status);
// Data memory barrier.
void __dmb(void);
// Waits for an interrupt (any enabled line pending, masked or not).
void __wfi(void);
// Fatal platform misuse (the SDK's panic): reports and halts.
[[noreturn]] void panic(const char* message);

// Microsecond times since power-on; 0 is "no time", the largest value "never".
typedef uint64_t absolute_time_t;
#define nil_time ((absolute_time_t)0)
#define at_the_end_of_time ((absolute_time_t)UINT64_MAX)
absolute_time_t get_absolute_time(void);
absolute_time_t make_timeout_time_us(uint64_t us);
absolute_time_t make_timeout_time_ms(uint32_t ms);
static inline uint64_t to_us_since_boot(absolute_time_t t) { return t; }
static inline absolute_time_t delayed_by_us(absolute_time_t t, uint64_t us) {
    return (UINT64_MAX - t < us) ? at_the_end_of_time : t + us;
}
static inline bool time_reached(absolute_time_t t) {
    return get_absolute_time() >= t;
}

#ifdef __cplusplus
}
#endif
