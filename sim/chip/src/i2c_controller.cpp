/*
 * One I2C block is modelled from two sides that meet in the receive and transmit FIFOs and the raw
 * interrupt flags. Firmware reaches them through read_reg and write_reg; an outside master reaches
 * them through the wire_ calls, made by a state machine that runs on scheduled events. When a wire
 * call cannot proceed it returns false, the outside master stretches the clock, and a later data
 * register access wakes it. Transfers in which the chip is the master take another path: a
 * blocking function that steps the bus, waits out the bit times and, if a pin-level wire is
 * present, also draws the edges.
 */
#include <sim/chip/i2c_controller.h>

#include <sim/chip/i2c_wire.h>
#include <sim/core/simcore.h>

#include <algorithm>

namespace sim {

using namespace i2c_reg;

I2cController::I2cController(unsigned index, I2cBus& bus) : index_(index), bus_(bus) { reset(); }

void I2cController::reset() {
    con_ = 0x65;  // master, fast mode, restart enabled, slave disabled
    tar_ = 0x55;
    sar_ = 0x55;
    mask_ = 0x8FF;
    raw_ = 0;
    rx_tl_ = 0;
    tx_tl_ = 0;
    enable_ = 0;
    abort_source_ = 0;
    tx_locked_ = false;
    plain_.fill(0);
    rx_.clear();
    tx_.clear();
    first_byte_ = false;
    addressed_ = false;
    slave_read_ = false;
    activity_ = false;
    baud_ = 100000;
    on_resume_ = nullptr;
    update_irq();
}

// Enabling alone is not enough: the master bit and the slave-disable bit must both be clear, so
// the reset configuration does not answer as a slave.
bool I2cController::slave_enabled() const {
    return (enable_ & 1) && !(con_ & kConMasterMode) && !(con_ & kConSlaveDisable);
}

uint32_t I2cController::status() const {
    uint32_t s = 0;
    if (activity_) {
        s |= kStatusActivity | kStatusSlvActivity;
    }
    if (tx_.size() < kFifoDepth) {
        s |= kStatusTfnf;
    }
    if (tx_.empty()) {
        s |= kStatusTfe;
    }
    if (!rx_.empty()) {
        s |= kStatusRfne;
    }
    if (rx_.size() >= kFifoDepth) {
        s |= kStatusRff;
    }
    return s;
}

// Must run after a change to the flags, the mask, the thresholds or the FIFOs, or the interrupt
// line goes stale. Receive-full means more entries than the threshold, so threshold 0 fires on the
// first byte; transmit-empty means at most the threshold. Both are recomputed here, so clearing
// them by hand has no lasting effect.
void I2cController::update_irq() {
    // Level-driven flags follow the FIFOs.
    raw_ &= ~(kRxFull | kTxEmpty);
    if (enable_ & 1) {
        if (rx_.size() > rx_tl_) {
            raw_ |= kRxFull;
        }
        if (tx_.size() <= tx_tl_) {
            raw_ |= kTxEmpty;
        }
    }
    if (raw_ & mask_) {
        simcore::irq_raise(irq_line());
    } else {
        simcore::irq_clear(irq_line());
    }
}

void I2cController::resume() {
    if (on_resume_) {
        // The callback is used once. It is moved out and cleared before the call, so one that is
        // installed during the call is not wiped afterwards.
        auto fn = std::move(on_resume_);
        on_resume_ = nullptr;
        fn();
    }
}

uint32_t I2cController::read_reg(uint32_t offset) {
    uint32_t v = 0;
    switch (offset) {
    case kCon: return con_;
    case kTar: return tar_;
    case kSar: return sar_;
    case kDataCmd:
        if (rx_.empty()) {
            raw_ |= kRxUnder;
            update_irq();
            return 0;
        }
        v = rx_.front();
        rx_.pop_front();
        update_irq();
        // A freed entry may be what a stretched write is waiting for.
        resume();
        return v;
    case kIntrStat: return raw_ & mask_;
    case kIntrMask: return mask_;
    case kRawIntrStat: return raw_;
    case kRxTl: return rx_tl_;
    case kTxTl: return tx_tl_;
    // Clears the event flags but not the two level-driven ones, which go away only when the FIFO
    // levels change or the block is disabled. It also lifts the transmit lock, just as clearing
    // the abort does.
    case kClrIntr:
        raw_ &= ~(kRxUnder | kRxOver | kTxOver | kRdReq | kTxAbrt | kRxDone | kActivity |
                  kStopDet | kStartDet | kGenCall | kRestartDet);
        abort_source_ = 0;
        tx_locked_ = false;
        update_irq();
        return 0;
    case kClrRxUnder: raw_ &= ~kRxUnder; break;
    case kClrRxOver: raw_ &= ~kRxOver; break;
    case kClrTxOver: raw_ &= ~kTxOver; break;
    case kClrRdReq: raw_ &= ~kRdReq; break;
    case kClrTxAbrt:
        raw_ &= ~kTxAbrt;
        abort_source_ = 0;
        tx_locked_ = false;  // the transmit FIFO takes bytes again
        break;
    case kClrRxDone: raw_ &= ~kRxDone; break;
    case kClrActivity: raw_ &= ~kActivity; break;
    case kClrStopDet: raw_ &= ~kStopDet; break;
    case kClrStartDet: raw_ &= ~kStartDet; break;
    case kClrGenCall: raw_ &= ~kGenCall; break;
    case kClrRestartDet: raw_ &= ~kRestartDet; break;
    case kEnable: return enable_;
    case kStatus: return status();
    case kTxflr: return static_cast<uint32_t>(tx_.size());
    case kRxflr: return static_cast<uint32_t>(rx_.size());
    case kTxAbrtSource: return abort_source_;
    case kEnableStatus: return enable_ & 1;
    default:
        return offset < kSize ? plain_[offset / 4] : 0;
    }
    // The clear registers that leave the switch by break arrive here: the read itself is the
    // acknowledgement, its value is 0, and the line may drop now.
    update_irq();
    return 0;
}

void I2cController::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kCon:
        // The mode and addressing bits only change while the controller is disabled.
        if (!(enable_ & 1)) {
            con_ = value & 0x7FF;
        }
        break;
    case kTar:
        if (!(enable_ & 1)) {
            tar_ = value & 0xFFF;
        }
        break;
    case kSar:
        if (!(enable_ & 1)) {
            sar_ = value & 0x3FF;
        }
        break;
    case kDataCmd:
        if (slave_enabled() || (enable_ & 1)) {
            if (tx_locked_) {
                // After a transmit abort the FIFO stays flushed until the abort is cleared.
            } else if (tx_.size() >= kFifoDepth) {
                raw_ |= kTxOver;
            } else {
                // Only the low byte is kept, so a write of 0x1A5 queues 0xA5.
                tx_.push_back(static_cast<uint8_t>(value));
            }
            update_irq();
            // Runs even when the byte was refused. The waiting master then tries again, finds the
            // FIFO still empty, raises the read request once more and goes back to stretching.
            resume();
        }
        return;
    case kIntrMask: mask_ = value & 0x1FFF; break;
    // The cap keeps the flag reachable: at depth minus one a full FIFO still exceeds the
    // threshold.
    case kRxTl: rx_tl_ = std::min<uint32_t>(value & 0xFF, kFifoDepth - 1); break;
    case kTxTl: tx_tl_ = std::min<uint32_t>(value & 0xFF, kFifoDepth - 1); break;
    case kEnable:
        // Only the change from enabled to disabled flushes; writing 0 again does nothing more.
        // With addressed_ cleared, the rest of a transfer under way is ignored on writes and reads
        // as 0xFF.
        if ((value & 1) == 0 && (enable_ & 1)) {
            // Disabling flushes the FIFOs and clears the status.
            rx_.clear();
            tx_.clear();
            raw_ = 0;
            addressed_ = false;
            activity_ = false;
        }
        enable_ = value & 0x7;
        break;
    default:
        if (offset < kSize) {
            plain_[offset / 4] = value;
        }
        break;
    }
    update_irq();
}

