/*
 * Transactions are carried out a step at a time (start, address, bytes, stop) and routed to
 * devices registered by 7-bit address. Injected faults can override a device's answer, and steps
 * are logged with the simulated time. The participants and the faults met are gathered while a
 * transaction is open and settled when it ends, through stop or abandon. Address, write and read
 * throw outside an open transaction.
 */
#include <sim/chip/i2c_bus.h>

#include <sim/core/simcore.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

std::string to_string(const I2cLogEntry& e) {
    char buf[96];
    switch (e.kind) {
    case I2cLogEntry::Kind::Start:
        snprintf(buf, sizeof buf, "%llu START", (unsigned long long)e.time_us);
        break;
    case I2cLogEntry::Kind::RepeatedStart:
        snprintf(buf, sizeof buf, "%llu RESTART", (unsigned long long)e.time_us);
        break;
    case I2cLogEntry::Kind::Address:
        snprintf(buf, sizeof buf, "%llu ADDR 0x%02X %c %s", (unsigned long long)e.time_us,
                 e.address, e.read ? 'R' : 'W', e.ack ? "ACK" : "NACK");
        break;
    case I2cLogEntry::Kind::Write:
        snprintf(buf, sizeof buf, "%llu WR 0x%02X %s", (unsigned long long)e.time_us, e.data,
                 e.ack ? "ACK" : "NACK");
        break;
    case I2cLogEntry::Kind::Read:
        snprintf(buf, sizeof buf, "%llu RD 0x%02X %s", (unsigned long long)e.time_us, e.data,
                 e.ack ? "ACK" : "NACK");
        break;
    case I2cLogEntry::Kind::Stop:
        snprintf(buf, sizeof buf, "%llu STOP", (unsigned long long)e.time_us);
        break;
    case I2cLogEntry::Kind::Timeout:
        snprintf(buf, sizeof buf, "%llu TIMEOUT", (unsigned long long)e.time_us);
        break;
    }
    return buf;
}

I2cBus::I2cBus(std::string name) : name_(std::move(name)) {}

void I2cBus::attach(uint8_t address, I2cDevice* device) {
    if (address > 0x7F || device == nullptr) {
        throw std::invalid_argument("I2cBus::attach: bad address or device");
    }
    if (devices_.count(address)) {
        throw std::logic_error("I2cBus::attach: address already taken on " + name_);
    }
    // The bus keeps the raw pointer and never deletes it, so the device must stay alive until it
    // is detached.
    devices_[address] = device;
}

void I2cBus::detach(uint8_t address) { devices_.erase(address); }

