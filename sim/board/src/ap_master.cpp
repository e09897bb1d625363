/*
 * Plays a list of I2C operations against a simulated slave controller, in simulated time. run()
 * checks the list, then step() carries out one operation at a time, stores its result and has the
 * scheduler call it again after the time the bits take. When the slave cannot take or supply a
 * byte, the index stays put and the same operation is tried again on resume or at the timeout.
 * Scheduled calls carry a generation number and a weak liveness flag, so a call that is overtaken
 * or outlives the object does nothing. Where the bus has a wire model, the traffic is drawn there
 * too.
 */
#include <sim/board/ap_master.h>

#include <sim/chip/i2c_wire.h>
#include <sim/core/simcore.h>

#include <algorithm>

namespace sim {

// A clock of 0 becomes 100 kHz, because after_bits() divides by it.
ApI2cMaster::ApI2cMaster(I2cController& slave, uint32_t clock_hz)
    : slave_(slave), clock_hz_(clock_hz ? clock_hz : 100000),
      alive_(std::make_shared<bool>(true)) {}

ApI2cMaster::~ApI2cMaster() {
    *alive_ = false;
    // The resume callback from stretch() captures this, so the slave must not keep it once the
    // master is gone.
    slave_.set_resume_callback(nullptr);
}

// Segments are joined by repeated starts, with a single stop at the end. Writing two bytes and
// then reading two gives Start, Address, Write, Write, Start, Address, Read, Read, Stop.
std::vector<ApI2cMaster::Op> ApI2cMaster::transaction(uint8_t address,
                                                      const std::vector<Segment>& segments) {
    using K = Op::Kind;
    std::vector<Op> ops;
    for (const Segment& s : segments) {
        ops.push_back({K::Start});
        ops.push_back({K::Address, address, s.read});
        if (s.read) {
            for (size_t i = 0; i < s.read_length; i++) {
                // The last byte read is not acknowledged, which tells the slave to stop sending.
                // With a read_length of 1, the test 1 < 1 is false, so the only byte gets the
                // NACK.
                ops.push_back({K::Read, 0, true, i + 1 < s.read_length});
            }
        } else {
            for (uint8_t b : s.data) {
                ops.push_back({K::Write, b});
            }
        }
    }
    ops.push_back({K::Stop});
    return ops;
}

// A refused list is reported through done before run() returns, and leaves the state of a running
// transaction alone.
void ApI2cMaster::run(std::vector<Op> ops, bool stop_on_nack, Done done) {
    if (running_) {
        Result r;
        r.status = Status::Busy;
        if (done) {
            done(r);
        }
        return;
    }
    // An address or a data byte needs a START before it (a transaction open from an earlier
    // run counts); a controller refuses to send one on an idle bus.
    bool open = in_transaction_;
    // The whole list is checked before anything is sent, so an invalid one has no effect on the
    // bus. Start, Address, Stop, Write on an idle bus fails with failed_at 3, since the stop
    // closed the transaction.
    for (size_t i = 0; i < ops.size(); i++) {
        const Op& op = ops[i];
        const bool needs_start = op.kind == Op::Kind::Address || op.kind == Op::Kind::Write ||
                                 op.kind == Op::Kind::Read;
        if ((op.kind == Op::Kind::Address && op.byte > 0x7F) || (needs_start && !open)) {
            Result r;
            r.status = Status::Invalid;
            r.failed_at = i;
            if (done) {
                done(r);
            }
            return;
        }
        open = op.kind == Op::Kind::Stop ? false : (op.kind == Op::Kind::Start ? true : open);
    }
    running_ = true;
    ops_ = std::move(ops);
    index_ = 0;
    stop_on_nack_ = stop_on_nack;
    result_ = Result{};
    done_ = std::move(done);
    // Zero bits puts the first operation in a scheduled step; an empty list ends there with Ok.
    after_bits(0);
}

// The scheduler counts whole microseconds, so the rest is carried over to keep the average rate
// right. Nine bits at 400 kHz take 22500 ns: the first wait is 22 us with 500 ns left over, the
// next is 23 us.
void ApI2cMaster::after_bits(unsigned bits) {
    const uint64_t ns = uint64_t{bits} * 1000000000ull / clock_hz_ + frac_ns_;
    frac_ns_ = static_cast<uint32_t>(ns % 1000);
    std::weak_ptr<bool> alive = alive_;
    // Taking a new generation makes earlier pending callbacks stale, so two chains of steps cannot
    // run side by side.
    const uint64_t generation = ++generation_;
    simcore::schedule_in(ns / 1000, [this, alive, generation]() {
        if (auto a = alive.lock(); a && *a && generation == generation_) {
            step();
        }
    });
}

// The wire may already be drawn past the present microsecond, so the later of the two times is
// used; a new edge then cannot land before the end of the last one.
uint64_t ApI2cMaster::wire_at() const {
    const uint64_t t = simcore::now_us() * 1000 + frac_ns_;
    return t > wire_end_ns_ ? t : wire_end_ns_;
}

void ApI2cMaster::release_clock(I2cWire* wire) {
    if (wire && clock_held_) {
        wire->hold_clock(wire_at(), false);
    }
    clock_held_ = false;
}

// running_ is cleared and done_ moved out before the call, so the callback can start the next
// run() and its new done_ is not overwritten.
void ApI2cMaster::finish(Status status) {
    result_.status = status;
    result_.end_us = simcore::now_us();
    running_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) {
        done(result_);
    }
}

