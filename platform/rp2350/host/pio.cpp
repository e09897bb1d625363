// PIO blocks over the simulated blocks, and the programs the platform ships.
#include "host.h"

#include <platform/rp2350/clocks.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/pio.h>
#include <platform/rp2350/pio_programs.h>

using namespace platform_host;

// Carries the PIO calls over to the simulated blocks of the current chip. A PIO handle is the
// address of one of three static instances; block() checks it and turns its index into the
// simulated block, and check_sm() guards the state machine number. The usual order is to add a
// program, claim a state machine, initialise it with the load offset and a configuration, then
// enable it. Data then moves through put and get, called directly or by DMA through registered
// endpoints.
struct pio_inst {
    uint index;
};
struct pio_inst pio0_inst = {0}, pio1_inst = {1}, pio2_inst = {2};

// Transmit-only UART, 8N1, eight cycles per bit, side-set pin = TX:
//   pull       side 1 [7]   ; idle high while waiting, stop bit
//   set x, 7   side 0 [7]   ; start bit
// bitloop:
//   out pins, 1
//   jmp x-- bitloop [6]
static const uint16_t kUartTxInstructions[] = {0x9fa0, 0xf727, 0x6001, 0x0642};
// Four instructions; the origin of -1 lets the program load at any free offset, so callers must
// keep the offset that pio_add_program returns.
extern "C" const pio_program_t uart_tx_program = {kUartTxInstructions, 4, -1, 0};

// The I2C master program's slot in instruction memory. The simulated chip runs the I2C master
// by its functional model (pio_i2c.h); this listing only reserves the program's place.
static const uint16_t kI2cInstructions[] = {0x0000};
extern "C" const pio_program_t i2c_program = {kI2cInstructions, 1, -1, 0};

namespace {

// Compares the handle with the three known instances before pio->index is used, so a null or
// foreign pointer is reported instead of being read.
sim::PioBlock& block(PIO pio) {
    if (pio != pio0 && pio != pio1 && pio != pio2) {
        fail("pio: not a PIO instance");
    }
    return *chip().pio[pio->index];
}

// The same limit sizes the second dimension of g_fifo_words, so the DMA address functions call
// this before indexing it.
void check_sm(uint sm) {
    if (sm >= NUM_PIO_STATE_MACHINES) {
        fail("pio: state machine out of range");
    }
}

// Index [0] is the TX word and [1] the RX word of a state machine. Only the addresses matter here:
// they are unique and stable keys for DMA endpoints, and the data itself goes through put and get.
uint32_t g_fifo_words[NUM_PIOS][NUM_PIO_STATE_MACHINES][2];  // DMA addresses of the FIFOs

// The debug UART and any other PIO UART transmitter hand their bytes to the chip's sinks.
const bool g_models = [] {
    // Runs during static initialisation, for its side effect; the bool only gives the initialiser
    // something to set. The model is registered with the instruction array that uart_tx_program
    // points to.
    sim::PioBlock::register_model(
        kUartTxInstructions,
        std::make_shared<sim::PioUartTxModel>([](unsigned pin, uint8_t byte) {
            // With no current chip there is no sink to receive the byte, so it is dropped.
            if (sim::Chip* c = sim::Chip::current()) {
                c->pio_uart_byte(pin, byte);
            }
        }));
    return true;
}();

// Copies the configuration field by field. A field added to pio_sm_config has no effect in the
// simulation until it is copied here too.
sim::PioSmConfig to_model(const pio_sm_config& c) {
    sim::PioSmConfig m;
    m.clkdiv_int = c.clkdiv_int;
    m.clkdiv_frac = c.clkdiv_frac;
    m.out_base = c.out_base;
    m.out_count = c.out_count;
    m.set_base = c.set_base;
    m.set_count = c.set_count;
    m.sideset_base = c.sideset_base;
    m.sideset_bits = c.sideset_bits;
    m.in_base = c.in_base;
    m.jmp_pin = c.jmp_pin;
    m.wrap_target = c.wrap_target;
    m.wrap = c.wrap;
    m.out_shift_right = c.out_shift_right;
    m.autopull = c.autopull;
    m.in_shift_right = c.in_shift_right;
    m.autopush = c.autopush;
    m.pull_threshold = c.pull_threshold;
    m.push_threshold = c.push_threshold;
    m.fifo_join = c.fifo_join;
    return m;
}

}  // namespace

