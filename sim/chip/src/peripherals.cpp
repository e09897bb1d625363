/*
 * Models the chip's timers, PWM, ADC, DMA, clocks and inter-core FIFO on top of the simulator's
 * event queue. Work that takes time is scheduled as an event whose callback captures the object,
 * so destructors cancel what is still queued. An event handle of 0 means that nothing is pending,
 * and callbacks zero their handle before doing anything else. Interrupt lines are raised and
 * cleared from the state held here, so code that changes that state must also refresh the line.
 */
#include <sim/chip/peripherals.h>

#include <sim/core/simcore.h>
#include <sim/chip/gpio_bank.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sim {

// ---- timers ----

Timers::~Timers() {
    for (auto e : event_) {
        if (e) {
            simcore::cancel(e);
        }
    }
}

// Disarming leaves fired_ and the interrupt line alone, so both are cleared separately.
void Timers::reset() {
    for (unsigned n = 0; n < kAlarms; n++) {
        disarm(n);
        fired_[n] = false;
        simcore::irq_clear(irq_line(n));
    }
}

// Returns false for a target that is now or already past: nothing is scheduled and no interrupt is
// raised, so the caller has to handle the missed alarm. Any earlier alarm on the same number is
// cancelled either way.
bool Timers::arm(unsigned n, uint64_t target_us) {
    disarm(n);
    if (target_us <= simcore::now_us()) {
        return false;
    }
    armed_[n] = true;
    event_[n] = simcore::schedule_at(target_us, [this, n]() {
        // The event is spent once it runs; with the handle at 0, a later disarm won't try to
        // cancel it.
        event_[n] = 0;
        armed_[n] = false;
        fired_[n] = true;
        simcore::irq_raise(irq_line(n));
    });
    return true;
}

void Timers::disarm(unsigned n) {
    if (event_[n]) {
        simcore::cancel(event_[n]);
        event_[n] = 0;
    }
    armed_[n] = false;
}

void Timers::acknowledge(unsigned n) {
    fired_[n] = false;
    simcore::irq_clear(irq_line(n));
}

// ---- PWM ----

void Pwm::reset() {
    for (unsigned s = 0; s < kSlices; s++) {
        // The default slice must be in place before update_pins, which works out the pin levels
        // from it.
        slices_[s] = PwmSlice{};
        update_pins(s);
    }
}

PwmSlice& Pwm::slice(unsigned n) {
    if (n >= kSlices) {
        throw std::out_of_range("PWM slice out of range");
    }
    return slices_[n];
}
const PwmSlice& Pwm::slice(unsigned n) const {
    if (n >= kSlices) {
        throw std::out_of_range("PWM slice out of range");
    }
    return slices_[n];
}

// Two neighbouring pins share a slice. Pins 0 to 31 go round slices 0 to 7 twice, so pins 0, 1, 16
// and 17 all use slice 0; from pin 32 on, slices 8 to 11 repeat, so pins 32 and 40 both use slice
// 8.
unsigned Pwm::slice_of_pin(unsigned pin) {
    return pin < 32 ? (pin / 2) % 8 : ((pin / 2) % 4) + 8;
}

double Pwm::frequency_hz(unsigned n) const {
    const PwmSlice& s = slice(n);
    if (!s.enabled) {
        return 0;
    }
    // An integer divider of 0 counts as 256, and the fraction is in sixteenths. At a 150 MHz
    // clock, a divider of 1 and 8/16 with top 999 gives 150 MHz / 1.5 / 1000 = 100 kHz, or 50 kHz
    // when phase-correct.
    const double div = s.div_int == 0 ? 256.0 + s.div_frac / 16.0 : s.div_int + s.div_frac / 16.0;
    double f = clk_sys_hz / div / (double(s.top) + 1.0);
    return s.phase_correct ? f / 2 : f;
}

double Pwm::duty(unsigned pin) const {
    const PwmSlice& s = slice(slice_of_pin(pin));
    if (!s.enabled) {
        return 0;
    }
    const bool b = channel_of_pin(pin) == 1;
    const double period = double(s.top) + 1.0;
    // A level above the period is capped, so duty stays within 0 to 1. With top 99 the period is
    // 100 counts: level 25 gives 0.25, or 0.75 inverted, and level 100 or more gives 1.
    double d = std::min(double(b ? s.level_b : s.level_a), period) / period;
    if (b ? s.invert_b : s.invert_a) {
        d = 1.0 - d;
    }
    return d;
}

// No waveform is produced: a pin is simply high when its duty is above zero. Listeners get the
// slice number and can ask for duty or frequency themselves. Both the pins and the listeners see
// the slice as it stands now, so change its fields before this call.
void Pwm::update_pins(unsigned n) {
    for (unsigned pin = 0; pin < kGpioCount; pin++) {
        if (slice_of_pin(pin) != n) {
            continue;
        }
        gpio_.set_function_output(pin, kFuncPwm, duty(pin) > 0.0, true);
    }
    for (auto& fn : update_listeners_) {
        fn(n);
    }
}

// ---- ADC ----

Adc::Adc() { reset(); }

