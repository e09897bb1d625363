// Clock frequencies, the clock output pin, and the ring oscillator, sleep-enable, SysTick and
// cycle-counter registers over the simulated clocks.
#include "host.h"

#include <platform/rp2350/clocks.h>
#include <platform/rp2350/gpio.h>

#include <cstddef>

using namespace platform_host;

namespace {
// Answers register accesses to four hardware blocks, and the clock calls, from one shared state,
// chip().clocks. The objects below serve as addresses: a static initialiser registers callbacks
// for them, and those callbacks, not the objects' bytes, supply the values read and take the
// values written. Because the state is shared, a new system frequency set through a clock call
// also changes the rate of the cycle counter.
rosc_hw_t g_rosc;
clocks_sleep_hw_t g_sleep;
systick_hw_t g_systick;
m33_hw_t g_m33;

// Derives the count from simulated time at whole cycles per microsecond: at 150 MHz, 10 us after
// the base reads 1500. The cast keeps the low 32 bits, so the count wraps as the hardware counter
// does, at 150 MHz after about 28 s.
uint32_t cycles_now() {
    const sim::Clocks& c = chip().clocks;
    return static_cast<uint32_t>((simcore::now_us() - c.dwt_base_us) * (c.sys_hz / 1000000u));
}

// The constant exists only to run the lambda during static initialisation, so that the blocks are
// known before the firmware touches a register.
const bool g_clock_regs = [] {
    add_register_block({&g_rosc, sizeof g_rosc,
                        [](uint32_t off) -> uint32_t {
                            sim::Clocks& c = chip().clocks;
                            if (off == offsetof(rosc_hw_t, status)) {
                                return c.rosc_status();
                            }
                            if (off == offsetof(rosc_hw_t, ctrl)) {
                                // The enable code sits from bit 12 up, so the register reads
                                // 0xFABAA0 while the oscillator is enabled and 0xD1EAA0 while it
                                // is disabled.
                                return (c.rosc_enabled ? 0xFABu : 0xD1Eu) << 12 | 0xAA0;
                            }
                            return 0;
                        },
                        [](uint32_t off, uint32_t v) {
                            sim::Clocks& c = chip().clocks;
                            if (off == offsetof(rosc_hw_t, ctrl)) {
                                c.rosc_write_ctrl(v);
                            } else if (off == offsetof(rosc_hw_t, status) &&
                                       (v & ROSC_STATUS_BADWRITE_BITS)) {
                                // The flag is cleared by writing a one to its bit; a status write
                                // without that bit changes nothing.
                                c.rosc_badwrite = false;
                            }
                        },
                        [](uint32_t off) { return off == offsetof(rosc_hw_t, status); }});
    // Offset 0 is the first enable word and any other offset counts as the second. With no status
    // predicate, reads of this block cost no simulated time.
    add_register_block({&g_sleep, sizeof g_sleep,
                        [](uint32_t off) {
                            return off == 0 ? chip().clocks.sleep_en0 : chip().clocks.sleep_en1;
                        },
                        [](uint32_t off, uint32_t v) {
                            (off == 0 ? chip().clocks.sleep_en0 : chip().clocks.sleep_en1) = v;
                        },
                        nullptr});
    add_register_block({&g_systick, sizeof g_systick,
                        [](uint32_t off) { return off == 0 ? chip().clocks.systick_csr : 0u; },
                        [](uint32_t off, uint32_t v) {
                            if (off == 0) {
                                chip().clocks.systick_csr = v;
                                // Kept in step with the enable bit of the control word on each
                                // write, so the flag and the register cannot disagree through this
                                // path.
                                chip().clocks.systick_enabled = v & M33_SYST_CSR_ENABLE_BITS;
                            }
                        },
                        nullptr});
    add_register_block({&g_m33, sizeof g_m33,
                        [](uint32_t off) -> uint32_t {
                            sim::Clocks& c = chip().clocks;
                            switch (off) {
                            case offsetof(m33_hw_t, demcr): return c.demcr;
                            case offsetof(m33_hw_t, dwt_ctrl): return c.dwt_ctrl;
                            case offsetof(m33_hw_t, dwt_cyccnt):
                                // Both the counter's own enable and the trace enable must be set,
                                // otherwise the register reads 0. Clearing either does not move
                                // the base, so after enabling again the count includes the time
                                // spent disabled.
                                return (c.dwt_ctrl & 1) && (c.demcr & M33_DEMCR_TRCENA_BITS)
                                           ? cycles_now()
                                           : 0u;
                            default: return 0;
                            }
                        },
                        [](uint32_t off, uint32_t v) {
                            sim::Clocks& c = chip().clocks;
                            if (off == offsetof(m33_hw_t, demcr)) {
                                c.demcr = v;
                            } else if (off == offsetof(m33_hw_t, dwt_ctrl)) {
                                c.dwt_ctrl = v;
                            } else if (off == offsetof(m33_hw_t, dwt_cyccnt)) {
                                // Writing sets the count: move the base so that it reads v.
                                const uint64_t per_us = c.sys_hz / 1000000u;
                                // At 150 MHz, writing 300 puts the base 2 us before now. The
                                // division drops what is less than a microsecond, so writing 310
                                // also reads back as 300.
                                c.dwt_base_us = simcore::now_us() - v / per_us;
                            }
                        },
                        nullptr});
    return true;
}();
}  // namespace