extern "C" uint pio_get_index(PIO pio) {
    // Called only for its handle check; the returned block is not needed.
    block(pio);
    return pio->index;
}
extern "C" PIO pio_get_instance(uint index) {
    if (index >= NUM_PIOS) {
        fail("pio: instance out of range");
    }
    return index == 0 ? pio0 : index == 1 ? pio1 : pio2;
}
// Relies on the PIO function numbers being consecutive: pio2 gives GPIO_FUNC_PIO0 + 2.
extern "C" uint pio_get_funcsel(PIO pio) { return GPIO_FUNC_PIO0 + pio_get_index(pio); }

extern "C" bool pio_can_add_program(PIO pio, const pio_program_t* program) {
    enter();
    return block(pio).can_add(program->instructions, program->length, program->origin);
}

// Treats lack of space as a failure, so a caller that can cope with a full block should ask
// pio_can_add_program first.
extern "C" uint pio_add_program(PIO pio, const pio_program_t* program) {
    enter();
    const int offset = block(pio).add(program->instructions, program->length, program->origin);
    if (offset < 0) {
        fail("pio: no program space");
    }
    return static_cast<uint>(offset);
}

extern "C" void pio_remove_program(PIO pio, const pio_program_t* program, uint loaded_offset) {
    enter();
    block(pio).remove(program->instructions, program->length, loaded_offset);
}

// With required false, a negative result tells the caller that no state machine is free, and it
// must be tested before being used as a uint.
extern "C" int pio_claim_unused_sm(PIO pio, bool required) {
    enter();
    const int sm = block(pio).claim_unused();
    if (sm < 0 && required) {
        fail("pio: no free state machine");
    }
    return sm;
}

extern "C" void pio_sm_claim(PIO pio, uint sm) {
    enter();
    check_sm(sm);
    // A second claim of the same state machine is reported as an error, which exposes two drivers
    // trying to share it.
    if (block(pio).sm(sm).claimed) {
        fail("pio: state machine already claimed");
    }
    block(pio).claim(sm);
}

extern "C" void pio_sm_unclaim(PIO pio, uint sm) {
    enter();
    check_sm(sm);
    block(pio).unclaim(sm);
}

extern "C" bool pio_sm_is_claimed(PIO pio, uint sm) {
    check_sm(sm);
    return block(pio).sm(sm).claimed;
}

// Takes the first block that has both program space and a free state machine. The three outputs
// are written only on success; after a false return they keep their old contents.
extern "C" bool pio_claim_free_sm_and_add_program_for_gpio_range(const pio_program_t* program,
                                                                 PIO* pio_out, uint* sm_out,
                                                                 uint* offset_out, uint gpio_base,
                                                                 uint gpio_count,
                                                                 bool set_gpio_base) {
    enter();
    (void)set_gpio_base;
    if (gpio_base + gpio_count > NUM_BANK0_GPIOS) {
        return false;
    }
    // A block reaches 32 consecutive GPIOs: 0-31, or 16-47 with its GPIO base moved.
    const bool reachable = gpio_base + gpio_count <= 32 || gpio_base >= 16;
    if (!reachable) {
        return false;
    }
    for (uint i = 0; i < NUM_PIOS; i++) {
        sim::PioBlock& b = *chip().pio[i];
        // Space is tested before claiming, so a block without room is skipped without leaving a
        // state machine claimed.
        if (!b.can_add(program->instructions, program->length, program->origin)) {
            continue;
        }
        const int sm = b.claim_unused();
        if (sm < 0) {
            continue;
        }
        *pio_out = pio_get_instance(i);
        *sm_out = static_cast<uint>(sm);
        *offset_out = static_cast<uint>(b.add(program->instructions, program->length,
                                              program->origin));
        return true;
    }
    return false;
}

// Undoes the combined claim above; sm and offset must be the values it returned, and pio the block
// it chose.
extern "C" void pio_remove_program_and_unclaim_sm(const pio_program_t* program, PIO pio, uint sm,
                                                  uint offset) {
    enter();
    check_sm(sm);
    block(pio).unclaim(sm);
    block(pio).remove(program->instructions, program->length, offset);
}

extern "C" int pio_sm_init(PIO pio, uint sm, uint initial_pc, const pio_sm_config* config) {
    enter();
    check_sm(sm);
    // A null config selects the defaults.
    const pio_sm_config c = config ? *config : pio_get_default_sm_config();
    sim::PioBlock& b = block(pio);
    // The block receives the current system clock before the state machine is set up, because its
    // divider is relative to that clock.
    b.clk_sys_hz = clock_get_hz(clk_sys);
    b.init_sm(sm, initial_pc, to_model(c));
    return PICO_OK;
}