void Adc::reset() {
    volts_.fill(0.0);
    volts_[8] = 0.706;  // the temperature sensor at 27 degrees
    enabled = false;
    selected = 0;
}

void Adc::set_voltage(unsigned channel, double v) {
    if (channel >= kChannels) {
        throw std::out_of_range("ADC channel out of range");
    }
    volts_[channel] = v;
}

double Adc::voltage(unsigned channel) const {
    if (channel >= kChannels) {
        throw std::out_of_range("ADC channel out of range");
    }
    return volts_[channel];
}

uint16_t Adc::convert(unsigned channel) const {
    const double v = voltage(channel);
    const long raw = std::lround(v / kVref * 4096.0);
    // The reference voltage itself would give 4096, one more than 12 bits hold, so it reads as
    // 4095. Half the reference reads as 2048, and negative voltages read as 0.
    return static_cast<uint16_t>(std::clamp<long>(raw, 0, 4095));
}

// ---- DMA ----

Dma::~Dma() {
    for (auto e : event_) {
        if (e) {
            simcore::cancel(e);
        }
    }
}

// Every channel is stopped before its configuration is replaced, so no queued transfer can run
// with the new one. The final update_irq drops all four lines, since no interrupt is pending any
// more.
void Dma::reset() {
    for (unsigned c = 0; c < kChannels; c++) {
        abort(c);
        claimed_[c] = false;
        config_[c] = DmaChannelConfig{};
    }
    inte_.fill(0);
    intr_ = 0;
    update_irq();
}

bool Dma::claim(unsigned ch) {
    if (ch >= kChannels || claimed_[ch]) {
        return false;
    }
    claimed_[ch] = true;
    return true;
}

// Takes the lowest free channel, or returns -1 when all are claimed.
int Dma::claim_unused() {
    for (unsigned c = 0; c < kChannels; c++) {
        if (claim(c)) {
            return static_cast<int>(c);
        }
    }
    return -1;
}

void Dma::unclaim(unsigned ch) {
    abort(ch);
    claimed_[ch] = false;
}

void Dma::configure(unsigned ch, const DmaChannelConfig& config, bool trigger) {
    abort(ch);
    config_[ch] = config;
    if (trigger) {
        start(ch);
    }
}

// Reloads the count and both addresses from the configuration, so a channel started again, for
// example by a chain, begins at its original addresses. A count of 0 completes at once within this
// call. Otherwise the transfer is queued with no delay, and no data moves before start returns.
void Dma::start(unsigned ch) {
    abort(ch);
    const DmaChannelConfig& c = config_[ch];
    if (!c.enable) {
        return;
    }
    remaining_[ch] = c.count;
    cur_read_[ch] = c.read_addr;
    cur_write_[ch] = c.write_addr;
    busy_[ch] = true;
    if (c.count == 0) {
        complete(ch);
        return;
    }
    event_[ch] = simcore::schedule_in(0, [this, ch]() {
        event_[ch] = 0;
        run(ch);
    });
}

void Dma::abort(unsigned ch) {
    if (event_[ch]) {
        simcore::cancel(event_[ch]);
        event_[ch] = 0;
    }
    busy_[ch] = false;
    waiting_[ch] = false;
}

// Moves elements until the count runs out or an endpoint refuses one. An address registered in
// endpoints_ goes through its callbacks; any other address is used as a host pointer, so it must
// point to valid memory. On a refusal the channel stays busy and waiting, and dreq_ready later
// calls run again to go on from the saved addresses and count.
void Dma::run(unsigned ch) {
    const DmaChannelConfig& c = config_[ch];
    const uint32_t width = 1u << c.size;
    auto rd = endpoints_.find(cur_read_[ch]);
    auto wr = endpoints_.find(cur_write_[ch]);
    uint32_t moved = 0;
    while (remaining_[ch] > 0) {
        uint32_t v = 0;
        const bool replay = has_pending_[ch];
        if (replay) {
            v = pending_value_[ch];
            has_pending_[ch] = false;
        } else if (rd != endpoints_.end()) {
            if (!rd->second.read || !rd->second.read(&v)) {
                waiting_[ch] = true;
                return;
            }
        } else {
            memcpy(&v, reinterpret_cast<const void*>(cur_read_[ch]), width);
        }
        // A held element was already swapped before it was stored, so swapping it again would undo
        // that.
        if (c.bswap && !replay) {
            if (width == 4) {
                v = __builtin_bswap32(v);
            } else if (width == 2) {
                v = __builtin_bswap16(static_cast<uint16_t>(v));
            }
        }
        if (wr != endpoints_.end()) {
            if (!wr->second.write || !wr->second.write(v)) {
                // The element stays read: a real channel holds it until the request comes.
                waiting_[ch] = true;
                pending_value_[ch] = v;
                has_pending_[ch] = true;
                return;
            }
        } else {
            memcpy(reinterpret_cast<void*>(cur_write_[ch]), &v, width);
        }
        if (c.incr_read) {
            cur_read_[ch] += width;
        }
        if (c.incr_write) {
            cur_write_[ch] += width;
        }
        remaining_[ch]--;
        moved += width;
    }
    // Unpaced copies take bus time; the completion comes after it.
    const uint64_t us = moved / bytes_per_us;
    event_[ch] = simcore::schedule_in(us, [this, ch]() {
        event_[ch] = 0;
        complete(ch);
    });
}

