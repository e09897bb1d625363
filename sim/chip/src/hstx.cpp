/*
 * Words pushed into a bounded FIFO become timed level changes on a group of pads, two output steps
 * per clock cycle. A push, or a control write with the enable bit set, arms a single pending
 * event; when it fires, drain catches up on the words whose start cycle has arrived, passes them
 * through the bit crossbar and re-arms itself. The shared cursor_ holds the cycle at which the
 * next word starts, and it must not lag behind while the block is idle. Observers receive the
 * intermediate levels, while the GPIO bank gets just the level left at the end of a batch.
 */
#include <sim/chip/hstx.h>

#include <kernel/simcore.h>
#include <sim/chip/gpio_bank.h>
#include <sim/chip/peripherals.h>

namespace sim {

Hstx::Hstx(GpioBank& gpio, Dma& dma, const Clocks& clocks)
    : gpio_(gpio), dma_(dma), clocks_(clocks) {}

Hstx::~Hstx() {
    if (event_) {
        simcore::cancel(event_);
    }
}

void Hstx::reset() {
    if (event_) {
        simcore::cancel(event_);
        event_ = 0;
    }
    // The code reads this value as clock divider 1, start phase 0, 5 shifts per word and a
    // rotation of 6 bits per shift.
    csr_ = 0x10050600;
    bit_.fill(0);
    expand_shift = 0x01000100;
    expand_tmds = 0;
    fifo_.clear();
    wof_ = false;
    cursor_ = 0;
    hstx_out_ = 0;
    last_ = 0xFF;
    clk_phase_ = 0;
    // A value above 0xFF cannot be a real pad state, so the first settle_pads after a reset drives
    // all the pins instead of comparing.
    settled_ = 0x100;
}

void Hstx::write_csr(uint32_t value) {
    const bool was_enabled = csr_ & kCsrEn;
    csr_ = value;
    if (!(value & kCsrEn)) {
        // Disabled: the shift counter and the clock generator go back to their initial state.
        clk_phase_ = static_cast<uint8_t>((value >> 24) & 0xF);
        return;
    }
    // Only the change from disabled to enabled restarts the clock phase and the cursor. A rewrite
    // while running keeps both, so the output timing does not jump. Words queued while disabled
    // start from the current cycle.
    if (!was_enabled) {
        clk_phase_ = static_cast<uint8_t>((value >> 24) & 0xF);
        cursor_ = now_cycles();
    }
    schedule();
}

uint32_t Hstx::stat() const {
    const uint32_t n = level();
    return n | (n >= kFifoDepth ? kStatFull : 0) | (n == 0 ? kStatEmpty : 0) |
           (wof_ ? kStatWof : 0);
}

bool Hstx::push(uint32_t word) {
    if (fifo_.size() >= kFifoDepth) {
        wof_ = true;
        return false;
    }
    // With an empty FIFO the last word may still be shifting, in which case cursor_ lies ahead of
    // now and must stay there. Moving it forward when it lies behind keeps idle time from counting
    // as room for a burst of words.
    if (fifo_.empty()) {
        const uint64_t now = now_cycles();
        if (cursor_ < now) {
            cursor_ = now;  // the shifter was idle
        }
    }
    fifo_.push_back(word);
    schedule();
    return true;
}

unsigned Hstx::observe(Observer observer) {
    observers_.emplace_back(next_id_, std::move(observer));
    return next_id_++;
}

void Hstx::unobserve(unsigned id) {
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->first == id) {
            observers_.erase(it);
            return;
        }
    }
}

uint8_t Hstx::pad_levels() const {
    uint8_t levels = 0;
    for (unsigned i = 0; i < kPins; i++) {
        if (gpio_.net(kFirstPin + i).level()) {
            levels |= static_cast<uint8_t>(1u << i);
        }
    }
    return levels;
}

uint32_t Hstx::clk_hz() const { return clocks_.hstx_hz; }

// The product needs 128 bits: at 150 MHz, microseconds times hertz would overflow 64 bits after
// about 34 hours of simulated time.
uint64_t Hstx::now_cycles() const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(simcore::now_us()) * clk_hz() /
                                 1000000u);
}

void Hstx::schedule() {
    if (event_ || fifo_.empty() || !(csr_ & kCsrEn) || clk_hz() == 0) {
        return;
    }
    const uint64_t hz = clk_hz();
    // Rounds up, so that now_cycles() has reached cursor_ when the event fires. Cycle 100 at 150
    // MHz is 0.67 us and becomes 1 us, which reads back as cycle 150. Rounded down to 0, drain
    // would find nothing due and re-arm for the same instant.
    const uint64_t at = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(cursor_) * 1000000u + hz - 1) / hz);
    const uint64_t now = simcore::now_us();
    event_ = simcore::schedule_at(at > now ? at : now, [this] {
        event_ = 0;
        drain();
    });
}

