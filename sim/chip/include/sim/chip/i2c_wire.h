// The pin-level path of an I2C bus: every condition and byte as the edges it makes on the bus's
// SDA and SCL nets, at the master's clock rate, each edge with its time in nanoseconds.
//
// Two sides drive the open-drain lines, each with drivers of its own on the nets: the master
// (start, stop, the clock, the bits it sends, its acknowledge of a byte it reads) and the
// target (its acknowledge, the bits it sends, a clock it holds low). What the master takes from
// the bus, the acknowledge bits and the bytes it reads, it samples from the SDA net while SCL is
// high, as a controller's shift register does: a line held low by anything on the board shows
// in what the master gets.
//
// A bit time is four quarters: the data line changes in the first (SCL low), SCL rises at the
// second, SDA is sampled at the third, SCL falls at the fourth. A start is one bit time (SDA
// falls while SCL is high), a byte nine (eight bits and the acknowledge), a stop one (SDA rises
// while SCL is high). These are the bit times a master at byte level spends, so a run takes the
// same simulated time on either path.
#pragma once

#include <cstdint>
#include <string>

#include <sim/chip/net.h>

namespace sim {

class I2cWire {
public:
    // `master` and `target` name the two sides' drivers on the nets.
    I2cWire(Net& sda, Net& scl, const std::string& master, const std::string& target);
    I2cWire(const I2cWire&) = delete;
    I2cWire& operator=(const I2cWire&) = delete;

    // Each draws from `t_ns` at `hz` and returns the time its last bit ends.
    uint64_t start(uint64_t t_ns, uint32_t hz);  // a start, or a repeated start
    // The master sends `byte`; the target answers `target_ack`. `*acked`: what the master
    // sampled on the acknowledge clock.
    uint64_t send(uint64_t t_ns, uint32_t hz, uint8_t byte, bool target_ack, bool* acked);
    // The target sends `byte`; the master answers `master_ack`. `*sampled`: the byte as the
    // master sampled it.
    uint64_t receive(uint64_t t_ns, uint32_t hz, uint8_t byte, bool master_ack,
                     uint8_t* sampled);
    uint64_t stop(uint64_t t_ns, uint32_t hz);
    // The target holds SCL low (clock stretching, a device that hangs) or lets it go.
    void hold_clock(uint64_t t_ns, bool held);
    // Something on the board holds SDA low (a stuck bus) or lets it go.
    void hold_data(uint64_t t_ns, bool held);

    Net& sda() { return sda_; }
    Net& scl() { return scl_; }

private:
    void set(uint64_t t_ns, Net& net, Net::DriverId id, bool low);
    // The time of quarter `n` counted from `t_ns`.
    static uint64_t quarter(uint64_t t_ns, uint32_t hz, unsigned n);
    // One bit, driven by `by` (the master's or the target's SDA driver); returns the sample.
    bool bit(uint64_t t_ns, uint32_t hz, unsigned first_quarter, Net::DriverId by, bool value);

    Net& sda_;
    Net& scl_;
    Net::DriverId master_sda_, master_scl_, target_sda_, target_scl_, stuck_sda_;
};

}  // namespace sim
