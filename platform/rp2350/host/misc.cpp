// DMA, PWM, ADC, clocks, timer and alarms, watchdog, unique id and the inter-core FIFO.
#include "host.h"

#include <platform/rp2350/adc.h>
#include <platform/rp2350/clocks.h>
#include <platform/rp2350/dma.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/irq.h>
#include <platform/rp2350/multicore.h>
#include <platform/rp2350/pwm.h>
#include <platform/rp2350/timer.h>
#include <platform/rp2350/unique_id.h>
#include <platform/rp2350/watchdog.h>

#include <cstdio>

using namespace platform_host;

// ---- DMA ----

namespace {
// Carries the platform calls for DMA, PWM, ADC, clocks, alarms, watchdog, board id and the
// inter-core FIFO over to the models in the simulated chip. Most calls pass a switch point, check
// their arguments, where an error halts, and then read or change the model. Clock frequencies are
// shared state: PWM and the cycle counter compute from them. Alarms add a layer of their own, a
// pool of software timers that shares hardware alarm 3 and sets it to the earliest target.
void check_ch(uint ch) {
    if (ch >= NUM_DMA_CHANNELS) {
        fail("dma: channel out of range");
    }
}
sim::Dma& dma() { return chip().dma; }
}  // namespace

extern "C" void dma_channel_claim(uint channel) {
    enter();
    check_ch(channel);
    if (!dma().claim(channel)) {
        fail("dma: channel already claimed");
    }
}
extern "C" void dma_channel_unclaim(uint channel) {
    enter();
    check_ch(channel);
    dma().unclaim(channel);
}
// With required false, a negative result tells the caller that no channel is free; with required
// true that case halts.
extern "C" int dma_claim_unused_channel(bool required) {
    enter();
    const int ch = dma().claim_unused();
    if (ch < 0 && required) {
        fail("dma: no free channel");
    }
    return ch;
}
extern "C" bool dma_channel_is_claimed(uint channel) {
    check_ch(channel);
    return dma().claimed(channel);
}

// Describes an unpaced copy of words from memory to one fixed address. Fields not set here, such
// as byte swap and quiet interrupts, are zero.
extern "C" dma_channel_config dma_channel_get_default_config(uint channel) {
    check_ch(channel);
    dma_channel_config c{};
    c.read_increment = true;
    c.write_increment = false;
    c.size = DMA_SIZE_32;
    c.dreq = DREQ_FORCE;
    c.chain_to = static_cast<uint8_t>(channel);  // chaining to itself: no chaining
    c.enable = true;
    return c;
}

extern "C" void dma_channel_configure(uint channel, const dma_channel_config* config,
                                      volatile void* write_addr, const volatile void* read_addr,
                                      uint32_t transfer_count, bool trigger) {
    enter();
    check_ch(channel);
    if (!config) {
        fail("dma: null configuration");
    }
    sim::DmaChannelConfig m;
    // Addresses are host pointers kept as integers. A peripheral word such as the HSTX FIFO is
    // recognised by its address, so it must be passed as it is.
    m.read_addr = reinterpret_cast<uintptr_t>(read_addr);
    m.write_addr = reinterpret_cast<uintptr_t>(write_addr);
    m.count = transfer_count;
    m.size = config->size;
    m.incr_read = config->read_increment;
    m.incr_write = config->write_increment;
    m.dreq = config->dreq;
    m.chain_to = config->chain_to;
    m.bswap = config->bswap;
    m.quiet = config->irq_quiet;
    m.enable = config->enable;
    dma().configure(channel, m, trigger);
}