// Register accesses are matched to a block by address, so these pointers must keep pointing at the
// objects registered above.
rosc_hw_t* const rosc_hw = &g_rosc;
clocks_sleep_hw_t* const clocks_sleep_hw = &g_sleep;
systick_hw_t* const systick_hw = &g_systick;
m33_hw_t* const m33_hw = &g_m33;

extern "C" uint32_t clock_get_hz(clock_handle_t clock) {
    const sim::Clocks& c = chip().clocks;
    switch (clock) {
    case clk_ref: return c.ref_hz;
    case clk_sys: return c.sys_hz;
    case clk_peri: return c.peri_hz;
    case clk_hstx: return c.hstx_hz;
    case clk_usb: return c.usb_hz;
    case clk_adc: return c.adc_hz;
    default: return 0;
    }
}

// Overwrites all six frequencies, so whatever earlier configure or stop calls recorded is lost.
extern "C" void runtime_init_clocks(void) {
    enter();
    sim::Clocks& c = chip().clocks;
    c.sys_hz = 150000000;
    c.peri_hz = 150000000;
    c.usb_hz = 48000000;
    c.adc_hz = 48000000;
    c.ref_hz = 12000000;
    c.hstx_hz = 150000000;
}

// Records the frequency the caller states; the source arguments play no part in it, so a wrong
// freq_hz is what clock_get_hz reports from then on. An unknown clock changes nothing and returns
// false.
extern "C" bool clock_configure_undivided(clock_handle_t clock, uint32_t src, uint32_t auxsrc,
                                          uint32_t freq_hz) {
    enter();
    (void)src;
    (void)auxsrc;
    sim::Clocks& c = chip().clocks;
    switch (clock) {
    case clk_ref: c.ref_hz = freq_hz; break;
    case clk_sys: c.sys_hz = freq_hz; break;
    case clk_peri: c.peri_hz = freq_hz; break;
    case clk_hstx: c.hstx_hz = freq_hz; break;
    case clk_usb: c.usb_hz = freq_hz; break;
    case clk_adc: c.adc_hz = freq_hz; break;
    default: return false;
    }
    return true;
}

// A stopped clock is one with a frequency of 0, which is what clock_get_hz then returns.
extern "C" void clock_stop(clock_handle_t clock) { (void)clock_configure_undivided(clock, 0, 0, 0); }

extern "C" void clock_gpio_init_int_frac16(uint gpio, uint src, uint32_t div_int,
                                           uint16_t div_frac16) {
    enter();
    if (gpio != 13 && gpio != 15 && gpio != 21 && gpio != 23 && gpio != 24 && gpio != 25) {
        fail("clocks: not a clock output pin");
    }
    sim::Clocks& c = chip().clocks;
    // The divider is kept in two parts, whole and 1/65536 steps: 2 with 0x8000 means division by
    // 2.5.
    c.gpout_source = static_cast<int>(src);
    c.gpout_int = div_int;
    c.gpout_frac = div_frac16;
    gpio_set_function(gpio, GPIO_FUNC_GPCK);
}

extern "C" void pll_deinit(pll_t pll) { (void)pll; }