// An address is reported once per transaction, however often it was addressed, because step() puts
// it in faulted_ only if it is not there yet.
void ApI2cMaster::end_faults() {
    for (uint8_t a : faulted_) {
        slave_.bus().fault_applied(a);
    }
    faulted_.clear();
}

// Gives up the transaction with a stop, so the slave sees it end.
void ApI2cMaster::give_up() {
    slave_.set_resume_callback(nullptr);
    stretch_since_ = 0;
    result_.failed_at = index_;
    I2cBus& bus = slave_.bus();
    bus.record({0, I2cLogEntry::Kind::Timeout});
    bus.record({0, I2cLogEntry::Kind::Stop});
    if (I2cWire* wire = bus.wire()) {
        // Both lines are let go before the stop is drawn, since a stop is the data line rising
        // while the clock is high.
        wire->hold_data(wire_at(), false);
        release_clock(wire);
        wire_end_ns_ = wire->stop(wire_at(), clock_hz_);
    }
    clock_held_ = false;
    slave_.wire_stop();
    in_transaction_ = false;
    addressed_ = false;
    end_faults();
    // The wake-ups still pending for this operation must not step a transaction that has ended.
    ++generation_;
    finish(Status::Timeout);
}

// Waits for a fault that will not clear by itself: no resume callback is set, so the timer alone
// leads on, to give_up(). A stuck bus shows as data held low, a timeout fault as clock held low.
void ApI2cMaster::hang() {
    if (I2cWire* wire = slave_.bus().wire()) {
        if (slave_.bus().stuck()) {
            wire->hold_data(wire_at(), true);
        } else if (!clock_held_) {
            wire->hold_clock(wire_at(), true);
            clock_held_ = true;
        }
    }
    std::weak_ptr<bool> alive = alive_;
    const uint64_t generation = ++generation_;
    // With no stretch timeout set, a hang still ends, after 100 ms.
    simcore::schedule_in(stretch_timeout_us_ ? stretch_timeout_us_ : 100000,
                         [this, alive, generation]() {
                             if (auto a = alive.lock(); a && *a && generation == generation_) {
                                 give_up();
                             }
                         });
}