extern "C" void dma_channel_set_read_addr(uint channel, const volatile void* read_addr,
                                          bool trigger) {
    enter();
    check_ch(channel);
    // The new address is stored before the optional start, so a triggered transfer already uses
    // it. The write address and count setters keep the same order.
    dma().config(channel).read_addr = reinterpret_cast<uintptr_t>(read_addr);
    if (trigger) {
        dma().start(channel);
    }
}
extern "C" void dma_channel_set_write_addr(uint channel, volatile void* write_addr, bool trigger) {
    enter();
    check_ch(channel);
    dma().config(channel).write_addr = reinterpret_cast<uintptr_t>(write_addr);
    if (trigger) {
        dma().start(channel);
    }
}
extern "C" void dma_channel_set_trans_count(uint channel, uint32_t count, bool trigger) {
    enter();
    check_ch(channel);
    dma().config(channel).count = count;
    if (trigger) {
        dma().start(channel);
    }
}
extern "C" void dma_channel_start(uint channel) {
    enter();
    check_ch(channel);
    dma().start(channel);
}
extern "C" void dma_channel_abort(uint channel) {
    enter();
    check_ch(channel);
    dma().abort(channel);
}
extern "C" bool dma_channel_is_busy(uint channel) {
    enter();
    check_ch(channel);
    // Charged before the state is read, so a loop on this call moves simulated time forward and
    // sees the newer state.
    poll_cost();
    return dma().busy(channel);
}
extern "C" void dma_channel_wait_for_finish_blocking(uint channel) {
    enter();
    check_ch(channel);
    wait_until([&]() { return !dma().busy(channel); });
}
extern "C" uint32_t dma_channel_get_transfer_count(uint channel) {
    check_ch(channel);
    return dma().remaining(channel);
}
extern "C" void dma_irqn_set_channel_enabled(uint irq_index, uint channel, bool enabled) {
    enter();
    check_ch(channel);
    if (irq_index > 3) {
        fail("dma: interrupt index out of range");
    }
    dma().set_irq_enabled(irq_index, channel, enabled);
}
extern "C" bool dma_irqn_get_channel_status(uint irq_index, uint channel) {
    check_ch(channel);
    if (irq_index > 3) {
        fail("dma: interrupt index out of range");
    }
    // One status word per interrupt line with a bit per channel: status 0x24 has channels 2 and 5
    // pending.
    return (dma().status(irq_index) >> channel) & 1;
}
extern "C" void dma_irqn_acknowledge_channel(uint irq_index, uint channel) {
    check_ch(channel);
    if (irq_index > 3) {
        fail("dma: interrupt index out of range");
    }
    // A mask with one bit, 0x20 for channel 5, leaves other channels pending on the same line.
    dma().acknowledge(irq_index, 1u << channel);
}

// ---- PWM ----

namespace {
// Gives the live slice, not a copy, so the setters below change the model through it.
sim::PwmSlice& slice(uint n) {
    if (n >= NUM_PWM_SLICES) {
        fail("pwm: slice out of range");
    }
    return chip().pwm.slice(n);
}
}  // namespace

extern "C" uint pwm_gpio_to_slice_num(uint gpio) {
    if (gpio >= NUM_BANK0_GPIOS) {
        fail("pwm: pin out of range");
    }
    return sim::Pwm::slice_of_pin(gpio);
}
extern "C" uint pwm_gpio_to_channel(uint gpio) {
    if (gpio >= NUM_BANK0_GPIOS) {
        fail("pwm: pin out of range");
    }
    return sim::Pwm::channel_of_pin(gpio);
}
extern "C" void pwm_set_clkdiv_int_frac4(uint slice_num, uint8_t integer, uint8_t fract) {
    enter();
    sim::PwmSlice& s = slice(slice_num);
    s.div_int = integer;
    // The fraction counts sixteenths and has four bits: 24 is stored as 8.
    s.div_frac = fract & 15;
    // The PWM model keeps its own copy of the system clock, refreshed here.
    chip().pwm.clk_sys_hz = clock_get_hz(clk_sys);
}
extern "C" void pwm_set_wrap(uint slice_num, uint16_t wrap) {
    enter();
    slice(slice_num).top = wrap;
    chip().pwm.update_pins(slice_num);
}
extern "C" void pwm_set_chan_level(uint slice_num, uint chan, uint16_t level) {
    enter();
    sim::PwmSlice& s = slice(slice_num);
    (chan == PWM_CHAN_B ? s.level_b : s.level_a) = level;
    // Levels, wrap, polarity and enable can change what the pins show, so the model is told after
    // the new value is stored.
    chip().pwm.update_pins(slice_num);
}
extern "C" void pwm_set_gpio_level(uint gpio, uint16_t level) {
    // Both lookups check the pin, so a bad one halts before a level is changed.
    pwm_set_chan_level(pwm_gpio_to_slice_num(gpio), pwm_gpio_to_channel(gpio), level);
}
extern "C" void pwm_set_output_polarity(uint slice_num, bool a, bool b) {
    enter();
    sim::PwmSlice& s = slice(slice_num);
    s.invert_a = a;
    s.invert_b = b;
    chip().pwm.update_pins(slice_num);
}
extern "C" void pwm_set_phase_correct(uint slice_num, bool phase_correct) {
    enter();
    slice(slice_num).phase_correct = phase_correct;
}
extern "C" void pwm_set_enabled(uint slice_num, bool enabled) {
    enter();
    slice(slice_num).enabled = enabled;
    chip().pwm.update_pins(slice_num);
}