extern "C" void pio_sm_set_enabled(PIO pio, uint sm, bool enabled) {
    enter();
    check_sm(sm);
    block(pio).set_enabled(sm, enabled);
}

extern "C" void pio_sm_set_clkdiv_int_frac8(PIO pio, uint sm, uint32_t div_int, uint8_t frac) {
    enter();
    check_sm(sm);
    block(pio).set_clkdiv(sm, static_cast<uint16_t>(div_int), frac);
}

extern "C" void pio_sm_set_clkdiv(PIO pio, uint sm, float div) {
    const uint32_t i = static_cast<uint32_t>(div);
    // The fraction is truncated to 256ths: 2.5 becomes 2 and 128, and 1.999 becomes 1 and 255.
    pio_sm_set_clkdiv_int_frac8(pio, sm, i, static_cast<uint8_t>((div - static_cast<float>(i)) * 256));
}

extern "C" void pio_sm_restart(PIO pio, uint sm) {
    enter();
    check_sm(sm);
    block(pio).restart(sm);
}

extern "C" void pio_sm_clear_fifos(PIO pio, uint sm) {
    enter();
    check_sm(sm);
    block(pio).clear_fifos(sm);
}

extern "C" void pio_sm_exec(PIO pio, uint sm, uint instr) {
    enter();
    check_sm(sm);
    // The mask covers the opcode bits 15-13 and the jump condition bits 7-5, which are all zero
    // for an unconditional jump. 0x0005 passes and jumps to address 5; 0x0045 carries a condition
    // and is refused. Delay and side-set bits 12-8 are accepted but not passed on.
    if ((instr & 0xE0E0) != 0) {
        fail("pio: only unconditional jumps can be executed directly");
    }
    block(pio).exec_jump(sm, instr & 31);
}

extern "C" int pio_sm_set_consecutive_pindirs(PIO pio, uint sm, uint pin_base, uint pin_count,
                                              bool is_out) {
    enter();
    check_sm(sm);
    if (pin_base + pin_count > NUM_BANK0_GPIOS) {
        fail("pio: pins out of range");
    }
    uint32_t mask = 0;
    for (uint p = pin_base; p < pin_base + pin_count && p < 32; p++) {
        mask |= 1u << p;
    }
    // The first mask selects the pins and the second gives their directions. Base 4 with 3 pins
    // gives 0x70, paired with 0x70 for output or 0 for input.
    block(pio).set_pindirs(sm, mask, is_out ? mask : 0);
    return PICO_OK;
}

// Only routes the pin to the block; the direction is set separately through
// pio_sm_set_consecutive_pindirs.
extern "C" void pio_gpio_init(PIO pio, uint pin) {
    gpio_set_function(pin, static_cast<gpio_function_t>(pio_get_funcsel(pio)));
}

extern "C" void pio_set_input_sync_bypass(PIO pio, uint pin, bool bypass) {
    enter();
    if (pin >= NUM_BANK0_GPIOS) {
        fail("pio: pin out of range");
    }
    block(pio).set_input_sync_bypass(1u << (pin & 31), bypass);
}

extern "C" void pio_sm_put(PIO pio, uint sm, uint32_t data) {
    enter();
    check_sm(sm);
    (void)block(pio).put(sm, data);  // a full FIFO drops the word, as the chip does
}

extern "C" void pio_sm_put_blocking(PIO pio, uint sm, uint32_t data) {
    enter();
    check_sm(sm);
    sim::PioBlock& b = block(pio);
    wait_until([&]() { return b.put(sm, data); });
}

// The success result of get is discarded, so a caller that must tell a received word from none
// checks pio_sm_is_rx_fifo_empty first.
extern "C" uint32_t pio_sm_get(PIO pio, uint sm) {
    enter();
    check_sm(sm);
    uint32_t w = 0;
    (void)block(pio).get(sm, &w);
    return w;
}

extern "C" uint32_t pio_sm_get_blocking(PIO pio, uint sm) {
    enter();
    check_sm(sm);
    sim::PioBlock& b = block(pio);
    uint32_t w = 0;
    wait_until([&]() { return b.get(sm, &w); });
    return w;
}

