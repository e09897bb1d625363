// JD9853 panel on a four-line serial bus, driven through the HSTX block fed by DMA.
//
// The panel shows a 258 x 144 grey frame, one byte per pixel in row order (0x00 black, 0xFF
// white; the panel keeps the upper six bits). A frame handed over is copied into the driver's
// transfer buffer and sent on the panel's next tearing-effect pulse, so it never tears. A caller
// may instead draw the frame straight into the transfer buffer: it acquires the buffer (waiting
// while a frame is in flight), draws, and hands the same buffer over, so nothing is copied.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISPLAY_JD9853_WIDTH 258u
#define DISPLAY_JD9853_HEIGHT 144u
#define DISPLAY_JD9853_FRAME_SIZE (DISPLAY_JD9853_WIDTH * DISPLAY_JD9853_HEIGHT)

/* Controller commands used by name. */
typedef enum : uint8_t {
    DisplayJd9853RegSwreset = 0x01,
    DisplayJd9853RegSlpout = 0x11,
    DisplayJd9853RegDispon = 0x29,
    DisplayJd9853RegCaset = 0x2A,
    DisplayJd9853RegPaset = 0x2B,
    DisplayJd9853RegRamwr = 0x2C,
    DisplayJd9853RegTeon = 0x35,
    DisplayJd9853RegMadctl = 0x36,
    DisplayJd9853RegColmod = 0x3A,
} DisplayJd9853Reg;

typedef struct DisplayJd9853QSPI DisplayJd9853QSPI;

/* Brings the panel up (reset, initialisation table, a white frame, display on) and returns the
 * driver. Once only: a second call crashes. Takes about a second when no panel answers. */
DisplayJd9853QSPI* display_jd9853_qspi_init(void);

/* Copies a frame of exactly DISPLAY_JD9853_FRAME_SIZE bytes (any other size crashes) and arms
 * its transfer for the next tearing-effect pulse; waits while the previous frame is still in
 * flight. Returns at once, sending nothing, when the panel is not connected. */
void display_jd9853_qspi_write_buffer(DisplayJd9853QSPI* display, const uint8_t* data,
                                      size_t size);

/* The transfer buffer's frame, for drawing the next frame in place: waits while the previous frame
 * is still in flight; the caller then owns the buffer until it hands it over with
 * display_jd9853_qspi_write_buffer (the same pointer: armed, not copied). Without a panel it
 * returns at once. Acquiring twice, or handing over another buffer while it is held, crashes. */
uint8_t* display_jd9853_qspi_acquire_buffer(DisplayJd9853QSPI* display);

/* Where the transfer buffer's frame lies (white from start-up), for a canvas drawn in place: it is
 * written only between display_jd9853_qspi_acquire_buffer and the hand-over. */
uint8_t* display_jd9853_qspi_get_buffer(DisplayJd9853QSPI* display);

/* Whether a panel answered at start-up. */
bool display_jd9853_qspi_is_connected(const DisplayJd9853QSPI* display);

/* The initialisation table: entries of length L (command plus parameters), delay D (x 5 ms),
 * the command and L - 1 parameters; a zero length ends it. */
extern const uint8_t jd9853_init_seq_2025_04_01_normal_white_mod[];
extern const size_t jd9853_init_seq_size;

#ifdef __cplusplus
}
#endif
