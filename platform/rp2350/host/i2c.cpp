// I2C controllers over the simulated controllers, and the PIO I2C master over the main bus.
#include "host.h"

#include <platform/rp2350/clocks.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/i2c.h>
#include <platform/rp2350/pio.h>
#include <platform/rp2350/pio_i2c.h>
#include <platform/rp2350/pio_programs.h>

#include <cstring>

using namespace platform_host;

// Offers two I2C masters: the chip's two controllers, reached through their register model, and a
// PIO master that works directly on the simulated bus joined to its pins. The blocking, deadline
// and timeout calls of the controllers all end in transfer, those of the PIO master in
// pio_transfer. An instance must be initialised before it is used; for the PIO master this also
// claims a state machine, which pio_i2c_deinit gives back. The two differ in their results: a
// successful PIO transfer returns 0, while the controller's own result is passed on.
struct i2c_inst {
    i2c_hw_t* hw;
    uint index;
};

namespace {
i2c_hw_t g_i2c_hw[2];

sim::I2cController& controller(uint index) { return index == 0 ? chip().i2c_0 : chip().i2c_1; }

// Registers a driver would poll in a loop. Marking them as status makes the read count as a poll,
// so that a waiting loop lets simulated time go on.
bool is_status(uint32_t offset) {
    return offset == sim::i2c_reg::kStatus || offset == sim::i2c_reg::kTxflr ||
           offset == sim::i2c_reg::kRxflr || offset == sim::i2c_reg::kRawIntrStat ||
           offset == sim::i2c_reg::kEnableStatus;
}

// Registers both controllers during static initialisation. The index is captured by value, since
// the loop variable is gone when the lambdas run.
const bool g_registered = [] {
    for (uint i = 0; i < 2; i++) {
        add_register_block({&g_i2c_hw[i], sizeof(i2c_hw_t),
                            [i](uint32_t off) { return controller(i).read_reg(off); },
                            [i](uint32_t off, uint32_t v) { controller(i).write_reg(off, v); },
                            is_status});
    }
    return true;
}();

// Compares the pointer with the two known instances before reading through it, so a null or
// foreign pointer halts here.
uint index_of(i2c_inst_t* i2c) {
    if (i2c != i2c0 && i2c != i2c1) {
        fail("i2c: not an I2C instance");
    }
    return i2c->index;
}

// Converts to the model's form, where 0 stands for no deadline. A real deadline of 0 therefore
// becomes 1, which has long passed, instead of turning into an endless wait.
uint64_t deadline_of(absolute_time_t until) {
    return until == at_the_end_of_time ? 0 : (until == 0 ? 1 : until);
}

// Common path of the controller transfers in both directions. Arguments are checked before the
// length, so a bad address halts even when there is nothing to send.
int transfer(i2c_inst_t* i2c, uint8_t addr, uint8_t* data, size_t len, bool read, bool nostop,
             absolute_time_t until) {
    enter();
    const uint index = index_of(i2c);
    if (addr > 0x7F || (len > 0 && data == nullptr)) {
        fail("i2c: bad transfer arguments");
    }
    if (len == 0) {
        return PICO_ERROR_GENERIC;  // the controller cannot send an address alone
    }
    return controller(index).master_transfer(addr, data, len, read, nostop, deadline_of(until));
}
}  // namespace

i2c_inst_t i2c0_inst = {&g_i2c_hw[0], 0};
i2c_inst_t i2c1_inst = {&g_i2c_hw[1], 1};

extern "C" i2c_hw_t* i2c_get_hw(i2c_inst_t* i2c) {
    index_of(i2c);
    return i2c->hw;
}
extern "C" uint i2c_get_index(i2c_inst_t* i2c) { return index_of(i2c); }
extern "C" i2c_inst_t* i2c_get_instance(uint index) {
    if (index > 1) {
        fail("i2c: instance out of range");
    }
    return index == 0 ? i2c0 : i2c1;
}

// Accepts 1 Hz to 1 MHz and returns the requested rate itself, not one rounded by a clock divider.
extern "C" uint i2c_set_baudrate(i2c_inst_t* i2c, uint baudrate) {
    enter();
    if (baudrate == 0 || baudrate > 1000000) {
        fail("i2c: baud rate out of range");
    }
    controller(index_of(i2c)).set_baud(baudrate);
    return baudrate;
}

extern "C" uint i2c_init(i2c_inst_t* i2c, uint baudrate) {
    enter();
    sim::I2cController& c = controller(index_of(i2c));
    c.reset();
    // The controller is held disabled while its mode and thresholds are written, because this type
    // of controller takes configuration in that state. It is enabled again once the baud rate is
    // set.
    c.write_reg(sim::i2c_reg::kEnable, 0);
    c.write_reg(sim::i2c_reg::kCon, sim::i2c_reg::kConMasterMode | sim::i2c_reg::kConSlaveDisable |
                                        I2C_IC_CON_IC_RESTART_EN_BITS | (2u << 1));
    c.write_reg(sim::i2c_reg::kRxTl, 0);
    c.write_reg(sim::i2c_reg::kTxTl, 0);
    const uint rate = i2c_set_baudrate(i2c, baudrate);
    c.write_reg(sim::i2c_reg::kEnable, 1);
    return rate;
}