// ---- ADC ----

extern "C" void adc_init(void) {
    enter();
    chip().adc.enabled = true;
    // Initialising also goes back to input 0, so an input must be selected after this call.
    chip().adc.selected = 0;
}
extern "C" void adc_gpio_init(uint gpio) {
    enter();
    if (gpio < ADC_BASE_PIN || gpio >= ADC_BASE_PIN + NUM_ADC_CHANNELS) {
        fail("adc: not an ADC pin");
    }
    // Takes the pin away from digital use: no function drives it, no pull shifts the analogue
    // level and the digital input is off.
    gpio_set_function(gpio, GPIO_FUNC_NULL);
    gpio_disable_pulls(gpio);
    gpio_set_input_enabled(gpio, false);
}
extern "C" void adc_select_input(uint input) {
    enter();
    // NUM_ADC_CHANNELS itself is accepted, one input beyond those that adc_gpio_init maps to pins.
    if (input > NUM_ADC_CHANNELS) {
        fail("adc: input out of range");
    }
    chip().adc.selected = input;
}
extern "C" uint adc_get_selected_input(void) { return chip().adc.selected; }
// Accepted without effect; the model has no switch for the sensor here.
extern "C" void adc_set_temp_sensor_enabled(bool enable) { (void)enable; }
extern "C" uint16_t adc_read(void) {
    enter();
    if (!chip().adc.enabled) {
        fail("adc: not initialised");
    }
    simcore::busy_wait_us(2);  // 96 cycles of the 48 MHz ADC clock
    return chip().adc.convert(chip().adc.selected);
}

// ---- clocks ----

namespace {
// These objects lend their addresses to the register blocks. The values come from the chip's clock
// state through the callbacks registered below.
rosc_hw_t g_rosc;
clocks_sleep_hw_t g_sleep;
systick_hw_t g_systick;
m33_hw_t g_m33;

// Derives the count from simulated time, so it moves in steps of whole microseconds: 10 us after
// the base at 150 MHz it is 1500. The cast makes it wrap at 32 bits like the hardware counter.
uint32_t cycles_now() {
    const sim::Clocks& c = chip().clocks;
    return static_cast<uint32_t>((simcore::now_us() - c.dwt_base_us) * (c.sys_hz / 1000000u));
}

const bool g_clock_regs = [] {
    add_register_block({&g_rosc, sizeof g_rosc,
                        [](uint32_t off) -> uint32_t {
                            sim::Clocks& c = chip().clocks;
                            if (off == offsetof(rosc_hw_t, status)) {
                                return c.rosc_status();
                            }
                            if (off == offsetof(rosc_hw_t, ctrl)) {
                                // The shift binds before the or, so this reads 0xFABAA0 while the
                                // oscillator is enabled and 0xD1EAA0 while it is not.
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
                                // Cleared by writing a one to the flag; other status writes are
                                // ignored.
                                c.rosc_badwrite = false;
                            }
                        },
                        [](uint32_t off) { return off == offsetof(rosc_hw_t, status); }});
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
                                // The enable flag repeats a bit of the control word, so both are
                                // updated together.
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
                                // The counter reads 0 unless trace is enabled in DEMCR and
                                // counting in DWT_CTRL, so firmware has to set both.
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
                                // At 150 MHz, writing 300 moves the base 2 us into the past, and a
                                // read at once gives 2 * 150 = 300. Writing 0 starts the count
                                // from now.
                                c.dwt_base_us = simcore::now_us() - v / per_us;
                            }
                        },
                        nullptr});
    return true;
}();
}  // namespace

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
    // An unlisted clock reads as 0 Hz, the same as a stopped one.
    default: return 0;
    }
}