extern "C" bool pio_sm_is_tx_fifo_full(PIO pio, uint sm) {
    check_sm(sm);
    poll_cost();
    const sim::PioSm& s = block(pio).sm(sm);
    // Joining the FIFOs changes how many words a direction holds, so the depth is asked of the
    // state machine.
    return s.tx.size() >= s.tx_depth();
}
extern "C" bool pio_sm_is_tx_fifo_empty(PIO pio, uint sm) {
    check_sm(sm);
    poll_cost();
    return block(pio).sm(sm).tx.empty();
}
extern "C" bool pio_sm_is_rx_fifo_empty(PIO pio, uint sm) {
    check_sm(sm);
    poll_cost();
    return block(pio).sm(sm).rx.empty();
}
extern "C" bool pio_sm_is_rx_fifo_full(PIO pio, uint sm) {
    check_sm(sm);
    const sim::PioSm& s = block(pio).sm(sm);
    return s.rx.size() >= s.rx_depth();
}
extern "C" uint pio_sm_get_tx_fifo_level(PIO pio, uint sm) {
    check_sm(sm);
    return static_cast<uint>(block(pio).sm(sm).tx.size());
}
extern "C" uint pio_sm_get_rx_fifo_level(PIO pio, uint sm) {
    check_sm(sm);
    return static_cast<uint>(block(pio).sm(sm).rx.size());
}

// Registers the endpoint as well as returning its address, so DMA must use an address obtained
// from this call. The callback captures the indexes and looks up the chip when it runs.
extern "C" volatile void* pio_sm_txf_address(PIO pio, uint sm) {
    check_sm(sm);
    const uint i = pio_get_index(pio);
    uint32_t* addr = &g_fifo_words[i][sm][0];
    chip().dma.add_endpoint(reinterpret_cast<uintptr_t>(addr),
                            {[i, sm](uint32_t v) { return chip().pio[i]->put(sm, v); }, nullptr});
    return addr;
}

// The receiving counterpart: only the read callback is supplied, since DMA takes words out of this
// FIFO.
extern "C" const volatile void* pio_sm_rxf_address(PIO pio, uint sm) {
    check_sm(sm);
    const uint i = pio_get_index(pio);
    uint32_t* addr = &g_fifo_words[i][sm][1];
    chip().dma.add_endpoint(reinterpret_cast<uintptr_t>(addr),
                            {nullptr, [i, sm](uint32_t* v) { return chip().pio[i]->get(sm, v); }});
    return addr;
}

extern "C" uint pio_get_dreq(PIO pio, uint sm, bool is_tx) {
    check_sm(sm);
    // Each block has eight request numbers, four for TX and then four for RX. RX of state machine
    // 3 on pio2 is 2 * 8 + 4 + 3 = 23.
    return pio_get_index(pio) * 8 + (is_tx ? 0 : 4) + sm;
}

extern "C" bool pio_interrupt_get(PIO pio, uint flag) {
    if (flag > 7) {
        fail("pio: interrupt flag out of range");
    }
    return (block(pio).irq_flags() >> flag) & 1;
}

extern "C" void pio_interrupt_clear(PIO pio, uint flag) {
    if (flag > 7) {
        fail("pio: interrupt flag out of range");
    }
    block(pio).clear_irq_flags(static_cast<uint8_t>(1u << flag));
}

// The offset must be where uart_tx_program was loaded, as it becomes the initial program counter.
// Enabling comes last, once pin and configuration are in place.
extern "C" void uart_tx_program_init(PIO pio, uint sm, uint offset, uint pin_tx, uint baud) {
    enter();
    if (baud == 0) {
        fail("uart_tx: baud rate 0");
    }
    // The line idles high: output latch 1 before the pin becomes an output.
    pio_sm_set_consecutive_pindirs(pio, sm, pin_tx, 1, true);
    pio_gpio_init(pio, pin_tx);
    pio_sm_config c = pio_get_default_sm_config();
    // Shifts right so the least significant bit leaves first, as a UART expects. Autopull stays
    // off because the program pulls explicitly.
    sm_config_set_out_shift(&c, true, false, 32);
    sm_config_set_out_pins(&c, pin_tx, 1);
    sm_config_set_sideset_pins(&c, pin_tx);
    // One of the two bits is the enable flag of the optional side-set, the other the pin value.
    // That leaves three delay bits, enough for the program's longest delay of 7.
    sm_config_set_sideset(&c, 2, true, false);
    sm_config_set_fifo_join(&c, PIO_FIFO_JOIN_TX);
    // Eight cycles make one bit: at 150 MHz and 115200 baud the divider is about 162.76.
    const float div = static_cast<float>(clock_get_hz(clk_sys)) / (8.0f * static_cast<float>(baud));
    sm_config_set_clkdiv(&c, div);
    pio_sm_init(pio, sm, offset, &c);
    pio_sm_set_enabled(pio, sm, true);
}
