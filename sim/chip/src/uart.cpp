/*
 * Simulates a UART behind its registers, with one event loop for each direction. Data writes fill
 * tx_, and kick_tx() sends one frame whose end event passes the byte to sink_ and kicks again;
 * inject_rx() queues bytes in line_, which kick_rx() and rx_arrive() bring into rx_ in the same
 * way. With a wire attached, draw_frame() also puts the frames on the pins, and the receiver takes
 * what the net shows. Code that changes the FIFOs, ris_ or imsc_ has to end in update_irq(), which
 * sets the interrupt line from them.
 */
#include <sim/chip/uart.h>

#include <sim/chip/gpio_bank.h>
#include <sim/core/simcore.h>

#include <string>

namespace sim {

using namespace uart_reg;

Uart::Uart(unsigned index, uint32_t clk_peri_hz) : index_(index), clk_(clk_peri_hz) { reset(); }

Uart::~Uart() {
    for (uint64_t* e : {&tx_event_, &rx_event_, &rt_event_}) {
        if (*e) {
            simcore::cancel(*e);
        }
    }
}

// Drops queued bytes and frames in progress along with the register values; the sink, the listener
// and the wire stay attached.
void Uart::reset() {
    for (uint64_t* e : {&tx_event_, &rx_event_, &rt_event_}) {
        if (*e) {
            simcore::cancel(*e);
            *e = 0;
        }
    }
    ibrd_ = fbrd_ = lcr_h_ = 0;
    cr_ = 0x300;
    ifls_ = 0x12;
    imsc_ = ris_ = dmacr_ = rsr_ = ilpr_ = 0;
    rx_.clear();
    tx_.clear();
    shifting_ = false;
    receiving_ = false;
    line_.clear();
    update_irq();
}

uint32_t Uart::baud() const {
    // The divisor is in 64ths and a bit lasts 16 divided clocks, hence clock * 4 / div. At 48 MHz
    // with 26 and 3, div is 1667 and the rate 115176. A zero divisor returns 0, which callers must
    // check before dividing.
    const uint32_t div = 64 * ibrd_ + fbrd_;
    return div ? static_cast<uint32_t>(uint64_t{clk_} * 4 / div) : 0;
}

unsigned Uart::frame_bits() const {
    const unsigned data = 5 + ((lcr_h_ >> 5) & 3);
    // Start bit, data, optional parity and one or two stop bits: 8 data bits without parity and
    // with one stop bit make 10.
    return 1 + data + ((lcr_h_ & kLcrPen) ? 1 : 0) + ((lcr_h_ & kLcrStp2) ? 2 : 1);
}

uint64_t Uart::frame_ns() const {
    if (instant_) {
        return 0;
    }
    const uint32_t b = baud();
    // Ten bits at 115176 baud take 86823 ns. A result of 0, also used in instant mode, makes the
    // frame end without delay.
    return b ? uint64_t{frame_bits()} * 1000000000ull / b : 0;
}

unsigned Uart::depth() const { return (lcr_h_ & kLcrFen) ? kFifoDepth : 1; }

unsigned Uart::trigger(unsigned sel) const {
    static constexpr unsigned kEighths[] = {1, 2, 4, 6, 7};
    if (!(lcr_h_ & kLcrFen)) {
        return 1;
    }
    // Selectors 0 to 4 pick 1/8, 1/4, 1/2, 3/4 and 7/8 of the FIFO; higher ones act as 4.
    return kFifoDepth * kEighths[sel > 4 ? 4 : sel] / 8;
}

void Uart::schedule_in_ns(uint64_t ns, uint64_t* event, uint32_t* frac, std::function<void()> fn) {
    // Events are scheduled in whole microseconds, so the remainder is carried to the next one to
    // keep the average rate right. Frames of 86823 ns wait 86 us and leave 823, then 87646 gives
    // 87 us and leaves 646.
    ns += *frac;
    *frac = static_cast<uint32_t>(ns % 1000);
    *event = simcore::schedule_in(ns / 1000, std::move(fn));
}

void Uart::update_irq() {
    // Receive interrupt: the FIFO holds at least its trigger level.
    const unsigned rx_trig = trigger((ifls_ >> 3) & 7);
    // The receive bit follows the fill level, so clearing it through kIcr has no lasting effect
    // until enough bytes are read.
    if (rx_.size() >= rx_trig) {
        ris_ |= kIntRx;
    } else {
        ris_ &= ~kIntRx;
    }
    if (rx_.empty()) {
        ris_ &= ~kIntRt;
    }
    if (ris_ & imsc_ & 0x7FF) {
        simcore::irq_raise(irq_line());
    } else {
        simcore::irq_clear(irq_line());
    }
}

void Uart::set_wire(GpioBank* gpio, unsigned tx_pin, unsigned rx_pin) {
    if (gpio && !rx_far_end_added_) {
        rx_far_end_ = gpio->net(rx_pin).add_driver("UART" + std::to_string(index_) +
                                                   " far end TX");
        rx_far_end_added_ = true;
    }
    if (wire_gpio_ && wire_gpio_ != gpio && rx_far_end_added_) {
        // Detaching or moving to another bank has to release the old receive line, or the far end
        // would go on driving it.
        wire_gpio_->net(rx_pin_).drive(rx_far_end_, Drive::Release);
    }
    wire_gpio_ = gpio;
    tx_pin_ = tx_pin;
    rx_pin_ = rx_pin;
    if (gpio) {
        // Idle lines are high.
        EdgeTime at(simcore::now_us() * 1000);
        gpio->set_function_output(tx_pin, kFuncUart, true, true);
        gpio->net(rx_pin).drive(rx_far_end_, Drive::High);
    }
}

// Places a whole frame on the wire in one call, each edge stamped with its own time, and returns
// the data bits with the error flags above them, as a kDr entry holds them. It needs a wire and a
// nonzero baud rate, which both callers check.
uint32_t Uart::draw_frame(bool tx, uint64_t t_ns, uint8_t byte, uint32_t errors) {
    const uint32_t b = baud();
    Net& net = wire_gpio_->net(tx ? tx_pin_ : rx_pin_);
    const bool brk = errors & kDrBe;
    auto level_at = [&](unsigned bit, bool level) {
        EdgeTime at(t_ns + uint64_t{bit} * 1000000000ull / b);
        if (tx) {
            wire_gpio_->set_function_output(tx_pin_, kFuncUart, level, true);
        } else {
            net.drive(rx_far_end_, level && !brk ? Drive::High : Drive::Low);
        }
        // Reads the level back from the net, so another driver on the line can change what is
        // received.
        return net.level();
    };
    const unsigned data_bits = 5 + ((lcr_h_ >> 5) & 3);
    unsigned at = 0;
    uint32_t got = 0;
    const bool start_low = !level_at(at++, false);
    bool parity = false;
    for (unsigned i = 0; i < data_bits; i++) {
        const bool one = (byte >> i) & 1;
        parity ^= one;
        if (level_at(at++, one)) {
            got |= 1u << i;
        }
    }
    if (lcr_h_ & kLcrPen) {
        // Even parity (EPS) makes the ones even; stick parity (SPS) sends EPS inverted.
        bool p = (lcr_h_ & (1u << 7)) ? !(lcr_h_ & (1u << 2)) : (parity ^ !(lcr_h_ & (1u << 2)));
        // Only the sent bit is flipped; the expected one is worked out again below, so the
        // mismatch shows up as a parity error. For 0x07, three ones, even parity sends 1 and odd
        // parity sends 0.
        if (errors & kDrPe) {
            p = !p;
        }
        const bool seen = level_at(at++, p);
        const bool want = (lcr_h_ & (1u << 7)) ? !(lcr_h_ & (1u << 2))
                                                : (parity ^ !(lcr_h_ & (1u << 2)));
        if (seen != want) {
            got |= kDrPe;
        }
    }
    const bool stop_high = level_at(at, !(errors & kDrFe));
    // A start bit that reads high is reported as a framing error too.
    if (!stop_high || !start_low) {
        got |= kDrFe;
    }
    if (brk) {
        got |= kDrBe;  // the line held low for the whole frame
    }
    if (brk || (errors & kDrFe)) {
        // The line goes back to idle after the frame.
        EdgeTime idle(t_ns + uint64_t{frame_bits()} * 1000000000ull / b);
        if (!tx) {
            net.drive(rx_far_end_, Drive::High);
        }
    }
    return got;
}

void Uart::kick_tx() {
    if (shifting_ || tx_.empty() || !(cr_ & kCrUarten) || !(cr_ & kCrTxe)) {
        return;
    }
    const size_t before = tx_.size();
    shift_byte_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    // The carried remainder makes this frame start where the last one really ended, so it must be
    // read before schedule_in_ns() updates it.
    if (wire_gpio_ && !instant_ && baud()) {
        draw_frame(true, simcore::now_us() * 1000 + tx_frac_, shift_byte_, 0);
    }
    // The transmit interrupt fires when the level passes down through the trigger level.
    const unsigned tx_trig = (lcr_h_ & kLcrFen) ? trigger(ifls_ & 7) : 0;
    // Needs a real crossing of the level. With the FIFO off the trigger is 0, so taking the single
    // waiting byte, 1 to 0, sets the interrupt.
    if (before > tx_trig && tx_.size() <= tx_trig) {
        ris_ |= kIntTx;
    }
    schedule_in_ns(frame_ns(), &tx_event_, &tx_frac_, [this]() {
        // Cleared first because tx_done() may start the next frame and store a new event here.
        tx_event_ = 0;
        tx_done();
    });
    update_irq();
}

void Uart::tx_done() {
    // Cleared before the sink runs, so a sink that writes kDr can start the next frame itself; the
    // kick_tx() below then finds the shifter busy and returns.
    shifting_ = false;
    if (sink_) {
        sink_(shift_byte_);
    }
    kick_tx();
    update_irq();
}

void Uart::inject_rx(uint8_t byte, uint32_t errors) {
    // Only framing, parity and break can be injected; overrun is decided on arrival from the FIFO
    // level.
    line_.emplace_back(byte, errors & (kDrFe | kDrPe | kDrBe));
    kick_rx();
}

void Uart::inject_rx(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        line_.emplace_back(b, 0);
    }
    kick_rx();
}