extern "C" void runtime_init_clocks(void) {
    enter();
    sim::Clocks& c = chip().clocks;
    // Sets the six frequencies whatever they were before, so clocks that were stopped or changed
    // run at these rates again.
    c.sys_hz = 150000000;
    c.peri_hz = 150000000;
    c.usb_hz = 48000000;
    c.adc_hz = 48000000;
    c.ref_hz = 12000000;
    c.hstx_hz = 150000000;
}

// Records the frequency the caller states; source and auxiliary source are not checked against it.
// An unlisted clock returns false and changes nothing.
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

// A stopped clock is one recorded at 0 Hz, so code that divides by its frequency must not run
// while it is stopped.
extern "C" void clock_stop(clock_handle_t clock) { (void)clock_configure_undivided(clock, 0, 0, 0); }

extern "C" void clock_gpio_init_int_frac16(uint gpio, uint src, uint32_t div_int,
                                           uint16_t div_frac16) {
    enter();
    // Just these pins can carry a clock output; another one halts before any setting changes.
    if (gpio != 13 && gpio != 15 && gpio != 21 && gpio != 23 && gpio != 24 && gpio != 25) {
        fail("clocks: not a clock output pin");
    }
    sim::Clocks& c = chip().clocks;
    c.gpout_source = static_cast<int>(src);
    c.gpout_int = div_int;
    c.gpout_frac = div_frac16;
    gpio_set_function(gpio, GPIO_FUNC_GPCK);
}

extern "C" void pll_deinit(pll_t pll) { (void)pll; }

// ---- timer and alarms ----

namespace {
constexpr uint kAlarms = 4;
bool g_alarm_claimed[kAlarms];
// Callback per alarm; null means an interrupt is acknowledged and otherwise ignored.
hardware_alarm_callback_t g_alarm_cb[kAlarms];

// Interrupt handlers get no argument, so each alarm has its own instance that knows its number. It
// acknowledges first, which lets the callback arm the same alarm again without losing the new
// event.
template <uint N>
void alarm_irq() {
    chip().timers.acknowledge(N);
    if (g_alarm_cb[N]) {
        g_alarm_cb[N](N);
    }
}
constexpr irq_handler_t kAlarmIrq[kAlarms] = {alarm_irq<0>, alarm_irq<1>, alarm_irq<2>,
                                              alarm_irq<3>};
void check_alarm(uint n) {
    if (n >= kAlarms) {
        fail("timer: alarm out of range");
    }
}
}  // namespace

extern "C" uint64_t time_us_64(void) {
    enter();
    // Read after the switch point, so time spent in interrupts or other tasks there is included.
    return simcore::now_us();
}
// Keeps the low 32 bits, which wrap after about 71.6 minutes; compare such times by subtraction.
extern "C" uint32_t time_us_32(void) { return static_cast<uint32_t>(time_us_64()); }
extern "C" void busy_wait_us(uint64_t delay_us) {
    enter();
    simcore::busy_wait_us(delay_us);
}
extern "C" void busy_wait_us_32(uint32_t delay_us) { busy_wait_us(delay_us); }
// Widened before multiplying: 5000000 ms is 5000000000 us, more than 32 bits hold.
extern "C" void busy_wait_ms(uint32_t delay_ms) { busy_wait_us(uint64_t{delay_ms} * 1000); }
extern "C" void busy_wait_until(absolute_time_t t) {
    enter();
    const uint64_t now = simcore::now_us();
    // A time already reached returns at once; without the test the unsigned subtraction would wrap
    // into a huge wait.
    if (t > now) {
        simcore::busy_wait_us(t - now);
    }
}