void Dma::complete(unsigned ch) {
    busy_[ch] = false;
    const DmaChannelConfig c = config_[ch];
    if (!c.quiet) {
        intr_ |= 1u << ch;
        update_irq();
    }
    // A channel chained to itself, or to a number out of range, starts nothing.
    if (c.chain_to < kChannels && c.chain_to != ch) {
        start(c.chain_to);
    }
}

void Dma::set_irq_enabled(unsigned line, unsigned ch, bool enabled) {
    if (line >= 4 || ch >= kChannels) {
        throw std::out_of_range("DMA interrupt or channel out of range");
    }
    if (enabled) {
        inte_[line] |= 1u << ch;
    } else {
        inte_[line] &= ~(1u << ch);
    }
    update_irq();
}

bool Dma::irq_enabled(unsigned line, unsigned ch) const { return (inte_[line] >> ch) & 1; }

// The pending bits are shared by the four lines, so an acknowledgement clears the channel for all
// of them, whichever line is named.
void Dma::acknowledge(unsigned line, uint32_t mask) {
    (void)line;
    intr_ &= ~mask;
    update_irq();
}

void Dma::update_irq() {
    for (unsigned l = 0; l < 4; l++) {
        if (intr_ & inte_[l]) {
            simcore::irq_raise(10 + l);
        } else {
            simcore::irq_clear(10 + l);
        }
    }
}

void Dma::add_endpoint(uintptr_t address, DmaEndpoint endpoint) {
    endpoints_[address] = std::move(endpoint);
}
void Dma::remove_endpoint(uintptr_t address) { endpoints_.erase(address); }

void Dma::dreq_ready(uint8_t dreq) {
    for (unsigned ch = 0; ch < kChannels; ch++) {
        // A channel that isn't waiting ignores the request. The transfer is queued rather than run
        // here, so an endpoint can report readiness without being called back before it returns.
        if (busy_[ch] && waiting_[ch] && config_[ch].dreq == dreq && !event_[ch]) {
            waiting_[ch] = false;
            event_[ch] = simcore::schedule_in(0, [this, ch]() {
                event_[ch] = 0;
                run(ch);
            });
        }
    }
}

// ---- clocks ----

void Clocks::reset() { *this = Clocks{}; }

// The enable code is in bits 12 to 23; the lower bits are ignored. So 0xFAB000 turns the
// oscillator on and 0xD1E000 turns it off, while any other code leaves it as it was and marks a
// bad write.
void Clocks::rosc_write_ctrl(uint32_t value) {
    const uint32_t enable = (value >> 12) & 0xFFF;
    if (enable == 0xFAB) {
        rosc_enabled = true;
    } else if (enable == 0xD1E) {
        rosc_enabled = false;
    } else {
        rosc_badwrite = true;
    }
}

uint32_t Clocks::rosc_status() const {
    // STABLE (31), BADWRITE (24), ENABLED (12)
    return (rosc_enabled ? (1u << 31) | (1u << 12) : 0) | (rosc_badwrite ? 1u << 24 : 0);
}

// ---- inter-core FIFO ----

SioFifo::~SioFifo() {
    if (event_) {
        simcore::cancel(event_);
    }
}

void SioFifo::reset() {
    if (event_) {
        simcore::cancel(event_);
        event_ = 0;
    }
    rx_.clear();
    tx_count_ = 0;
    rx_overflow = false;
    update_irq();
}

// A ready word still queued from an earlier reset is cancelled, so two resets in quick succession
// post one word.
void SioFifo::reset_core1() {
    core1_resets++;
    tx_count_ = 0;
    if (event_) {
        simcore::cancel(event_);
    }
    // Core 1's boot ROM comes out of reset and posts its ready word.
    event_ = simcore::schedule_in(5, [this]() {
        event_ = 0;
        if (rx_.size() < kDepth) {
            rx_.push_back(0);
        } else {
            rx_overflow = true;
        }
        update_irq();
    });
}

bool SioFifo::pop(uint32_t* word) {
    if (rx_.empty()) {
        return false;
    }
    *word = rx_.front();
    rx_.pop_front();
    update_irq();
    return true;
}

// The answer lands in the receive queue before push returns. If that queue is full the answer is
// dropped and rx_overflow is set, yet push still returns true because the word was taken.
bool SioFifo::push(uint32_t word) {
    if (tx_count_ >= kDepth) {
        return false;
    }
    // Core 1's boot ROM takes the word at once and answers with the same word.
    if (rx_.size() < kDepth) {
        rx_.push_back(word);
    } else {
        rx_overflow = true;
    }
    update_irq();
    return true;
}

void SioFifo::update_irq() {
    if (!rx_.empty()) {
        simcore::irq_raise(25);
    } else {
        simcore::irq_clear(25);
    }
}

}  // namespace sim