void Uart::kick_rx() {
    if (receiving_ || line_.empty()) {
        return;
    }
    // The byte stays at the front of line_ until rx_arrive() removes it at the end of the frame.
    receiving_ = true;
    if (wire_gpio_ && !instant_ && baud()) {
        const auto& [byte, errors] = line_.front();
        wire_rx_ = draw_frame(false, simcore::now_us() * 1000 + rx_frac_, byte, errors);
    } else {
        wire_rx_ = line_.front().first | line_.front().second;
    }
    schedule_in_ns(frame_ns(), &rx_event_, &rx_frac_, [this]() {
        rx_event_ = 0;
        rx_arrive();
    });
}

void Uart::rx_arrive() {
    receiving_ = false;
    line_.pop_front();
    // What the receiver took from the line (the same as was put on it, unless the wire says
    // otherwise).
    const uint8_t byte = static_cast<uint8_t>(wire_rx_);
    const uint32_t errors = wire_rx_ & (kDrFe | kDrPe | kDrBe);
    // With the receiver off the byte still takes its time on the line and is then lost.
    if ((cr_ & kCrUarten) && (cr_ & kCrRxe)) {
        if (rx_.size() >= depth()) {
            // Overrun: the byte is lost, the last entry carries the flag.
            ris_ |= kIntOe;
            rsr_ |= 8;
            if (!rx_.empty()) {
                rx_.back() |= kDrOe;
            }
        } else {
            rx_.push_back(static_cast<uint16_t>(byte | errors));
            if (errors & kDrFe) {
                ris_ |= kIntFe;
            }
            if (errors & kDrPe) {
                ris_ |= kIntPe;
            }
            if (errors & kDrBe) {
                ris_ |= kIntBe;
            }
        }
        // An overrun byte restarts the timeout as well, since the line was not idle.
        restart_timeout();
    }
    update_irq();
    kick_rx();
}