// ---- master mode ----

namespace {
void wait_bits(uint32_t baud, uint32_t* frac_ns, unsigned bits, uint64_t deadline_us,
               bool* timed_out) {
    // Waits in whole microseconds and carries the remainder, so long transfers do not drift. Nine
    // bits at 400 kHz are 22500 ns: the first wait is 22 us with 500 ns carried, the next 23 us
    // with none. The baud rate must not be 0.
    const uint64_t ns = uint64_t{bits} * 1000000000ull / baud + *frac_ns;
    *frac_ns = static_cast<uint32_t>(ns % 1000);
    simcore::busy_wait_us(ns / 1000);
    // A deadline of 0 means none. The flag is only ever set here, so a late wait is still known
    // several steps later.
    if (deadline_us && simcore::now_us() > deadline_us) {
        *timed_out = true;
    }
}
}  // namespace

// Returns len on success, -1 when the address or a byte is refused and -2 on a timeout. The call
// blocks in simulated time. frac_ns belongs to the caller and carries the rest below a microsecond
// from one transfer to the next.
int i2c_master_transfer(I2cBus& bus, uint32_t baud, uint32_t* frac_ns, uint8_t address,
                        uint8_t* data, size_t len, bool read, bool nostop, bool stop_on_error,
                        uint64_t deadline_us) {
    bool timed_out = false;
    // The pin-level path: every step is also drawn on the nets, from where the master stands
    // in time (the microsecond clock plus what it still owes), and what the master takes from
    // the bus is what it samples there.
    I2cWire* wire = bus.wire();
    auto at = [&]() { return simcore::now_us() * 1000 + *frac_ns; };
    auto stop = [&]() {
        bus.stop();
        if (wire) {
            wire->stop(at(), baud);
        }
    };
    auto hang_until_deadline = [&]() {
        // The clock is held low (or the data line, on a stuck bus): nothing moves until the
        // caller's deadline.
        if (wire) {
            bus.stuck() ? wire->hold_data(at(), true) : wire->hold_clock(at(), true);
        }
        for (;;) {
            const uint64_t now = simcore::now_us();
            if (deadline_us && now >= deadline_us) {
                break;
            }
            // Waiting in slices of at most 1 ms lets the loop notice a halt; without a deadline, a
            // halt is the only way out.
            const uint64_t step = deadline_us ? std::min<uint64_t>(deadline_us - now, 1000) : 1000;
            simcore::busy_wait_us(step ? step : 1);
            if (simcore::halted()) {
                break;
            }
        }
        // A hung bus cannot carry a stop condition, so the transaction is dropped instead. After a
        // refused start on an idle bus this call does nothing.
        bus.abandon();
        if (wire) {
            wire->hold_data(at(), false);
            wire->hold_clock(at(), false);
        }
        return -2;
    };
    auto nack = [&]() {
        // Without stop_on_error the bus stays active after a refusal, and the next start becomes a
        // repeated one. The wait passes no deadline, so the result stays -1 however late it is.
        if (stop_on_error) {
            stop();
            wait_bits(baud, frac_ns, 1, 0, &timed_out);
        }
        return -1;
    };
    if (bus.start() == I2cResult::Timeout) {
        return hang_until_deadline();
    }
    if (wire) {
        wire->start(at(), baud);
    }
    wait_bits(baud, frac_ns, 1, deadline_us, &timed_out);
    I2cResult a = bus.address(address, read);
    if (a == I2cResult::Timeout) {
        return hang_until_deadline();
    }
    if (wire) {
        bool acked = false;
        wire->send(at(), baud, static_cast<uint8_t>(address << 1 | (read ? 1 : 0)),
                   a == I2cResult::Ack, &acked);
        // With a wire, the level sampled on SDA replaces the device's own answer, so other drivers
        // on the net can change the outcome.
        a = acked ? I2cResult::Ack : I2cResult::Nack;
    }
    wait_bits(baud, frac_ns, 9, deadline_us, &timed_out);
    if (a == I2cResult::Nack) {
        return nack();
    }
    for (size_t i = 0; i < len; i++) {
        // The deadline is looked at between bytes, so a byte under way is finished first and the
        // call can end up to nine bit times late.
        if (timed_out) {
            if (stop_on_error) {
                stop();
            }
            return -2;
        }
        // The last byte of a read is refused by the master, which tells the target to stop
        // sending.
        const bool more = i + 1 < len;
        I2cResult r = read ? bus.read(&data[i], more) : bus.write(data[i]);
        if (r == I2cResult::Timeout) {
            return hang_until_deadline();
        }
        if (wire && read) {
            wire->receive(at(), baud, data[i], more, &data[i]);
        } else if (wire) {
            bool acked = false;
            wire->send(at(), baud, data[i], r == I2cResult::Ack, &acked);
            r = acked ? I2cResult::Ack : I2cResult::Nack;
        }
        wait_bits(baud, frac_ns, 9, deadline_us, &timed_out);
        if (r == I2cResult::Nack) {
            return nack();
        }
    }
    // With nostop the transaction stays open, and the next transfer begins with a repeated start.
    if (!nostop) {
        stop();
        wait_bits(baud, frac_ns, 1, 0, &timed_out);
    }
    // A deadline that passes during the last byte still gives -2, although the data has been
    // moved.
    return timed_out ? -2 : static_cast<int>(len);
}

