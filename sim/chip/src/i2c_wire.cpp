/*
 * Bus conditions and bytes are drawn as timestamped edges on the SDA and SCL nets, where a driver
 * either pulls low or releases. Time is counted in quarters of a bit, and the byte and condition
 * functions return the instant at which the next one can begin. Master, target and stuck-bus
 * faults have separate drivers, so the sampled level reflects whoever else is holding the line.
 */
#include <sim/chip/i2c_wire.h>

namespace sim {

I2cWire::I2cWire(Net& sda, Net& scl, const std::string& master, const std::string& target)
    : sda_(sda), scl_(scl) {
    master_sda_ = sda_.add_driver(master + " SDA");
    master_scl_ = scl_.add_driver(master + " SCL");
    target_sda_ = sda_.add_driver(target + " SDA");
    target_scl_ = scl_.add_driver(target + " SCL");
    stuck_sda_ = sda_.add_driver("stuck bus SDA");
}

uint64_t I2cWire::quarter(uint64_t t_ns, uint32_t hz, unsigned n) {
    // Offsets are computed from the start time in one division, so rounding does not add up over a
    // byte. At 400 kHz a quarter is 625 ns and 36 quarters are 22500 ns. A rate of 0 counts as 100
    // kHz.
    return t_ns + uint64_t{n} * 1000000000ull / (4ull * (hz ? hz : 100000));
}

void I2cWire::set(uint64_t t_ns, Net& net, Net::DriverId id, bool low) {
    EdgeTime at(t_ns);
    net.drive(id, low ? Drive::Low : Drive::Release);
}

bool I2cWire::bit(uint64_t t_ns, uint32_t hz, unsigned q, Net::DriverId by, bool value) {
    // The side that is not sending must let go, or its last level would mask the bit. SDA changes
    // at quarter q while SCL is low; SCL is high from q + 1 to q + 3.
    const Net::DriverId other = by == master_sda_ ? target_sda_ : master_sda_;
    set(quarter(t_ns, hz, q), sda_, other, false);
    set(quarter(t_ns, hz, q), sda_, by, !value);
    set(quarter(t_ns, hz, q + 1), scl_, master_scl_, false);
    const bool sampled = sda_.level();  // the middle of SCL high
    set(quarter(t_ns, hz, q + 3), scl_, master_scl_, true);
    return sampled;
}

// The start condition is SDA falling at quarter 2, while SCL is high from quarter 1 to 3.
uint64_t I2cWire::start(uint64_t t_ns, uint32_t hz) {
    // From idle both lines are already high; after a byte SCL is low and SDA is let go first.
    set(t_ns, sda_, target_sda_, false);
    set(t_ns, sda_, master_sda_, false);
    set(quarter(t_ns, hz, 1), scl_, master_scl_, false);
    set(quarter(t_ns, hz, 2), sda_, master_sda_, true);
    set(quarter(t_ns, hz, 3), scl_, master_scl_, true);
    return quarter(t_ns, hz, 4);
}

uint64_t I2cWire::send(uint64_t t_ns, uint32_t hz, uint8_t byte, bool target_ack, bool* acked) {
    // The highest bit goes first, at quarters 0 to 28; the acknowledge bit begins at 32.
    for (unsigned i = 0; i < 8; i++) {
        bit(t_ns, hz, 4 * i, master_sda_, (byte >> (7 - i)) & 1);
    }
    *acked = !bit(t_ns, hz, 32, target_sda_, !target_ack);
    // The acknowledge ends with its clock: the target lets SDA go.
    set(quarter(t_ns, hz, 36), sda_, target_sda_, false);
    return quarter(t_ns, hz, 36);
}

uint64_t I2cWire::receive(uint64_t t_ns, uint32_t hz, uint8_t byte, bool master_ack,
                          uint8_t* sampled) {
    uint8_t got = 0;
    for (unsigned i = 0; i < 8; i++) {
        got = static_cast<uint8_t>(got << 1 | (bit(t_ns, hz, 4 * i, target_sda_,
                                                   (byte >> (7 - i)) & 1) ? 1 : 0));
    }
    bit(t_ns, hz, 32, master_sda_, !master_ack);
    set(quarter(t_ns, hz, 36), sda_, master_sda_, false);
    *sampled = got;
    return quarter(t_ns, hz, 36);
}

// SDA is pulled low before SCL rises, so that its release at quarter 2 is the rising edge that
// marks a stop.
uint64_t I2cWire::stop(uint64_t t_ns, uint32_t hz) {
    set(t_ns, sda_, target_sda_, false);
    set(t_ns, sda_, master_sda_, true);
    set(quarter(t_ns, hz, 1), scl_, master_scl_, false);
    set(quarter(t_ns, hz, 2), sda_, master_sda_, false);
    return quarter(t_ns, hz, 4);
}

void I2cWire::hold_clock(uint64_t t_ns, bool held) { set(t_ns, scl_, target_scl_, held); }

// Uses its own driver, because the target's SDA driver is released by the ordinary bit and start
// drawing.
void I2cWire::hold_data(uint64_t t_ns, bool held) { set(t_ns, sda_, stuck_sda_, held); }

}  // namespace sim