extern "C" void hardware_alarm_claim(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    if (g_alarm_claimed[alarm_num]) {
        fail("timer: alarm already claimed");
    }
    g_alarm_claimed[alarm_num] = true;
}
extern "C" int hardware_alarm_claim_unused(bool required) {
    enter();
    // Alarm 3 belongs to the default alarm pool.
    for (uint n = 0; n < kAlarms - 1; n++) {
        if (!g_alarm_claimed[n]) {
            g_alarm_claimed[n] = true;
            return static_cast<int>(n);
        }
    }
    if (required) {
        fail("timer: no free alarm");
    }
    return -1;
}
extern "C" void hardware_alarm_unclaim(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    // Disarmed before it is released, so the next owner does not get an interrupt from an old
    // target.
    chip().timers.disarm(alarm_num);
    g_alarm_claimed[alarm_num] = false;
}
extern "C" bool hardware_alarm_is_claimed(uint alarm_num) {
    check_alarm(alarm_num);
    return g_alarm_claimed[alarm_num];
}
extern "C" void hardware_alarm_set_callback(uint alarm_num, hardware_alarm_callback_t callback) {
    enter();
    check_alarm(alarm_num);
    g_alarm_cb[alarm_num] = callback;
    if (callback) {
        // The handler is in place before the line is enabled, and below the line is disabled
        // before the handler goes, so an interrupt never finds the line on without a handler.
        simcore::irq_set_handler(TIMER0_IRQ_0 + alarm_num, kAlarmIrq[alarm_num]);
        simcore::irq_set_enabled(TIMER0_IRQ_0 + alarm_num, true);
    } else {
        simcore::irq_set_enabled(TIMER0_IRQ_0 + alarm_num, false);
        simcore::irq_set_handler(TIMER0_IRQ_0 + alarm_num, nullptr);
    }
}
extern "C" bool hardware_alarm_set_target(uint alarm_num, absolute_time_t target) {
    enter();
    check_alarm(alarm_num);
    // arm reports success, while this call reports a missed target, hence the negation: true means
    // the time had passed and no interrupt will come from it.
    return !chip().timers.arm(alarm_num, target);
}
extern "C" void hardware_alarm_cancel(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    chip().timers.disarm(alarm_num);
}
extern "C" void hardware_alarm_force_irq(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    // Disarmed first, so the forced interrupt is not followed by another from the old target. The
    // switch point after raising it lets the handler run before this call returns, if interrupts
    // allow.
    chip().timers.disarm(alarm_num);
    simcore::irq_raise(TIMER0_IRQ_0 + alarm_num);
    simcore::switch_point();
}