extern "C" void i2c_deinit(i2c_inst_t* i2c) {
    enter();
    controller(index_of(i2c)).reset();
}

extern "C" void i2c_set_slave_mode(i2c_inst_t* i2c, bool slave, uint8_t addr) {
    enter();
    sim::I2cController& c = controller(index_of(i2c));
    // Remembered so that a controller that was off stays off after the mode change.
    const uint32_t was_enabled = c.read_reg(sim::i2c_reg::kEnable) & 1;
    c.write_reg(sim::i2c_reg::kEnable, 0);
    uint32_t con = c.read_reg(sim::i2c_reg::kCon);
    if (slave) {
        // Master mode and slave disable are switched as a pair in both branches; changing one
        // alone would leave the controller in neither role.
        con &= ~(sim::i2c_reg::kConMasterMode | sim::i2c_reg::kConSlaveDisable);
        c.write_reg(sim::i2c_reg::kCon, con);
        // Keeps a seven-bit address: 0x97 is stored as 0x17. Going back to master mode leaves this
        // register as it is.
        c.write_reg(sim::i2c_reg::kSar, addr & 0x7F);
    } else {
        con |= sim::i2c_reg::kConMasterMode | sim::i2c_reg::kConSlaveDisable;
        c.write_reg(sim::i2c_reg::kCon, con);
    }
    c.write_reg(sim::i2c_reg::kEnable, was_enabled);
}

extern "C" int i2c_write_blocking_until(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src,
                                        size_t len, bool nostop, absolute_time_t until) {
    // The cast lets both directions share one helper; it relies on the controller just reading the
    // buffer when read is false.
    return transfer(i2c, addr, const_cast<uint8_t*>(src), len, false, nostop, until);
}
extern "C" int i2c_read_blocking_until(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len,
                                       bool nostop, absolute_time_t until) {
    return transfer(i2c, addr, dst, len, true, nostop, until);
}
extern "C" int i2c_write_timeout_us(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src,
                                    size_t len, bool nostop, uint timeout_us) {
    // The timeout becomes one absolute deadline here, so it covers the transfer as a whole and
    // does not start again for each byte.
    return i2c_write_blocking_until(i2c, addr, src, len, nostop, make_timeout_time_us(timeout_us));
}
extern "C" int i2c_read_timeout_us(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len,
                                   bool nostop, uint timeout_us) {
    return i2c_read_blocking_until(i2c, addr, dst, len, nostop, make_timeout_time_us(timeout_us));
}
extern "C" int i2c_write_blocking(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len,
                                  bool nostop) {
    return i2c_write_blocking_until(i2c, addr, src, len, nostop, at_the_end_of_time);
}
extern "C" int i2c_read_blocking(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len,
                                 bool nostop) {
    return i2c_read_blocking_until(i2c, addr, dst, len, nostop, at_the_end_of_time);
}

extern "C" size_t i2c_get_write_available(i2c_inst_t* i2c) {
    // Free space is depth minus fill level: with a depth of 16 and 5 entries queued, 11 more fit.
    return I2C_FIFO_DEPTH - controller(index_of(i2c)).read_reg(sim::i2c_reg::kTxflr);
}
extern "C" size_t i2c_get_read_available(i2c_inst_t* i2c) {
    return controller(index_of(i2c)).read_reg(sim::i2c_reg::kRxflr);
}
extern "C" uint8_t i2c_read_byte_raw(i2c_inst_t* i2c) {
    // The data register is wider than a byte; the cast drops the bits above the received data.
    return static_cast<uint8_t>(controller(index_of(i2c)).read_reg(sim::i2c_reg::kDataCmd));
}
extern "C" void i2c_write_byte_raw(i2c_inst_t* i2c, uint8_t value) {
    controller(index_of(i2c)).write_reg(sim::i2c_reg::kDataCmd, value);
}

// ---- the PIO I2C master ----

struct pio_i2c_inst {
    PIO pio;
    uint sm;
    // Where the program was loaded; needed again to remove it.
    uint offset;
    uint sda, scl;
    uint speed;
    // Passed by address to the bus transfer, so its value carries over from one transfer to the
    // next; init starts it at 0.
    uint32_t frac_ns;
    // Null when the chip has no bus on this pin pair; transfers then fail as if nobody answered.
    sim::I2cBus* bus;
    // Set by init and cleared by deinit; transfers and deinit halt without it.
    bool used;
};

// One instance per state machine that could run the program; no heap needed.
static pio_i2c_inst g_pio_i2c[NUM_PIOS * NUM_PIO_STATE_MACHINES];

