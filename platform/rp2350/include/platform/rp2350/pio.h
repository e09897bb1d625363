// The PIO blocks (pio0..pio2): state-machine claiming, program memory, state-machine
// configuration, FIFOs and interrupt flags.
#pragma once

#include <platform/rp2350/types.h>

typedef struct pio_inst* PIO;
#ifdef __cplusplus
extern "C" {
#endif
extern struct pio_inst pio0_inst, pio1_inst, pio2_inst;
#define pio0 (&pio0_inst)
#define pio1 (&pio1_inst)
#define pio2 (&pio2_inst)
#define NUM_PIOS 3
#define NUM_PIO_STATE_MACHINES 4
#define PIO_INSTRUCTION_COUNT 32

typedef struct pio_program {
    const uint16_t* instructions;
    uint8_t length;
    int8_t origin;  // -1: anywhere
    uint8_t pio_version;
} pio_program_t;

enum pio_fifo_join { PIO_FIFO_JOIN_NONE = 0, PIO_FIFO_JOIN_TX = 1, PIO_FIFO_JOIN_RX = 2 };

typedef struct {
    uint16_t clkdiv_int;
    uint8_t clkdiv_frac;
    uint8_t out_base, out_count, set_base, set_count, sideset_base, sideset_bits, in_base,
        jmp_pin;
    uint8_t wrap_target, wrap;
    bool sideset_optional, sideset_pindirs;
    bool out_shift_right, autopull, in_shift_right, autopush;
    uint8_t pull_threshold, push_threshold;
    uint8_t fifo_join;
} pio_sm_config;

static inline pio_sm_config pio_get_default_sm_config(void) {
    pio_sm_config c = {};
    c.clkdiv_int = 1;
    c.wrap = 31;
    c.out_shift_right = true;
    c.in_shift_right = true;
    c.pull_threshold = 32;
    c.push_threshold = 32;
    return c;
}
static inline void sm_config_set_out_pins(pio_sm_config* c, uint base, uint count) {
    c->out_base = (uint8_t)base;
    c->out_count = (uint8_t)count;
}
static inline void sm_config_set_set_pins(pio_sm_config* c, uint base, uint count) {
    c->set_base = (uint8_t)base;
    c->set_count = (uint8_t)count;
}
static inline void sm_config_set_in_pins(pio_sm_config* c, uint base) { c->in_base = (uint8_t)base; }
static inline void sm_config_set_sideset_pins(pio_sm_config* c, uint base) {
    c->sideset_base = (uint8_t)base;
}
static inline void sm_config_set_sideset(pio_sm_config* c, uint bits, bool optional, bool pindirs) {
    c->sideset_bits = (uint8_t)bits;
    c->sideset_optional = optional;
    c->sideset_pindirs = pindirs;
}
static inline void sm_config_set_jmp_pin(pio_sm_config* c, uint pin) { c->jmp_pin = (uint8_t)pin; }
static inline void sm_config_set_wrap(pio_sm_config* c, uint target, uint wrap) {
    c->wrap_target = (uint8_t)target;
    c->wrap = (uint8_t)wrap;
}
static inline void sm_config_set_clkdiv_int_frac8(pio_sm_config* c, uint32_t div_int, uint8_t frac) {
    c->clkdiv_int = (uint16_t)div_int;
    c->clkdiv_frac = frac;
}
static inline void sm_config_set_clkdiv(pio_sm_config* c, float div) {
    const uint32_t i = (uint32_t)div;
    sm_config_set_clkdiv_int_frac8(c, i, (uint8_t)((div - (float)i) * 256.0f));
}
static inline void sm_config_set_out_shift(pio_sm_config* c, bool shift_right, bool autopull,
                                           uint threshold) {
    c->out_shift_right = shift_right;
    c->autopull = autopull;
    c->pull_threshold = (uint8_t)threshold;
}
static inline void sm_config_set_in_shift(pio_sm_config* c, bool shift_right, bool autopush,
                                          uint threshold) {
    c->in_shift_right = shift_right;
    c->autopush = autopush;
    c->push_threshold = (uint8_t)threshold;
}
static inline void sm_config_set_fifo_join(pio_sm_config* c, enum pio_fifo_join join) {
    c->fifo_join = (uint8_t)join;
}

uint pio_get_index(PIO pio);
PIO pio_get_instance(uint index);
uint pio_get_funcsel(PIO pio);  // GPIO_FUNC_PIO0 + index

// Program memory. Adding a program that does not fit is misuse (panic).
bool pio_can_add_program(PIO pio, const pio_program_t* program);
uint pio_add_program(PIO pio, const pio_program_t* program);
void pio_remove_program(PIO pio, const pio_program_t* program, uint loaded_offset);

// Claiming. `required` turns "none free" into a panic; otherwise -1.
int pio_claim_unused_sm(PIO pio, bool required);
void pio_sm_claim(PIO pio, uint sm);
void pio_sm_unclaim(PIO pio, uint sm);
bool pio_sm_is_claimed(PIO pio, uint sm);
// Finds a block that reaches GPIOs gpio_base..gpio_base+gpio_count-1, has a free state machine
// and room for the program; claims and loads. False when there is none.
bool pio_claim_free_sm_and_add_program_for_gpio_range(const pio_program_t* program, PIO* pio,
                                                      uint* sm, uint* offset, uint gpio_base,
                                                      uint gpio_count, bool set_gpio_base);
void pio_remove_program_and_unclaim_sm(const pio_program_t* program, PIO pio, uint sm,
                                       uint offset);

// State machines.
int pio_sm_init(PIO pio, uint sm, uint initial_pc, const pio_sm_config* config);
void pio_sm_set_enabled(PIO pio, uint sm, bool enabled);
void pio_sm_set_clkdiv_int_frac8(PIO pio, uint sm, uint32_t div_int, uint8_t frac);
void pio_sm_set_clkdiv(PIO pio, uint sm, float div);
void pio_sm_restart(PIO pio, uint sm);
void pio_sm_clear_fifos(PIO pio, uint sm);
// Runs one instruction at once; only unconditional jumps (0x0000 | target) are supported.
void pio_sm_exec(PIO pio, uint sm, uint instr);
int pio_sm_set_consecutive_pindirs(PIO pio, uint sm, uint pin_base, uint pin_count, bool is_out);
void pio_gpio_init(PIO pio, uint pin);  // selects the block's function on the pin
// The block samples `pin` without its two-flop input synchroniser (bypass) or with it.
void pio_set_input_sync_bypass(PIO pio, uint pin, bool bypass);

void pio_sm_put(PIO pio, uint sm, uint32_t data);
void pio_sm_put_blocking(PIO pio, uint sm, uint32_t data);
uint32_t pio_sm_get(PIO pio, uint sm);
uint32_t pio_sm_get_blocking(PIO pio, uint sm);
bool pio_sm_is_tx_fifo_full(PIO pio, uint sm);
bool pio_sm_is_tx_fifo_empty(PIO pio, uint sm);
bool pio_sm_is_rx_fifo_empty(PIO pio, uint sm);
bool pio_sm_is_rx_fifo_full(PIO pio, uint sm);
uint pio_sm_get_tx_fifo_level(PIO pio, uint sm);
uint pio_sm_get_rx_fifo_level(PIO pio, uint sm);
// FIFO addresses for DMA, and the data-request numbers that pace them.
const volatile void* pio_sm_rxf_address(PIO pio, uint sm);
volatile void* pio_sm_txf_address(PIO pio, uint sm);
uint pio_get_dreq(PIO pio, uint sm, bool is_tx);

// The block's interrupt flags 0..7.
bool pio_interrupt_get(PIO pio, uint flag);
void pio_interrupt_clear(PIO pio, uint flag);

#ifdef __cplusplus
}
#endif