// The default pool: a few timers served by alarm 3, earliest first.
namespace {
constexpr uint kPoolSlots = 16;
constexpr uint kPoolAlarm = 3;
struct PoolEntry {
    // Zero marks a free slot, so a valid id is positive.
    alarm_id_t id;
    uint64_t target;
    alarm_callback_t callback;
    void* user_data;
};
PoolEntry g_pool[kPoolSlots];
// Starts at 1 because 0 means a free slot.
alarm_id_t g_next_id = 1;

void pool_arm();

// Runs the due alarms in order of target time, then sets the hardware alarm for what remains. The
// time and the pool are read afresh for each round, so an alarm that falls due during a callback
// is served in the same interrupt.
void pool_fire(uint) {
    for (;;) {
        const uint64_t now = simcore::now_us();
        int due = -1;
        for (uint i = 0; i < kPoolSlots; i++) {
            // The comparison is strict, so of two equal targets the lower slot goes first.
            if (g_pool[i].id && g_pool[i].target <= now &&
                (due < 0 || g_pool[i].target < g_pool[due].target)) {
                due = static_cast<int>(i);
            }
        }
        if (due < 0) {
            break;
        }
        PoolEntry e = g_pool[due];
        g_pool[due].id = 0;
        const int64_t again = e.callback(e.id, e.user_data);
        // Zero ends the alarm; any other result schedules it again under the same id.
        if (again != 0) {
            // A positive result counts from the old target and so does not drift, a negative one
            // from now. With target 1000 and the callback done at 1010, 500 gives 1500 and -500
            // gives 1510.
            const uint64_t base = again > 0 ? e.target : simcore::now_us();
            const uint64_t delta = static_cast<uint64_t>(again > 0 ? again : -again);
            g_pool[due] = PoolEntry{e.id, base + delta, e.callback, e.user_data};
        }
    }
    pool_arm();
}

// Points hardware alarm 3 at the earliest target. It has to run after a change to the pool, since
// the earliest entry may be a different one.
void pool_arm() {
    int first = -1;
    for (uint i = 0; i < kPoolSlots; i++) {
        if (g_pool[i].id && (first < 0 || g_pool[i].target < g_pool[first].target)) {
            first = static_cast<int>(i);
        }
    }
    if (first < 0) {
        // With an empty pool the alarm is switched off, so no stale target can fire.
        chip().timers.disarm(kPoolAlarm);
        return;
    }
    // Callback, claim and handler are set again on each arming, so the pool needs no setup call
    // before its first alarm.
    g_alarm_cb[kPoolAlarm] = pool_fire;
    g_alarm_claimed[kPoolAlarm] = true;
    simcore::irq_set_handler(TIMER0_IRQ_0 + kPoolAlarm, kAlarmIrq[kPoolAlarm]);
    simcore::irq_set_enabled(TIMER0_IRQ_0 + kPoolAlarm, true);
    if (!chip().timers.arm(kPoolAlarm, g_pool[first].target)) {
        simcore::irq_raise(TIMER0_IRQ_0 + kPoolAlarm);  // already due: fire at once
    }
}
}  // namespace

// Returns a positive id on success, 0 when the time has passed and fire_if_past is false, and -1
// when the 16 slots are full.
extern "C" alarm_id_t add_alarm_at(absolute_time_t time, alarm_callback_t callback,
                                   void* user_data, bool fire_if_past) {
    enter();
    if (!callback) {
        fail("alarm: null callback");
    }
    if (time <= simcore::now_us() && !fire_if_past) {
        return 0;
    }
    // pool_fire changes the same slots from an interrupt, so interrupts stay off until the entry
    // is stored and the alarm armed. An alarm already due is raised by pool_arm and can run once
    // they are restored.
    const uint32_t saved = save_and_disable_interrupts();
    alarm_id_t id = -1;
    for (uint i = 0; i < kPoolSlots; i++) {
        if (!g_pool[i].id) {
            id = g_next_id++;
            if (g_next_id <= 0) {
                g_next_id = 1;
            }
            g_pool[i] = PoolEntry{id, time, callback, user_data};
            break;
        }
    }
    if (id > 0) {
        pool_arm();
    }
    restore_interrupts(saved);
    return id;
}
extern "C" alarm_id_t add_alarm_in_us(uint64_t us, alarm_callback_t callback, void* user_data,
                                      bool fire_if_past) {
    return add_alarm_at(make_timeout_time_us(us), callback, user_data, fire_if_past);
}
extern "C" alarm_id_t add_alarm_in_ms(uint32_t ms, alarm_callback_t callback, void* user_data,
                                      bool fire_if_past) {
    return add_alarm_at(make_timeout_time_ms(ms), callback, user_data, fire_if_past);
}
extern "C" bool cancel_alarm(alarm_id_t id) {
    enter();
    bool found = false;
    const uint32_t saved = save_and_disable_interrupts();
    for (uint i = 0; i < kPoolSlots; i++) {
        // The test for a positive id keeps cancel_alarm(0) from matching free slots.
        if (id > 0 && g_pool[i].id == id) {
            g_pool[i].id = 0;
            found = true;
        }
    }
    // The cancelled alarm may have been the earliest, so the hardware is set for the next one or
    // switched off.
    pool_arm();
    restore_interrupts(saved);
    return found;
}

