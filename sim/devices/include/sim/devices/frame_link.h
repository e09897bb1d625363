// The application processor's side of the frame link: chip select, clock and one data line
// (GPIO 25, 26, 28 on the board), the processor the master. One chip-select period carries one
// frame: chip select falls, the bytes go out most significant bit first with the data line set
// while the clock is low and sampled on its rising edge, then chip select rises.
//
// Idle levels while powered: chip select high, clock and data low (all driven). Unpowered, the
// lines are released (the receiver's pull-ups decide); losing power in the middle of a frame
// therefore ends it with chip select high, the bytes sent so far in it.
//
// Two paths, the same bytes to a receiver:
//   Pins  - every clock edge and data level on the nets (what a logic analyser sees), one
//           simulated event per microsecond of link time;
//   Bytes - chip select on the net, the bytes handed to the receiving PIO machine (the
//           PioFrameRxModel fast path) each millisecond as the link would have carried them;
//           clock and data stay idle. Chip select rises after the same link time as on the pins.
// Runs in device context (simcore events).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <sim/chip/net.h>

namespace sim {

class GpioBank;

struct FrameLinkPins {
    unsigned cs = 25, sck = 26, data = 28;
};

class FrameLinkSender {
public:
    using Pins = FrameLinkPins;
    enum class Path : uint8_t { Pins, Bytes };
    using Done = std::function<void(bool completed)>;

    explicit FrameLinkSender(GpioBank& gpio, Pins pins = Pins(), uint32_t clock_hz = 16'000'000);
    ~FrameLinkSender();
    FrameLinkSender(const FrameLinkSender&) = delete;
    FrameLinkSender& operator=(const FrameLinkSender&) = delete;

    void set_path(Path path) { path_ = path; }
    Path path() const { return path_; }
    void set_clock_hz(uint32_t hz) { clock_hz_ = hz == 0 ? 1 : hz; }
    uint32_t clock_hz() const { return clock_hz_; }
    // Link time of `bytes` bytes at the clock, in whole microseconds (at least 1).
    uint64_t duration_us(size_t bytes) const;

    // Powered: idle levels driven. Off: lines released; a frame in progress ends (done(false)).
    void set_powered(bool on);
    bool powered() const { return powered_; }

    // One chip-select period with `bytes`. False (nothing sent) while unpowered or busy.
    // `extra_clocks`: clock pulses with the data line low added after the given bit indexes
    // (glitches; pin path only).
    bool send(std::vector<uint8_t> bytes, Done done = {}, std::vector<size_t> extra_clocks = {});
    bool busy() const { return busy_; }
    // Chip select low then high with no clock, `times` times, now.
    void pulse_cs(unsigned times);

    uint64_t frames_sent() const { return frames_sent_; }
    // Bytes of the current (or last) period that have gone over the link.
    size_t bytes_clocked() const { return sent_; }

private:
    void drive_idle();
    void pin_step();
    void bytes_step();
    void end_frame();
    void finish(bool completed);
    void set(unsigned pin, bool high);

    GpioBank& gpio_;
    Pins pins_;
    uint32_t clock_hz_;
    Path path_ = Path::Bytes;
    bool powered_ = false;
    bool busy_ = false;
    Net::DriverId cs_driver_, sck_driver_, data_driver_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> extra_;
    size_t next_extra_ = 0;
    size_t sent_ = 0;
    uint64_t start_us_ = 0;
    uint64_t event_ = 0;
    Done done_;
    uint64_t frames_sent_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