extern "C" pio_i2c_inst_t* pio_i2c_init(uint sda, uint scl, uint speed_hz) {
    enter();
    if (sda >= NUM_BANK0_GPIOS || scl >= NUM_BANK0_GPIOS || speed_hz == 0) {
        fail("pio_i2c: bad arguments");
    }
    PIO pio = nullptr;
    uint sm = 0, offset = 0;
    // The PIO must reach both pins, in whichever order they come: SDA 5 and SCL 4 give base 4 and
    // count 2.
    const uint base = sda < scl ? sda : scl;
    const uint count = (sda > scl ? sda : scl) - base + 1;
    if (!pio_claim_free_sm_and_add_program_for_gpio_range(&i2c_program, &pio, &sm, &offset, base,
                                                          count, true)) {
        fail("pio_i2c: no free state machine");
    }
    pio_sm_config c = pio_get_default_sm_config();
    // The divider assumes 32 state machine cycles per bit: 150 MHz and 100 kHz give 150000000 /
    // 3200000 = 46, the fraction dropped. A result of 0 is raised to 1 below, because a divider of
    // 0 does not mean the fastest clock.
    const uint32_t div = clock_get_hz(clk_sys) / (32u * speed_hz);
    sm_config_set_clkdiv_int_frac8(&c, div ? div : 1, 0);
    sm_config_set_out_pins(&c, sda, 1);
    sm_config_set_set_pins(&c, sda, 1);
    sm_config_set_in_pins(&c, sda);
    sm_config_set_sideset_pins(&c, scl);
    sm_config_set_jmp_pin(&c, sda);
    // The state machine's pin directions are 1 when idle: inverted, the output enable is off
    // and the lines are released to their pull-ups (a direction of 0 pulls them low). They are
    // set before the pins are handed to the PIO, so that connecting them makes no glitch.
    pio_sm_set_consecutive_pindirs(pio, sm, sda, 1, true);
    pio_sm_set_consecutive_pindirs(pio, sm, scl, 1, true);
    for (uint pin : {sda, scl}) {
        gpio_pull_up(pin);
        // Open drain: the output is always low, the output enable is driven inverted.
        gpio_set_oeover(pin, GPIO_OVERRIDE_INVERT);
        gpio_set_outover(pin, GPIO_OVERRIDE_LOW);
        pio_gpio_init(pio, pin);
    }
    pio_sm_init(pio, sm, offset, &c);
    pio_sm_set_enabled(pio, sm, true);
    // PIO and state machine number pick the slot: with four state machines per PIO, PIO 1 and
    // machine 2 use slot 6. The claim above keeps two live instances out of the same slot.
    pio_i2c_inst* inst = &g_pio_i2c[pio_get_index(pio) * NUM_PIO_STATE_MACHINES + sm];
    *inst = pio_i2c_inst{pio, sm, offset, sda, scl, speed_hz, 0, chip().i2c_bus_for_pins(sda, scl),
                         true};
    return inst;
}

extern "C" void pio_i2c_deinit(pio_i2c_inst_t* inst) {
    enter();
    if (!inst || !inst->used) {
        fail("pio_i2c: not an active instance");
    }
    // Stopped before its program is removed, so it never runs from memory that has been given up.
    pio_sm_set_enabled(inst->pio, inst->sm, false);
    pio_remove_program_and_unclaim_sm(&i2c_program, inst->pio, inst->sm, inst->offset);
    for (uint pin : {inst->sda, inst->scl}) {
        // Taken from the PIO first: with the overrides gone its directions would drive the
        // lines low.
        gpio_set_function(pin, GPIO_FUNC_NULL);
        gpio_set_oeover(pin, GPIO_OVERRIDE_NORMAL);
        gpio_set_outover(pin, GPIO_OVERRIDE_NORMAL);
    }
    inst->used = false;
}

static int pio_transfer(pio_i2c_inst_t* inst, uint8_t addr, uint8_t* data, size_t len, bool read,
                        bool nostop, uint64_t deadline_us) {
    enter();
    if (!inst || !inst->used || addr > 0x7F || (len > 0 && !data)) {
        fail("pio_i2c: bad transfer arguments");
    }
    if (!inst->bus) {
        // No bus on these pins: nothing acknowledges.
        simcore::busy_wait_us(10u * 1000000u / inst->speed);
        return -1;
    }
    const int r = sim::i2c_master_transfer(*inst->bus, inst->speed, &inst->frac_ns, addr, data,
                                           len, read, nostop, !nostop, deadline_us);
    // After a failure the FIFOs and the state machine's interrupt flag are cleared, so nothing is
    // left over for the next transfer. The negative code goes to the caller unchanged.
    if (r < 0) {
        pio_sm_clear_fifos(inst->pio, inst->sm);
        pio_interrupt_clear(inst->pio, inst->sm);
        return r;
    }
    return 0;
}

extern "C" int pio_i2c_write_blocking(pio_i2c_inst_t* inst, uint8_t addr, const uint8_t* src,
                                      size_t len, bool nostop, uint64_t deadline_us) {
    return pio_transfer(inst, addr, const_cast<uint8_t*>(src), len, false, nostop, deadline_us);
}
extern "C" int pio_i2c_read_blocking(pio_i2c_inst_t* inst, uint8_t addr, uint8_t* dst, size_t len,
                                     bool nostop, uint64_t deadline_us) {
    return pio_transfer(inst, addr, dst, len, true, nostop, deadline_us);
}