// ---- watchdog ----

extern "C" void watchdog_reboot(uint32_t pc, uint32_t sp, uint32_t delay_ms) {
    enter();
    (void)pc;
    (void)sp;
    // The delay is spent waiting in this call, so the caller does not go on running until the
    // reset as it would with a hardware countdown.
    if (delay_ms) {
        simcore::busy_wait_us(uint64_t{delay_ms} * 1000);
    }
    chip().request_reset(sim::ResetKind::Watchdog);
}
extern "C" bool watchdog_caused_reboot(void) {
    return chip().last_reset() == sim::ResetKind::Watchdog;
}

// ---- unique id ----

extern "C" void pico_get_unique_board_id(pico_unique_board_id_t* id_out) {
    enter();
    if (!id_out) {
        fail("unique id: null output");
    }
    const uint64_t uid = chip().config().unique_id;
    for (int i = 0; i < PICO_UNIQUE_BOARD_ID_SIZE_BYTES; i++) {
        // Most significant byte first: an id of 0x0123456789ABCDEF gives 0x01 in byte 0 and 0xEF
        // in byte 7.
        id_out->id[i] = static_cast<uint8_t>(uid >> (8 * (7 - i)));
    }
}
extern "C" void pico_get_unique_board_id_string(char* id_out, uint len) {
    if (!id_out || len == 0) {
        fail("unique id: no output");
    }
    pico_unique_board_id_t id;
    pico_get_unique_board_id(&id);
    // Sixteen hex digits and the terminator.
    char text[17];
    for (int i = 0; i < 8; i++) {
        // Each step writes two digits and a terminator, which the next step overwrites.
        snprintf(text + 2 * i, 3, "%02X", id.id[i]);
    }
    // Cuts the text to fit and still terminates it: a length of 9 yields the first 8 digits.
    snprintf(id_out, len, "%s", text);
}

// ---- core 1 and the FIFOs ----

extern "C" void multicore_reset_core1(void) {
    enter();
    chip().fifo.reset_core1();
}
extern "C" bool multicore_fifo_rvalid(void) {
    enter();
    poll_cost();
    return chip().fifo.rx_valid();
}
extern "C" bool multicore_fifo_wready(void) {
    enter();
    return chip().fifo.tx_ready();
}
extern "C" void multicore_fifo_push_blocking(uint32_t data) {
    enter();
    // The condition does the work: push is tried again until it accepts the word, and the first
    // success ends the wait, so the word goes in once. The pop below works the same way.
    wait_until([&]() { return chip().fifo.push(data); });
}
extern "C" uint32_t multicore_fifo_pop_blocking(void) {
    enter();
    uint32_t w = 0;
    wait_until([&]() { return chip().fifo.pop(&w); });
    return w;
}
extern "C" bool multicore_fifo_pop_timeout_us(uint64_t timeout_us, uint32_t* out) {
    enter();
    const uint64_t end = simcore::now_us() + timeout_us;
    for (;;) {
        // Tried before the clock is looked at, so a timeout of 0 still takes a word that is
        // already waiting.
        if (chip().fifo.pop(out)) {
            return true;
        }
        // A halted simulation also ends the loop, since its clock may never reach the end time.
        if (simcore::now_us() >= end || simcore::halted()) {
            return false;
        }
        simcore::busy_wait_us(1);
    }
}
extern "C" void multicore_fifo_drain(void) {
    enter();
    chip().fifo.drain();
}
