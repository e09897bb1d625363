/*
 * Sends frames over a chip select, clock and data link in simulated time, one frame at a time.
 * send() pulls chip select low, then either pin_step() toggles the pins bit by bit or bytes_step()
 * hands whole bytes straight to the receiver model. Both paths finish through end_frame(), which
 * raises chip select, and finish(), which reports to the caller. Losing power cuts a frame short
 * and reports failure. Scheduled steps check a shared alive flag before they touch the object.
 */
#include <sim/devices/frame_link.h>

#include <sim/chip/gpio_bank.h>
#include <sim/chip/pio_frame_rx.h>
#include <sim/core/simcore.h>

#include <algorithm>
#include <utility>

namespace sim {

namespace {
// The byte path hands over what the link carried in each millisecond.
constexpr uint64_t kByteStepUs = 1000;
constexpr uint64_t kCsHoldUs = 1;
}  // namespace

FrameLinkSender::FrameLinkSender(GpioBank& gpio, Pins pins, uint32_t clock_hz)
    : gpio_(gpio), pins_(pins), clock_hz_(clock_hz == 0 ? 1 : clock_hz) {
    cs_driver_ = gpio_.net(pins_.cs).add_driver("ap frame cs");
    sck_driver_ = gpio_.net(pins_.sck).add_driver("ap frame sck");
    data_driver_ = gpio_.net(pins_.data).add_driver("ap frame data");
}

FrameLinkSender::~FrameLinkSender() {
    *alive_ = false;
    if (event_) {
        simcore::cancel(event_);
    }
    gpio_.net(pins_.cs).drive(cs_driver_, Drive::Release);
    gpio_.net(pins_.sck).drive(sck_driver_, Drive::Release);
    gpio_.net(pins_.data).drive(data_driver_, Drive::Release);
}

uint64_t FrameLinkSender::duration_us(size_t bytes) const {
    const uint64_t bits = uint64_t{bytes} * 8;
    // Rounds up to whole microseconds and never returns 0: at 10 MHz one byte takes 0.8 us and
    // counts as 1, three bytes take 2.4 us and count as 3.
    return std::max<uint64_t>(1, (bits * 1'000'000 + clock_hz_ - 1) / clock_hz_);
}

void FrameLinkSender::set(unsigned pin, bool high) {
    // A pin that is neither chip select nor clock is taken to be the data pin.
    const Net::DriverId id = pin == pins_.cs ? cs_driver_ : pin == pins_.sck ? sck_driver_
                                                                             : data_driver_;
    gpio_.net(pin).drive(id, high ? Drive::High : Drive::Low);
}

void FrameLinkSender::drive_idle() {
    set(pins_.sck, false);
    set(pins_.data, false);
    set(pins_.cs, true);
}

void FrameLinkSender::set_powered(bool on) {
    if (on == powered_) {
        return;
    }
    powered_ = on;
    if (on) {
        drive_idle();
        return;
    }
    if (event_) {
        simcore::cancel(event_);
        event_ = 0;
    }
    gpio_.net(pins_.sck).drive(sck_driver_, Drive::Release);
    gpio_.net(pins_.data).drive(data_driver_, Drive::Release);
    gpio_.net(pins_.cs).drive(cs_driver_, Drive::Release);
    if (busy_) {
        // Comes last, when power is already marked off and the event cancelled, so a send() made
        // from the callback is refused and no stale step can follow.
        finish(false);
    }
}

bool FrameLinkSender::send(std::vector<uint8_t> bytes, Done done, std::vector<size_t> extra) {
    // A refused frame returns false and its done callback is not called.
    if (!powered_ || busy_) {
        return false;
    }
    busy_ = true;
    bytes_ = std::move(bytes);
    extra_ = std::move(extra);
    // pin_step() goes through this list once in bit order, so it must be sorted.
    std::sort(extra_.begin(), extra_.end());
    next_extra_ = 0;
    sent_ = 0;
    done_ = std::move(done);
    start_us_ = simcore::now_us();
    set(pins_.cs, false);
    // The callback holds only a weak reference, so it does not keep the flag alive; once the
    // sender is gone, the check fails before this is used.
    std::weak_ptr<bool> alive = alive_;
    if (path_ == Path::Bytes) {
        bytes_step();
        return true;
    }
    // An empty frame also waits 1 us here, then ends normally with no clocks.
    event_ = simcore::schedule_at(start_us_ + duration_us(std::min<size_t>(1, bytes_.size())),
                                  [this, alive]() {
                                      if (auto a = alive.lock(); a && *a) {
                                          event_ = 0;
                                          pin_step();
                                      }
                                  });
    return true;
}

void FrameLinkSender::pin_step() {
    const uint64_t now = simcore::now_us();
    // Every byte whose link time has passed goes out on the pins, bit by bit.
    do {
        if (sent_ >= bytes_.size()) {
            break;
        }
        const uint8_t byte = bytes_[sent_];
        for (int b = 7; b >= 0; b--) {
            set(pins_.data, (byte >> b) & 1);
            set(pins_.sck, true);
            set(pins_.sck, false);
            const size_t bit_index = sent_ * 8 + static_cast<size_t>(7 - b);
            // Adds an extra clock with data low after each listed bit, counted from the frame's
            // first bit. An entry of 7 puts it after the last bit of the first byte; a repeated
            // entry adds another clock, and entries beyond the frame are not reached.
            while (next_extra_ < extra_.size() && extra_[next_extra_] <= bit_index) {
                if (extra_[next_extra_] == bit_index) {
                    set(pins_.data, false);
                    set(pins_.sck, true);
                    set(pins_.sck, false);
                }
                next_extra_++;
            }
        }
        sent_++;
    } while (start_us_ + duration_us(sent_ + 1) <= now);
    set(pins_.data, false);
    if (sent_ >= bytes_.size()) {
        end_frame();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    event_ = simcore::schedule_at(std::max(now + 1, start_us_ + duration_us(sent_ + 1)),
                                  [this, alive]() {
                                      if (auto a = alive.lock(); a && *a) {
                                          event_ = 0;
                                          pin_step();
                                      }
                                  });
}

void FrameLinkSender::bytes_step() {
    const uint64_t now = simcore::now_us();
    const uint64_t end = start_us_ + duration_us(bytes_.size());
    // The bytes whose link time has passed, handed over whole.
    size_t due = now >= end ? bytes_.size()
                            : static_cast<size_t>((now - start_us_) * clock_hz_ / 8'000'000);
    due = std::min(due, bytes_.size());
    if (due > sent_) {
        PioFrameRxModel::instance().shift_in_bytes(pins_.cs, bytes_.data() + sent_, due - sent_);
        sent_ = due;
    }
    if (now >= end) {
        end_frame();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The last step is cut to land exactly on the end time, so chip select does not wait for a
    // full millisecond step.
    event_ = simcore::schedule_at(std::min(now + kByteStepUs, end), [this, alive]() {
        if (auto a = alive.lock(); a && *a) {
            event_ = 0;
            bytes_step();
        }
    });
}

void FrameLinkSender::end_frame() {
    // Chip select rises a moment after the last clock, once the receiver has the last byte.
    std::weak_ptr<bool> alive = alive_;
    // busy_ stays set during this hold, so a new frame cannot begin before chip select has risen.
    event_ = simcore::schedule_in(kCsHoldUs, [this, alive]() {
        if (auto a = alive.lock(); a && *a) {
            event_ = 0;
            set(pins_.cs, true);
            finish(true);
        }
    });
}

void FrameLinkSender::finish(bool completed) {
    busy_ = false;
    if (completed) {
        frames_sent_++;
    }
    bytes_.clear();
    // The callback is moved out and the busy state cleared first, so it can call send() for the
    // next frame without its new callback being erased.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) {
        done(completed);
    }
}

void FrameLinkSender::pulse_cs(unsigned times) {
    // Ignored during a frame, where raising chip select would split it.
    if (!powered_ || busy_) {
        return;
    }
    for (unsigned i = 0; i < times; i++) {
        set(pins_.cs, false);
        set(pins_.cs, true);
    }
}

}  // namespace sim
