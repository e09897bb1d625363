/*
 * Runs DMA channels as simulated events. start() loads the working addresses and count and
 * schedules run(), which moves elements until none are left or an endpoint refuses one; complete()
 * then sets the interrupt flag and starts the chained channel. Addresses registered as endpoints
 * go through callbacks, all others are host memory. A refused channel waits until dreq_ready()
 * brings its request number and schedules run() again.
 */
#include <sim/chip/dma.h>

#include <sim/core/simcore.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {

Dma::~Dma() {
    for (auto e : event_) {
        if (e) {
            simcore::cancel(e);
        }
    }
}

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

// Claims are bookkeeping only: configure() and start() work on an unclaimed channel too.
bool Dma::claim(unsigned ch) {
    if (ch >= kChannels || claimed_[ch]) {
        return false;
    }
    claimed_[ch] = true;
    return true;
}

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

void Dma::start(unsigned ch) {
    abort(ch);
    const DmaChannelConfig& c = config_[ch];
    if (!c.enable) {
        return;
    }
    // The working values are reloaded from the configuration, so a new trigger or a chain repeats
    // the whole transfer. A count of zero completes at once, with its interrupt and chain.
    remaining_[ch] = c.count;
    cur_read_[ch] = c.read_addr;
    cur_write_[ch] = c.write_addr;
    busy_[ch] = true;
    if (c.count == 0) {
        complete(ch);
        return;
    }
    event_[ch] = simcore::schedule_in(0, [this, ch]() {
        // Cleared first, since 0 means nothing is scheduled and abort() must not cancel an event
        // that has already fired.
        event_[ch] = 0;
        run(ch);
    });
}

// Stops the channel without completing it: no interrupt, no chain, and a flag already set in intr_
// stays.
void Dma::abort(unsigned ch) {
    if (event_[ch]) {
        simcore::cancel(event_[ch]);
        event_[ch] = 0;
    }
    busy_[ch] = false;
    waiting_[ch] = false;
}

void Dma::run(unsigned ch) {
    const DmaChannelConfig& c = config_[ch];
    const uint32_t width = 1u << c.size;
    // Looked up once per run by exact address, so an incrementing transfer keeps its endpoint or
    // memory path until the next run.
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
        // A held value was swapped before the write was refused; swapping it again would undo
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
    // A channel that names itself, or a number past the last channel, does not chain.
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

void Dma::acknowledge(unsigned line, uint32_t mask) {
    (void)line;
    // The lines share one set of flags, so an acknowledge on one line clears the channel for all
    // four.
    intr_ &= ~mask;
    update_irq();
}

void Dma::update_irq() {
    for (unsigned l = 0; l < 4; l++) {
        // Channel 3 sets flag 0x8; if only inte_[1] has that bit, only interrupt 11 is raised.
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
        if (busy_[ch] && waiting_[ch] && config_[ch].dreq == dreq && !event_[ch]) {
            waiting_[ch] = false;
            event_[ch] = simcore::schedule_in(0, [this, ch]() {
                event_[ch] = 0;
                run(ch);
            });
        }
    }
}

}  // namespace sim