int I2cController::master_transfer(uint8_t address, uint8_t* data, size_t len, bool read,
                                   bool nostop, uint64_t deadline_us) {
    activity_ = true;
    raw_ |= kActivity;
    const int r = i2c_master_transfer(bus_, baud_, &frac_ns_, address, data, len, read, nostop,
                                      true, deadline_us);
    activity_ = false;
    return r;
}

// ---- slave mode, wire side ----

void I2cController::wire_start(bool repeated) {
    if (!(enable_ & 1)) {
        return;
    }
    raw_ |= kStartDet | kActivity;
    // addressed_ still describes the segment before this start, so a restart is flagged only if
    // that segment was meant for this slave.
    if (repeated && addressed_) {
        raw_ |= kRestartDet;
    }
    activity_ = true;
    update_irq();
}

// A mismatch clears addressed_, which makes the block ignore the bytes that follow until it is
// addressed again. The first-byte mark is set for writes only, since reads put nothing in the
// receive FIFO.
bool I2cController::wire_address(uint8_t address, bool read) {
    if (!slave_enabled() || address != (sar_ & 0x7F)) {
        addressed_ = false;
        return false;
    }
    addressed_ = true;
    slave_read_ = read;
    first_byte_ = !read;
    if (read && !tx_.empty()) {
        // Stale bytes (left from an earlier read, or written before this read asked for them)
        // are flushed with a transmit abort; the FIFO refuses bytes until the abort is cleared.
        const uint32_t flushed = std::min<uint32_t>(static_cast<uint32_t>(tx_.size()), 0x1FF);
        tx_.clear();
        raw_ |= kTxAbrt;
        // The flush count takes the top nine bits, hence the cap at 0x1FF; the mask drops the
        // previous count and keeps the other causes. Three stale bytes add 3 << 23, or 0x01800000.
        abort_source_ = (abort_source_ & 0x007FFFFFu) | kTxAbrtSlvFlushTxFifo | (flushed << 23);
        tx_locked_ = true;
    }
    update_irq();
    return true;
}