void Uart::restart_timeout() {
    if (rt_event_) {
        simcore::cancel(rt_event_);
        rt_event_ = 0;
    }
    const uint32_t b = baud();
    // The timeout is 32 bit times after the latest arrival, about 277.8 us at 115176 baud. Each
    // new byte starts it over, and if the FIFO is empty when it ends nothing is flagged.
    const uint64_t ns = instant_ || !b ? 0 : 32ull * 1000000000ull / b;
    schedule_in_ns(ns, &rt_event_, &rt_frac_, [this]() {
        rt_event_ = 0;
        if (!rx_.empty()) {
            ris_ |= kIntRt;
            update_irq();
        }
    });
}

uint32_t Uart::read_reg(uint32_t offset) {
    switch (offset) {
    case kDr: {
        if (rx_.empty()) {
            return 0;
        }
        const uint32_t v = rx_.front();
        rx_.pop_front();
        // kRsr afterwards reports the errors of the entry just read.
        rsr_ = (v >> 8) & 0xF;
        update_irq();
        // Called after the pop and the interrupt update, so the listener finds the free place and
        // may inject more.
        if (rx_room_listener_) {
            rx_room_listener_();
        }
        return v;
    }
    case kRsr: return rsr_;
    case kFr: {
        uint32_t fr = 0;
        // Busy covers the byte being shifted as well as the queue, while the full and empty flags
        // look at the queue alone.
        if (shifting_ || !tx_.empty()) {
            fr |= kFrBusy;
        }
        if (rx_.empty()) {
            fr |= kFrRxfe;
        }
        if (tx_.size() >= depth()) {
            fr |= kFrTxff;
        }
        if (rx_.size() >= depth()) {
            fr |= kFrRxff;
        }
        if (tx_.empty()) {
            fr |= kFrTxfe;
        }
        return fr;
    }
    case kIlpr: return ilpr_;
    case kIbrd: return ibrd_;
    case kFbrd: return fbrd_;
    case kLcrH: return lcr_h_;
    case kCr: return cr_;
    case kIfls: return ifls_;
    case kImsc: return imsc_;
    case kRis: return ris_;
    case kMis: return ris_ & imsc_;
    case kDmacr: return dmacr_;
    default: return 0;
    }
}

