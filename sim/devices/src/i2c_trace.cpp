/*
 * Turns a raw I2C log into one readable string per finished transaction with the chosen address. A
 * single pass builds the text in current and stores it at a stop or timeout, so a transaction
 * still open when the log ends is not returned.
 */
#include <sim/devices/i2c_trace.h>

#include <cstdio>

namespace sim {

std::vector<std::string> i2c_transactions(const std::vector<I2cLogEntry>& log, uint8_t address) {
    std::vector<std::string> out;
    std::string current;
    bool mine = false;
    for (const I2cLogEntry& e : log) {
        switch (e.kind) {
        case I2cLogEntry::Kind::Start:
            current.clear();
            mine = false;
            break;
        case I2cLogEntry::Kind::RepeatedStart:
            break;
        case I2cLogEntry::Kind::Address:
            if (e.address != address) {
                break;
            }
            // Text already present means a repeated start came before, so a register read comes
            // out as "W 05 / R 12 34".
            if (!current.empty()) {
                current += " / ";
            }
            mine = true;
            current += e.read ? "R" : "W";
            if (!e.ack) {
                current += " NACK";
            }
            break;
        case I2cLogEntry::Kind::Write:
        case I2cLogEntry::Kind::Read:
            if (mine) {
                // A space, two hex digits and the terminator fit in the buffer.
                char buf[8];
                snprintf(buf, sizeof buf, " %02X", e.data);
                current += buf;
            }
            break;
        case I2cLogEntry::Kind::Stop:
        case I2cLogEntry::Kind::Timeout:
            if (mine) {
                out.push_back(current);
            }
            mine = false;
            current.clear();
            break;
        }
    }
    return out;
}

}  // namespace sim