// False means that the byte was not taken and must be offered again; true covers stored, lost and
// ignored bytes.
bool I2cController::wire_receive(uint8_t byte) {
    if (!addressed_ || !slave_enabled()) {
        return true;
    }
    if (rx_.size() >= kFifoDepth) {
        if (con_ & kConRxFifoFullHold) {
            return false;  // stretch until the firmware reads
        }
        raw_ |= kRxOver;  // the byte is lost (still acknowledged)
        update_irq();
        return true;
    }
    // The flag travels with its byte: queued transactions stay apart in the FIFO.
    rx_.push_back(static_cast<uint16_t>(byte | (first_byte_ ? kDataCmdFirstByte : 0)));
    first_byte_ = false;
    update_irq();
    return true;
}

bool I2cController::wire_transmit(uint8_t* byte) {
    if (!addressed_ || !slave_enabled()) {
        *byte = 0xFF;
        return true;
    }
    if (tx_.empty()) {
        // The firmware is asked for data and the master has to call again; *byte is left
        // untouched.
        raw_ |= kRdReq;
        update_irq();
        return false;
    }
    *byte = tx_.front();
    tx_.pop_front();
    update_irq();
    return true;
}

void I2cController::wire_master_ack(bool ack) {
    if (!addressed_ || ack) {
        return;
    }
    // The end of a read. Bytes still in the transmit FIFO stay there: the next read flushes them.
    raw_ |= kRxDone;
    update_irq();
}

