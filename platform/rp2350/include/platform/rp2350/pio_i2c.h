// An I2C master made of a PIO state machine running the I2C program: open-drain lines through
// inverted output enables, the pads' pull-ups on.
#pragma once

#include <platform/rp2350/pio.h>

typedef struct pio_i2c_inst pio_i2c_inst_t;

#ifdef __cplusplus
extern "C" {
#endif

// Claims a free state machine on a block that reaches both pins, loads the program, sets the
// divider to clk_sys / (32 * speed_hz). No free state machine is misuse (panic).
pio_i2c_inst_t* pio_i2c_init(uint sda, uint scl, uint speed_hz);
void pio_i2c_deinit(pio_i2c_inst_t* inst);
// 0 on success, -1 when the device does not acknowledge, -2 when `deadline_us` (absolute,
// 0: no limit) passes first. After an error a stop is sent unless `nostop`.
int pio_i2c_write_blocking(pio_i2c_inst_t* inst, uint8_t addr, const uint8_t* src, size_t len,
                           bool nostop, uint64_t deadline_us);
int pio_i2c_read_blocking(pio_i2c_inst_t* inst, uint8_t addr, uint8_t* dst, size_t len,
                          bool nostop, uint64_t deadline_us);

#ifdef __cplusplus
}
#endif