void Hstx::drain() {
    if (!(csr_ & kCsrEn) || clk_hz() == 0) {
        return;
    }
    const uint64_t now = now_cycles();
    // A count field of 0 stands for 32 shifts; shift_out decodes it the same way, and the two must
    // agree or the cursor drifts from the output.
    const unsigned n = ((csr_ >> 16) & 0x1F) ? ((csr_ >> 16) & 0x1F) : 32;
    bool popped = false;
    // Which pads the block drives, and the levels of the others, for this batch of words (no
    // pin changes its function within one batch: the firmware cannot run in between).
    hstx_mask_ = 0;
    other_levels_ = 0;
    for (unsigned i = 0; i < kPins; i++) {
        const unsigned pin = kFirstPin + i;
        if (gpio_.pin(pin).function == kFuncHstx) {
            hstx_mask_ |= static_cast<uint8_t>(1u << i);
        } else if (gpio_.net(pin).level()) {
            other_levels_ |= static_cast<uint8_t>(1u << i);
        }
    }
    while (!fifo_.empty() && cursor_ <= now) {
        const uint32_t word = fifo_.front();
        fifo_.pop_front();
        shift_out(word);
        cursor_ += n;
        words_++;
        popped = true;
    }
    if (popped) {
        settle_pads();
        // Asked for after the pads are settled. If the DMA refills the FIFO within this call, push
        // has already armed the event and the schedule below returns at once.
        dma_.dreq_ready(kDreq);
    }
    schedule();
}

void Hstx::shift_out(uint32_t word) {
    const unsigned n = ((csr_ >> 16) & 0x1F) ? ((csr_ >> 16) & 0x1F) : 32;
    const unsigned shift = (csr_ >> 8) & 0x1F;
    const unsigned div = ((csr_ >> 28) & 0xF) ? ((csr_ >> 28) & 0xF) : 16;
    // The crossbar for this word: each pin's bit selects, which pins carry the clock, which invert.
    uint8_t sel[2][kPins];
    uint8_t clk_mask = 0, inv_mask = 0;
    for (unsigned i = 0; i < kPins; i++) {
        const uint32_t b = bit_[i];
        sel[0][i] = static_cast<uint8_t>(b & 0x1F);
        sel[1][i] = static_cast<uint8_t>((b >> 8) & 0x1F);
        clk_mask |= static_cast<uint8_t>(((b & kBitClk) ? 1u : 0u) << i);
        inv_mask |= static_cast<uint8_t>(((b & kBitInv) ? 1u : 0u) << i);
    }
    // Rotations are taken from the original word: with 5 shifts of 6 bits they are 0, 6, 12, 18
    // and 24. The zero case is split off because a shift by 32 is undefined.
    for (unsigned k = 0; k < n; k++) {
        const unsigned r = (k * shift) & 31;
        const uint32_t v = r ? (word >> r) | (word << (32 - r)) : word;
        for (unsigned half = 0; half < 2; half++) {
            // The phase counts half cycles and carries over between words. With divider 5 the
            // clock is low for 5 halves and high for 5.
            const bool clock = (clk_phase_ % (2 * div)) >= div;
            unsigned out = 0;
            for (unsigned i = 0; i < kPins; i++) {
                out |= ((v >> sel[half][i]) & 1u) << i;
            }
            out = (out & ~unsigned(clk_mask)) | (clock ? clk_mask : 0u);
            emit(static_cast<uint8_t>(out ^ inv_mask));
            clk_phase_ = static_cast<uint8_t>((clk_phase_ + 1) % (2 * div));
        }
    }
}

void Hstx::emit(uint8_t hstx_levels) {
    // Stored before the early returns because settle_pads needs the final level even when nobody
    // observes.
    hstx_out_ = hstx_levels;
    if (observers_.empty()) {
        return;
    }
    const uint8_t levels = static_cast<uint8_t>((hstx_levels & hstx_mask_) | other_levels_);
    if (levels == last_) {
        return;
    }
    last_ = levels;
    for (auto& [id, observer] : observers_) {
        observer(levels);
    }
}

void Hstx::settle_pads() {
    // Only the pads whose level changed since the last word batch.
    const uint16_t now = static_cast<uint16_t>(hstx_out_);
    for (unsigned i = 0; i < kPins; i++) {
        if (settled_ > 0xFF || ((settled_ ^ now) >> i & 1)) {
            gpio_.set_function_output(kFirstPin + i, kFuncHstx, (hstx_out_ >> i) & 1, true);
        }
    }
    settled_ = now;
}

}  // namespace sim
