// An I2C bus of the board at byte level, with device models attached at 7-bit addresses.
//
// A master (the chip's controllers, the application processor) runs transactions as a sequence
// of conditions and bytes: start, address + direction (ACK/NACK), data bytes (ACK/NACK), repeated
// start, stop. The bus routes them to the addressed model; what a register pointer means is each
// model's own business. Faults can be switched on per address or for the whole bus, and every
// condition and byte is written to a time-stamped transaction log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

class I2cWire;

// A device model on a bus. Calls come in bus order; the model answers like the chip would.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // The device's address went by with this direction; return true to acknowledge.
    // `repeated` tells a repeated start from a first start.
    virtual bool i2c_address(bool read, bool repeated) {
        (void)read;
        (void)repeated;
        return true;
    }
    // The master wrote a byte to the device; return true to acknowledge it.
    virtual bool i2c_write(uint8_t byte) = 0;
    // The master reads a byte from the device.
    virtual uint8_t i2c_read() = 0;
    // The master acknowledged (true) or not (false) the byte just read.
    virtual void i2c_read_ack(bool ack) { (void)ack; }
    // A stop condition ended a transaction the device took part in.
    virtual void i2c_stop() {}
};

enum class I2cResult : uint8_t {
    Ack = 0,      // acknowledged
    Nack = 1,     // not acknowledged
    Timeout = 2,  // the clock is held low (a stretching device, a stuck bus): no end in sight
};

// Faults that a test or the world switches on.
struct I2cFault {
    enum class Kind : uint8_t {
        None,
        Absent,     // the device does not answer its address
        NackByte,   // NACK on written data byte `byte_index` (0 = first data byte) of a transaction
        Timeout,    // the device holds the clock low as soon as it is addressed
    };
    Kind kind = Kind::None;
    unsigned byte_index = 0;
    int remaining = -1;  // transactions it still applies to; -1: until cleared
};

struct I2cLogEntry {
    enum class Kind : uint8_t { Start, RepeatedStart, Address, Write, Read, Stop, Timeout };
    uint64_t time_us = 0;
    Kind kind = Kind::Start;
    uint8_t address = 0;  // 7-bit address (Address entries)
    bool read = false;    // direction (Address entries)
    uint8_t data = 0;     // the byte (Write/Read)
    bool ack = false;     // Address/Write: the device's ACK; Read: the master's ACK
    bool operator==(const I2cLogEntry&) const = default;
};

std::string to_string(const I2cLogEntry& entry);

class I2cBus {
public:
    explicit I2cBus(std::string name);
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    const std::string& name() const { return name_; }

    // Attaches a model (not owned) at a 7-bit address; one model per address.
    void attach(uint8_t address, I2cDevice* device);
    void detach(uint8_t address);
    I2cDevice* device(uint8_t address) const;

    void set_fault(uint8_t address, I2cFault fault);
    void clear_fault(uint8_t address);
    // The fault in force at `address` (null: none), for masters that drive a device model
    // without going through this class (the application processor on the CPU bus). Such a
    // master calls fault_applied once per transaction the fault took part in.
    const I2cFault* fault(uint8_t address) const;
    void fault_applied(uint8_t address);
    // The staged faults and the stuck line as text (one line per fault), for keeping them
    // across an MCU reset: they are board state. restore_faults replaces every fault.
    std::string save_faults() const;
    bool restore_faults(const std::string& text);
    // A stuck bus: SDA held low by something on the board; every transaction times out.
    void set_stuck(bool stuck) { stuck_ = stuck; }
    bool stuck() const { return stuck_; }

    // ---- the master's side, one call per condition or byte ----
    I2cResult start();                           // start, or repeated start within a transaction
    I2cResult address(uint8_t address, bool read);
    I2cResult write(uint8_t byte);
    // Reads a byte and gives the master's acknowledge (false: NACK, the last byte).
    I2cResult read(uint8_t* byte, bool ack);
    void stop();
    bool in_transaction() const { return active_; }
    // Ends a transaction after a timeout without a stop reaching the devices (the master gave up
    // and reset itself); the log records it.
    void abandon();

    // ---- the transaction log ----
    const std::vector<I2cLogEntry>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    void set_log_enabled(bool enabled) { log_enabled_ = enabled; }
    // Adds an entry stamped with the current simulated time (for masters outside this class).
    void record(I2cLogEntry entry);

    // ---- the pin-level path ----
    // With a wire set (a logic analyser watches the bus's pins), the masters also draw every
    // condition and byte on its nets and take the acknowledges and the bytes they read from
    // there. Null: byte level only.
    void set_wire(I2cWire* wire) { wire_ = wire; }
    I2cWire* wire() const { return wire_; }

private:
    I2cFault* active_fault(uint8_t address);
    void consume_faults();

    std::string name_;
    std::map<uint8_t, I2cDevice*> devices_;
    std::map<uint8_t, I2cFault> faults_;
    std::vector<I2cLogEntry> log_;
    bool log_enabled_ = true;
    I2cWire* wire_ = nullptr;
    bool stuck_ = false;
    bool active_ = false;
    bool addressed_ = false;
    bool timed_out_ = false;
    uint8_t current_ = 0;
    bool current_read_ = false;
    unsigned data_index_ = 0;
    std::vector<uint8_t> participants_;
    std::vector<uint8_t> faulted_;  // addresses whose one-shot faults applied in this transaction
};

}  // namespace sim