I2cDevice* I2cBus::device(uint8_t address) const {
    auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

void I2cBus::set_fault(uint8_t address, I2cFault fault) { faults_[address] = fault; }
void I2cBus::clear_fault(uint8_t address) { faults_.erase(address); }

// A fault whose count has reached 0 stays in the map but is reported as absent. A negative count
// is never decremented, so such a fault lasts until it is cleared or replaced.
const I2cFault* I2cBus::fault(uint8_t address) const {
    auto it = faults_.find(address);
    if (it == faults_.end() || it->second.kind == I2cFault::Kind::None ||
        it->second.remaining == 0) {
        return nullptr;
    }
    return &it->second;
}

void I2cBus::fault_applied(uint8_t address) {
    auto it = faults_.find(address);
    if (it != faults_.end() && it->second.remaining > 0) {
        it->second.remaining--;
    }
}

// "stuck", then "ADDR KIND BYTE REMAINING" per fault, separated by ';'.
std::string I2cBus::save_faults() const {
    std::string out = stuck_ ? "stuck" : "free";
    for (const auto& [address, f] : faults_) {
        // Spent faults are left out, so they do not come back after a restore. A live one on
        // address 0x50 with kind 1, byte 0 and no end gives "free;80 1 0 -1".
        if (f.kind == I2cFault::Kind::None || f.remaining == 0) {
            continue;
        }
        char buf[64];
        snprintf(buf, sizeof buf, ";%u %u %u %d", address, static_cast<unsigned>(f.kind),
                 f.byte_index, f.remaining);
        out += buf;
    }
    return out;
}

// The old state is cleared first, so a bad header leaves a free bus without faults. A bad item is
// skipped and makes the result false, but the items after it are still loaded.
bool I2cBus::restore_faults(const std::string& text) {
    faults_.clear();
    stuck_ = false;
    size_t pos = text.find(';');
    const std::string line = text.substr(0, pos);
    if (line != "stuck" && line != "free") {
        return false;
    }
    stuck_ = line == "stuck";
    bool ok = true;
    while (pos != std::string::npos) {
        const size_t next = text.find(';', pos + 1);
        // For the last item next is npos, which substr takes as the rest of the text. In "free;80
        // 1 0 3" pos is 4 and the item is "80 1 0 3".
        const std::string item = text.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
        pos = next;
        unsigned address = 0, kind = 0, byte = 0;
        int remaining = 0;
        // The range checks run on the wide integers, before the casts could fold an address such
        // as 336 into a valid one.
        if (sscanf(item.c_str(), "%u %u %u %d", &address, &kind, &byte, &remaining) != 4 ||
            address > 0x7F || kind > static_cast<unsigned>(I2cFault::Kind::Timeout) ||
            kind == 0) {
            ok = false;
            continue;
        }
        I2cFault f;
        f.kind = static_cast<I2cFault::Kind>(kind);
        f.byte_index = byte;
        f.remaining = remaining;
        faults_[static_cast<uint8_t>(address)] = f;
    }
    return ok;
}

I2cFault* I2cBus::active_fault(uint8_t address) {
    auto it = faults_.find(address);
    if (it == faults_.end() || it->second.kind == I2cFault::Kind::None ||
        it->second.remaining == 0) {
        return nullptr;
    }
    // Each address is noted once per transaction, so consume_faults charges a fault one use
    // however many bytes it was looked up for. A count of 2 is 1 after a ten-byte write.
    if (std::find(faulted_.begin(), faulted_.end(), address) == faulted_.end()) {
        faulted_.push_back(address);
    }
    return &it->second;
}

void I2cBus::consume_faults() {
    for (uint8_t a : faulted_) {
        auto it = faults_.find(a);
        if (it != faults_.end() && it->second.remaining > 0) {
            it->second.remaining--;
        }
    }
    faulted_.clear();
}

void I2cBus::record(I2cLogEntry entry) {
    // Replaces the 0 that callers pass as the time.
    entry.time_us = simcore::now_us();
    if (!log_enabled_) {
        return;
    }
    log_.push_back(entry);
}

I2cResult I2cBus::start() {
    // A stuck bus refuses before any state changes, so no transaction is opened and a later stop
    // does nothing for it.
    if (stuck_) {
        record({0, I2cLogEntry::Kind::Timeout});
        return I2cResult::Timeout;
    }
    record({0, active_ ? I2cLogEntry::Kind::RepeatedStart : I2cLogEntry::Kind::Start});
    // A repeated start keeps the participants, because they are owed their stop callback when the
    // whole transaction ends.
    if (!active_) {
        participants_.clear();
    }
    active_ = true;
    addressed_ = false;
    timed_out_ = false;
    return I2cResult::Ack;
}

I2cResult I2cBus::address(uint8_t address, bool read) {
    if (!active_) {
        throw std::logic_error("I2cBus::address outside a transaction");
    }
    // Repeated means that this device already acknowledged in this transaction; a repeated start
    // that turns to another address gives false.
    const bool repeated = std::find(participants_.begin(), participants_.end(), address) !=
                          participants_.end();
    current_ = address;
    current_read_ = read;
    data_index_ = 0;
    addressed_ = false;
    I2cDevice* dev = device(address);
    I2cFault* fault = active_fault(address);
    // Tested before the device is called, so the device does not notice the attempt. The latched
    // flag makes later reads and writes time out until the next start or the end of the
    // transaction.
    if (fault && fault->kind == I2cFault::Kind::Timeout) {
        timed_out_ = true;
        record({0, I2cLogEntry::Kind::Timeout});
        return I2cResult::Timeout;
    }
    bool ack = dev != nullptr && !(fault && fault->kind == I2cFault::Kind::Absent);
    if (ack) {
        ack = dev->i2c_address(read, repeated);
    }
    record({0, I2cLogEntry::Kind::Address, address, read, 0, ack});
    if (ack) {
        addressed_ = true;
        if (!repeated) {
            participants_.push_back(address);
        }
    }
    return ack ? I2cResult::Ack : I2cResult::Nack;
}

I2cResult I2cBus::write(uint8_t byte) {
    if (!active_) {
        throw std::logic_error("I2cBus::write outside a transaction");
    }
    if (timed_out_) {
        return I2cResult::Timeout;
    }
    bool ack = false;
    if (addressed_ && !current_read_) {
        I2cFault* fault = active_fault(current_);
        // byte_index counts from 0 after the latest address phase, so 2 hits the third byte. The
        // device still receives the byte; the fault only changes the answer the master sees.
        const bool nack = fault && fault->kind == I2cFault::Kind::NackByte &&
                          fault->byte_index == data_index_;
        ack = device(current_)->i2c_write(byte) && !nack;
    }
    data_index_++;
    record({0, I2cLogEntry::Kind::Write, current_, false, byte, ack});
    return ack ? I2cResult::Ack : I2cResult::Nack;
}

I2cResult I2cBus::read(uint8_t* byte, bool ack) {
    if (!active_) {
        throw std::logic_error("I2cBus::read outside a transaction");
    }
    if (timed_out_) {
        return I2cResult::Timeout;
    }
    uint8_t value = 0xFF;  // nobody drives SDA: the pull-up reads as ones
    if (addressed_ && current_read_) {
        I2cDevice* dev = device(current_);
        value = dev->i2c_read();
        dev->i2c_read_ack(ack);
    }
    data_index_++;
    *byte = value;
    record({0, I2cLogEntry::Kind::Read, current_, true, value, ack});
    // The result is Ack even when no device answered, since in a read the master gives the
    // acknowledge. Absence shows in the address phase and in the 0xFF value.
    return I2cResult::Ack;
}

void I2cBus::stop() {
    if (!active_) {
        return;
    }
    record({0, I2cLogEntry::Kind::Stop});
    // The bus is put back to idle before the callbacks run, using a copy of the list, so a device
    // that opens a new transaction from i2c_stop finds clean state. Devices are looked up again,
    // which skips one that was detached meanwhile.
    auto participants = participants_;
    active_ = false;
    addressed_ = false;
    timed_out_ = false;
    participants_.clear();
    consume_faults();
    for (uint8_t a : participants) {
        if (I2cDevice* dev = device(a)) {
            dev->i2c_stop();
        }
    }
}

// Ends a hung transaction: unlike stop it logs nothing and calls no device, but the faults it met
// are still used up.
void I2cBus::abandon() {
    if (!active_) {
        return;
    }
    active_ = false;
    addressed_ = false;
    timed_out_ = false;
    participants_.clear();
    consume_faults();
}

}  // namespace sim
