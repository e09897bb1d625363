// WS2812 strings: each string's pixels are shifted out by a PIO state machine running the
// four-instruction WS2812 program (800 kbit/s, GRB, most significant bit first), fed by one DMA
// channel shared by all strings. After a transfer the driver keeps the next one back until the
// string's bits have left the state machine and the line has then stayed low for the reset
// gap, so the LEDs latch what they received.
#pragma once

#include <molt/core/semaphore.h>
#include <platform/rp2350/pio.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The low time after the last bit that makes the LEDs latch, and the time one LED's 24 bits
 * take at 800 kbit/s. */
#define WS2812_RESET_GAP_US 400u
#define WS2812_US_PER_LED 30u

typedef struct {
    uint32_t pin;
    PIO pio;
    uint32_t sm;
    uint32_t offset;
} Ws2812Line;

typedef struct {
    Ws2812Line* lines;
    size_t line_count;
    MoltSemaphore* dma_busy; /* max 1, initial 1: held from a transfer's start to its gap's end */
    uint32_t dma_tx_channel;
    volatile int32_t reset_delay_alarm_id; /* 0 when no alarm is pending */
    /* The transfer in flight: when it started and how many words it carries. */
    volatile uint64_t transfer_start_us;
    volatile uint32_t transfer_words;
    /* Earliest start of the next transfer (set when the gap could not be timed by an alarm). */
    volatile uint64_t next_start_us;
} Ws2812;

/* The PIO program: one side-set pin, ten state-machine cycles per bit at 8 MHz. */
extern const uint16_t ws2812_program_instructions[4];

/* Claims a state machine and the program for each pin (in string order), one DMA channel and
 * DMA interrupt 1. Only one instance may exist; running out of state machines, program space
 * or DMA channels is a failed check. */
Ws2812* ws2812_init(const uint32_t* pins, size_t line_count);
/* Starts sending `count` words of `buffer` on string `line` and returns at once (after waiting
 * for the previous transfer and its reset gap). The buffer must stay unchanged until the next
 * call for any string returns. A missing instance or buffer, a count of 0 or a line out of range
 * is a failed check. */
void ws2812_write_buffer_dma(Ws2812* instance, size_t line, const uint32_t* buffer, size_t count);
/* Green in bits 31-24, red 23-16, blue 15-8. */
uint32_t ws2812_urgb_u32(uint8_t r, uint8_t g, uint8_t b);

#ifdef __cplusplus
}
#endif