// Can run several times for one byte. stretch_since_ keeps the time of the first refusal, so the
// timeout covers the whole wait and not each retry.
void ApI2cMaster::stretch() {
    if (stretch_since_ == 0) {
        stretch_since_ = simcore::now_us();
    }
    // The slave holds the clock low until its FIFO has room or a byte.
    if (I2cWire* wire = slave_.bus().wire(); wire && !clock_held_) {
        wire->hold_clock(wire_at(), true);
        clock_held_ = true;
    }
    if (stretch_timeout_us_ && simcore::now_us() - stretch_since_ >= stretch_timeout_us_) {
        give_up();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    const uint64_t generation = ++generation_;
    slave_.set_resume_callback([this, alive, generation]() {
        // The retry goes through the scheduler so that step() does not call back into the slave
        // from inside the slave's own callback.
        simcore::schedule_in(0, [this, alive, generation]() {
            if (auto a = alive.lock(); a && *a && generation == generation_) {
                step();
            }
        });
    });
    // At the deadline step() offers the byte once more; if it is refused again, stretch() finds
    // the time used up and gives up. Both wake-ups share one generation, and a retry that
    // stretches again or schedules the next operation makes the other one stale.
    if (stretch_timeout_us_) {
        const uint64_t left = stretch_timeout_us_ - (simcore::now_us() - stretch_since_);
        simcore::schedule_in(left, [this, alive, generation]() {
            if (auto a = alive.lock(); a && *a && generation == generation_) {
                step();
            }
        });
    }
}

void ApI2cMaster::step() {
    // The end is seen one step after the last operation, so end_us includes the time of its bits.
    if (index_ >= ops_.size()) {
        finish(Status::Ok);
        return;
    }
    I2cBus& bus = slave_.bus();
    I2cWire* wire = bus.wire();
    const Op& op = ops_[index_];
    OpResult out;
    unsigned bits = 9;
    switch (op.kind) {
    case Op::Kind::Start: {
        if (bus.stuck()) {
            // Something holds the data line low: no START can be made.
            in_transaction_ = true;
            hang();
            return;
        }
        const bool repeated = in_transaction_;
        bus.record({0, repeated ? I2cLogEntry::Kind::RepeatedStart : I2cLogEntry::Kind::Start});
        if (wire) {
            wire_end_ns_ = wire->start(wire_at(), clock_hz_);
        }
        slave_.wire_start(repeated);
        in_transaction_ = true;
        addressed_ = false;
        out.ack = true;
        bits = 1;
        break;
    }
    case Op::Kind::Address: {
        address_ = op.byte;
        // Data bytes are counted from the latest address, which is what a NackByte fault's
        // byte_index is compared with.
        data_index_ = 0;
        const I2cFault* fault = bus.fault(op.byte);
        if (fault && std::find(faulted_.begin(), faulted_.end(), op.byte) == faulted_.end()) {
            faulted_.push_back(op.byte);
        }
        if (fault && fault->kind == I2cFault::Kind::Absent) {
            slave_.wire_not_addressed();
            addressed_ = false;
        } else {
            addressed_ = slave_.wire_address(op.byte, op.read);
        }
        if (addressed_ && fault && fault->kind == I2cFault::Kind::Timeout) {
            // The device holds the clock low as soon as it is addressed.
            hang();
            return;
        }
        if (wire) {
            bool acked = false;
            // The address goes out in the upper seven bits with the read flag in bit 0: reading
            // from 0x50 sends 0xA1. An acknowledge counts only if the slave gave it and the wire
            // saw it.
            wire_end_ns_ = wire->send(wire_at(), clock_hz_,
                                      static_cast<uint8_t>(op.byte << 1 | (op.read ? 1 : 0)),
                                      addressed_, &acked);
            addressed_ = addressed_ && acked;
        }
        bus.record({0, I2cLogEntry::Kind::Address, op.byte, op.read, 0, addressed_});
        out.ack = addressed_;
        break;
    }
    case Op::Kind::Write:
        if (addressed_) {
            const I2cFault* fault = bus.fault(address_);
            if (fault && fault->kind == I2cFault::Kind::NackByte &&
                fault->byte_index == data_index_) {
                // The device refuses this byte: it never reaches the slave's FIFO.
                data_index_++;
                stretch_since_ = 0;
                out.ack = false;
                if (wire) {
                    bool acked = false;
                    wire_end_ns_ = wire->send(wire_at(), clock_hz_, op.byte, false, &acked);
                }
                bus.record({0, I2cLogEntry::Kind::Write, 0, false, op.byte, false});
                break;
            }
            // A refused byte returns before data_index_ and the log are touched, so the retry does
            // not count it twice.
            if (!slave_.wire_receive(op.byte)) {
                stretch();
                return;
            }
        }
        if (addressed_) {
            data_index_++;
        }
        stretch_since_ = 0;
        // Without stop_on_nack the list runs on after a refused address: writes are still clocked
        // out, but get no acknowledge and do not reach the slave.
        out.ack = addressed_;
        if (wire) {
            release_clock(wire);
            bool acked = false;
            wire_end_ns_ = wire->send(wire_at(), clock_hz_, op.byte, out.ack, &acked);
            out.ack = acked;
        }
        bus.record({0, I2cLogEntry::Kind::Write, 0, false, op.byte, out.ack});
        break;
    case Op::Kind::Read:
        out.byte = 0xFF;  // nobody drives SDA: the pull-up reads as ones
        if (addressed_) {
            if (!slave_.wire_transmit(&out.byte)) {
                stretch();
                return;
            }
            slave_.wire_master_ack(op.ack);
        }
        stretch_since_ = 0;
        out.ack = op.ack;
        if (wire) {
            release_clock(wire);
            // The wire gets the byte the slave sent and may change it, so the log and the result
            // take the value read back from the wire.
            wire_end_ns_ = wire->receive(wire_at(), clock_hz_, out.byte, op.ack, &out.byte);
        }
        bus.record({0, I2cLogEntry::Kind::Read, 0, true, out.byte, op.ack});
        break;
    case Op::Kind::Stop:
        bus.record({0, I2cLogEntry::Kind::Stop});
        if (wire) {
            wire_end_ns_ = wire->stop(wire_at(), clock_hz_);
        }
        slave_.wire_stop();
        in_transaction_ = false;
        addressed_ = false;
        end_faults();
        out.ack = true;
        bits = 1;
        break;
    }
    // Only completed operations get a result, so after a timeout result_.ops is shorter than the
    // list.
    result_.ops.push_back(out);
    // A read is left out, because its missing acknowledge comes from the master and is the normal
    // end of reading.
    const bool refused =
        (op.kind == Op::Kind::Address || op.kind == Op::Kind::Write) && !out.ack;
    index_++;
    if (refused && stop_on_nack_) {
        result_.failed_at = index_ - 1;
        bus.record({0, I2cLogEntry::Kind::Stop});
        if (wire) {
            wire_end_ns_ = wire->stop(wire_at(), clock_hz_);
        }
        slave_.wire_stop();
        in_transaction_ = false;
        addressed_ = false;
        end_faults();
        // The callback may start a new run that replaces ops_, so op must not be used after this
        // call.
        finish(Status::Nack);
        return;
    }
    after_bits(bits);
}

}  // namespace sim
