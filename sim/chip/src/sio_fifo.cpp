#include <sim/chip/sio_fifo.h>

#include <sim/core/simcore.h>

namespace sim {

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