void I2cController::wire_stop() {
    if (!(enable_ & 1)) {
        return;
    }
    if (addressed_ || !(con_ & kConStopDetIfAddressed)) {
        raw_ |= kStopDet;
    }
    addressed_ = false;
    activity_ = false;
    // Without this, a register access after the stop could wake a transfer that is already over.
    on_resume_ = nullptr;
    update_irq();
}

// ---- the outside master ----

I2cExternalMaster::I2cExternalMaster(I2cController& slave, uint32_t clock_hz)
    : slave_(slave), clock_hz_(clock_hz), alive_(std::make_shared<bool>(true)) {}

I2cExternalMaster::~I2cExternalMaster() {
    *alive_ = false;
    if (pending_event_) {
        simcore::cancel(pending_event_);
    }
}

void I2cExternalMaster::submit(uint8_t address, std::vector<Segment> segments, Done done) {
    // A second submission, or an empty one, is reported as Busy through its own callback before
    // this returns; the running transfer and its callback stay untouched.
    if (running_ || segments.empty()) {
        Outcome o;
        o.status = Status::Busy;
        if (done) {
            done(o);
        }
        return;
    }
    running_ = true;
    address_ = address;
    segments_ = std::move(segments);
    done_ = std::move(done);
    outcome_ = Outcome{};
    phase_ = Phase::Start;
    seg_ = 0;
    pos_ = 0;
    stretch_since_ = 0;
    // The first step runs from an event even with zero delay, so the caller never sees the
    // transfer progress inside submit.
    schedule_bits(0);
}

void I2cExternalMaster::schedule_bits(unsigned bits) {
    const uint64_t ns = uint64_t{bits} * 1000000000ull / clock_hz_ + frac_ns_;
    frac_ns_ = static_cast<uint32_t>(ns % 1000);
    // The shared flag lets an event that outlives this object find out and do nothing. The
    // destructor cancels only pending_event_, so the stretch timeout depends on this check.
    std::weak_ptr<bool> alive = alive_;
    pending_event_ = simcore::schedule_in(ns / 1000, [this, alive]() {
        if (auto a = alive.lock(); a && *a) {
            pending_event_ = 0;
            step();
        }
    });
}

void I2cExternalMaster::finish(Status status) {
    I2cBus& bus = slave_.bus();
    if (status == Status::Timeout) {
        bus.record({0, I2cLogEntry::Kind::Timeout});
    }
    bus.record({0, I2cLogEntry::Kind::Stop});
    slave_.wire_stop();
    outcome_.status = status;
    outcome_.end_us = simcore::now_us();
    // The state is released before the callback runs, so the callback may submit the next
    // transfer. The slave has already seen the stop by then.
    running_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) {
        done(outcome_);
    }
}

