// The chip's smaller blocks: timers and alarms, PWM slices, the ADC, DMA channels, clocks and
// the ring oscillator, the inter-core FIFO with core 1 held in its boot ROM.
#pragma once

#include <sim/chip/adc.h>
#include <sim/chip/clocks.h>
#include <sim/chip/dma.h>
#include <sim/chip/pwm.h>
#include <sim/chip/sio_fifo.h>
#include <sim/chip/timers.h>
