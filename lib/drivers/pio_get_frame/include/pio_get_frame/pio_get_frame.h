// Frame receiver of the link from the application processor: chip select, clock and one data
// line, the processor the master. A PIO state machine samples the data line on each rising clock
// edge while chip select is low and packs the bits into bytes, most significant bit first; a DMA
// channel paced by the machine's receive request moves them into one of two frame buffers. The
// rising edge of chip select ends a frame: its interrupt hands a whole frame (exactly
// PIO_GET_FRAME_SIZE bytes) to the owner's callback, switches buffers and restarts the machine
// and the DMA. A shorter frame is dropped; bytes beyond the frame size are discarded.
//
// The delivered pointer is the frame exactly as received, and stays intact for one frame
// period: the buffer is written again only when the frame after the next one starts arriving.
// At most one receiver exists at a time.
#pragma once

#include <molt_hal/gpio.h>
#include <platform/rp2350/pio.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 258 x 144 grey frame. */
#define PIO_GET_FRAME_WIDTH 258u
#define PIO_GET_FRAME_HEIGHT 144u
#define PIO_GET_FRAME_SIZE (PIO_GET_FRAME_WIDTH * PIO_GET_FRAME_HEIGHT)
#define PIO_GET_FRAME_BUFFER_COUNT 2u

/* Runs in interrupt context: may only hand the pointer on (post without waiting). */
typedef void (*PioGetFrameCallbackRx)(const uint8_t* data, size_t size, void* context);

typedef struct {
    uint8_t data[PIO_GET_FRAME_SIZE];
} PioGetFrameBuffer;

typedef struct {
    GpioPin gpio_cs;
    GpioPin gpio_sck;
    GpioPin gpio_data;
    PIO pio;
    uint32_t sm;
    uint32_t offset;
    PioGetFrameBuffer frame_buffers[PIO_GET_FRAME_BUFFER_COUNT];
    volatile uint32_t current_frame; /* buffer being filled, 0 or 1 */
    uint32_t dma_rx_channel;
    volatile PioGetFrameCallbackRx callback_rx;
    void* volatile callback_context;
} PioGetFrame;

/* The receiver while it exists, else null. */
extern PioGetFrame* volatile pio_get_frame_instance;

/* Starts receiving. The pins must lie in one PIO GPIO window, chip select the lowest and data
 * the highest. A second receiver, or no free state machine, program space or DMA channel, is
 * fatal. */
PioGetFrame* pio_get_frame_init(const GpioPin* gpio_cs, const GpioPin* gpio_sck,
                                const GpioPin* gpio_data);
/* Null callback: frames are received and dropped. A null receiver is fatal. */
void pio_get_frame_set_callback_rx(PioGetFrame* instance, PioGetFrameCallbackRx callback,
                                   void* context);
/* Stops and frees the receiver; a null receiver is fatal. */
void pio_get_frame_deinit(PioGetFrame* instance);

#ifdef __cplusplus
}
#endif