void Uart::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kDr:
        // A write to a full FIFO is dropped. While the transmitter is off, bytes are kept until a
        // write to kCr enables it and kicks them off.
        if (tx_.size() < depth()) {
            tx_.push_back(static_cast<uint8_t>(value));
            const unsigned tx_trig = (lcr_h_ & kLcrFen) ? trigger(ifls_ & 7) : 0;
            if (tx_.size() > tx_trig) {
                ris_ &= ~kIntTx;
            }
        }
        kick_tx();
        break;
    case kRsr: rsr_ = 0; break;
    case kIlpr: ilpr_ = value & 0xFF; break;
    case kIbrd: ibrd_ = value & 0xFFFF; break;
    case kFbrd: fbrd_ = value & 0x3F; break;
    case kLcrH:
        // Only the change from on to off flushes; writing kLcrH with the FIFOs already off keeps
        // the waiting byte.
        if ((value & kLcrFen) == 0 && (lcr_h_ & kLcrFen)) {
            // Turning the FIFOs off flushes them.
            rx_.clear();
            tx_.clear();
            if (rx_room_listener_) {
                rx_room_listener_();
            }
        }
        lcr_h_ = value & 0xFF;
        break;
    case kCr:
        cr_ = value & 0xFF87;
        kick_tx();
        break;
    case kIfls: ifls_ = value & 0x3F; break;
    case kImsc: imsc_ = value & 0x7FF; break;
    case kIcr: ris_ &= ~(value & 0x7FF); break;
    case kDmacr: dmacr_ = value & 7; break;
    default: break;
    }
    // One update after the switch covers every register, including new masks and trigger levels.
    update_irq();
}

}  // namespace sim
