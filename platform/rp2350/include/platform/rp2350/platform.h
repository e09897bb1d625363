// Everything of the RP2350 platform layer.
#pragma once

#include <platform/rp2350/adc.h>
#include <platform/rp2350/bootrom.h>
#include <platform/rp2350/clocks.h>
#include <platform/rp2350/dma.h>
#include <platform/rp2350/flash.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/i2c.h>
#include <platform/rp2350/irq.h>
#include <platform/rp2350/multicore.h>
#include <platform/rp2350/pio.h>
#include <platform/rp2350/pio_i2c.h>
#include <platform/rp2350/pio_programs.h>
#include <platform/rp2350/pwm.h>
#include <platform/rp2350/ram_func.h>
#include <platform/rp2350/sync.h>
#include <platform/rp2350/timer.h>
#include <platform/rp2350/types.h>
#include <platform/rp2350/uart.h>
#include <platform/rp2350/unique_id.h>
#include <platform/rp2350/watchdog.h>
