// The application processor's I2C controller as a master on the CPU bus, at byte level: start,
// repeated start, address, data bytes written and read (with the master's ACK/NACK), stop. Each
// step takes its bit times at the bus clock; the chip's slave may stretch the clock (receive
// FIFO full, transmit FIFO empty) and the master waits, up to a stretch limit after which it
// gives up, logs a timeout and releases the bus with a stop.
//
// The faults staged on the CPU bus (I2cBus::set_fault on the slave's bus, set_stuck) apply: an
// absent device does not acknowledge its address, a refused byte is NACKed and not delivered,
// a device that holds the clock and a stuck data line end the transaction with a timeout after
// the stretch limit.
//
// Runs in device context (the core holder); outside input reaches it through simcore::post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sim/chip/i2c_controller.h>

namespace sim {

class I2cWire;

// With a wire on the CPU bus (I2cBus::set_wire), every step is also drawn on the bus's nets at
// the bus clock, the slave's clock stretching as SCL held low; the acknowledges and the bytes
// read are taken from the nets.
class ApI2cMaster {
public:
    struct Op {
        enum class Kind : uint8_t { Start, Address, Write, Read, Stop };
        Kind kind = Kind::Start;
        uint8_t byte = 0;   // Address: 7-bit address; Write: the byte
        bool read = false;  // Address: direction
        bool ack = true;    // Read: the master acknowledges (false: NACK, the last byte)
    };
    struct OpResult {
        bool ack = false;  // Address/Write: the slave acknowledged
        uint8_t byte = 0;  // Read: the byte
    };
    // Invalid: the ops break the bus's rules (an address or data byte with no START before it
    // in the transaction, an address above 0x7F); nothing ran.
    enum class Status : uint8_t { Ok, Nack, Timeout, Busy, Invalid };
    struct Result {
        Status status = Status::Ok;
        std::vector<OpResult> ops;  // one per op run
        size_t failed_at = 0;       // Nack/Timeout/Invalid: index of the op
        uint64_t end_us = 0;
    };
    using Done = std::function<void(const Result&)>;

    explicit ApI2cMaster(I2cController& slave, uint32_t clock_hz = 1000000);
    ~ApI2cMaster();
    ApI2cMaster(const ApI2cMaster&) = delete;
    ApI2cMaster& operator=(const ApI2cMaster&) = delete;

    // Runs `ops` in order. With `stop_on_nack` a refused address or byte ends the run with a
    // stop (how a driver behaves); without it every op runs (byte-level experiments). A run may
    // leave the transaction open; the next run continues it.
    void run(std::vector<Op> ops, bool stop_on_nack, Done done);
    // One transaction: segments joined by repeated starts, then a stop; the last byte of each
    // read segment is NACKed.
    struct Segment {
        bool read = false;
        std::vector<uint8_t> data;
        size_t read_length = 0;
    };
    static std::vector<Op> transaction(uint8_t address, const std::vector<Segment>& segments);

    bool busy() const { return running_; }
    bool in_transaction() const { return in_transaction_; }
    void set_stretch_timeout_us(uint64_t us) { stretch_timeout_us_ = us; }
    uint64_t stretch_timeout_us() const { return stretch_timeout_us_; }

private:
    void step();
    void after_bits(unsigned bits);
    void finish(Status status);
    void stretch();
    void hang();  // the clock or data line is held by a fault: time out after the limit
    void give_up();
    void end_faults();
    uint64_t wire_at() const;  // where the next drawing starts, in nanoseconds
    void release_clock(I2cWire* wire);

    I2cController& slave_;
    uint32_t clock_hz_;
    uint64_t stretch_timeout_us_ = 100000;
    bool running_ = false;
    bool in_transaction_ = false;
    bool addressed_ = false;
    uint8_t address_ = 0;          // of the running transaction
    unsigned data_index_ = 0;      // data bytes written since the address
    std::vector<uint8_t> faulted_; // addresses whose faults applied in this transaction
    bool stop_on_nack_ = true;
    std::vector<Op> ops_;
    size_t index_ = 0;
    Result result_;
    Done done_;
    uint64_t stretch_since_ = 0;
    uint32_t frac_ns_ = 0;
    uint64_t wire_end_ns_ = 0;  // the last drawing on the wire ends here
    bool clock_held_ = false;   // the slave stretches the clock on the wire
    uint64_t generation_ = 0;  // invalidates wake-ups of an earlier wait
    std::shared_ptr<bool> alive_;
};

}  // namespace sim