// Each call performs one phase or one byte and schedules the next after the bit times it costs. A
// two-byte write takes 1 + 9 + 9 + 9 + 1 = 29 bits, which is 290 us at 100 kHz.
void I2cExternalMaster::step() {
    I2cBus& bus = slave_.bus();
    // A stretched clock: wait for the slave, within the stretch limit.
    auto stretch = [&]() {
        // Zero means not stretching. The start time is kept across retries, so the limit covers
        // the whole stretch of a byte and not each attempt.
        if (stretch_since_ == 0) {
            stretch_since_ = simcore::now_us();
        }
        if (stretch_timeout_us_ && simcore::now_us() - stretch_since_ >= stretch_timeout_us_) {
            slave_.set_resume_callback(nullptr);
            stretch_since_ = 0;
            finish(Status::Timeout);
            return;
        }
        std::weak_ptr<bool> alive = alive_;
        slave_.set_resume_callback([this, alive]() {
            // Resume after the firmware's register access, in device context.
            std::weak_ptr<bool> a2 = alive;
            pending_event_ = simcore::schedule_in(0, [this, a2]() {
                if (auto a = a2.lock(); a && *a) {
                    pending_event_ = 0;
                    step();
                }
            });
        });
        if (stretch_timeout_us_) {
            // Look again when the limit runs out.
            timeout_event_ = simcore::schedule_in(stretch_timeout_us_, [this, alive]() {
                // This event is not cancelled when the slave resumes, so it can fire during a
                // later byte or after the end; the conditions then turn it into nothing.
                if (auto a = alive.lock(); a && *a && running_ && stretch_since_ &&
                    simcore::now_us() - stretch_since_ >= stretch_timeout_us_) {
                    step();
                }
            });
        }
    };
    switch (phase_) {
    case Phase::Start: {
        const bool repeated = seg_ > 0;
        bus.record({0, repeated ? I2cLogEntry::Kind::RepeatedStart : I2cLogEntry::Kind::Start});
        slave_.wire_start(repeated);
        phase_ = Phase::Address;
        schedule_bits(1);
        return;
    }
    case Phase::Address: {
        const Segment& s = segments_[seg_];
        const bool ack = slave_.wire_address(address_, s.read);
        bus.record({0, I2cLogEntry::Kind::Address, address_, s.read, 0, ack});
        // A refused address ends the whole submission, including the segments not yet started.
        if (!ack) {
            finish(Status::AddressNack);
            return;
        }
        phase_ = Phase::Data;
        pos_ = 0;
        schedule_bits(9);
        return;
    }
    case Phase::Data: {
        const Segment& s = segments_[seg_];
        const size_t count = s.read ? s.read_length : s.data.size();
        // pos_ advances only after the slave took or gave the byte, so a retry after a stretch
        // repeats the same one. A segment of length 0 falls through to the next phase.
        if (pos_ < count) {
            if (s.read) {
                uint8_t byte = 0;
                if (!slave_.wire_transmit(&byte)) {
                    stretch();
                    return;
                }
                stretch_since_ = 0;
                const bool ack = pos_ + 1 != count;  // the last byte of a read is NACKed
                slave_.wire_master_ack(ack);
                bus.record({0, I2cLogEntry::Kind::Read, address_, true, byte, ack});
                outcome_.read.push_back(byte);
            } else {
                if (!slave_.wire_receive(s.data[pos_])) {
                    stretch();
                    return;
                }
                stretch_since_ = 0;
                bus.record({0, I2cLogEntry::Kind::Write, address_, false, s.data[pos_], true});
            }
            pos_++;
            schedule_bits(9);
            return;
        }
        seg_++;
        phase_ = seg_ < segments_.size() ? Phase::Start : Phase::Stop;
        // The stop costs its bit here, while a further start waits 0 because Phase::Start adds its
        // own.
        schedule_bits(phase_ == Phase::Stop ? 1 : 0);
        return;
    }
    case Phase::Stop:
        finish(Status::Ok);
        return;
    }
}

}  // namespace sim
