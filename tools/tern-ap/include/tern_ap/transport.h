// tern-ap's link to the companion microcontroller: I2C messages to its register file at 0x69 and
// its interrupt line, either through the simulator's application-processor endpoint
// (RUN_DIR/ap.sock) or through Linux's I2C character device (/dev/i2c-N, I2C_RDWR).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct i2c_rdwr_ioctl_data;

namespace tern_ap {

inline constexpr uint8_t kDefaultAddress = 0x69;

// One message of a combined transaction (joined by repeated starts, one stop at the end).
struct Message {
    bool read = false;
    std::vector<uint8_t> data;  // write: the bytes; read: filled with `length` bytes
    size_t length = 0;          // read length
};

class Transport {
public:
    virtual ~Transport() = default;
    // Runs one transaction at `address`. False with `error` on a NACK, a timeout or a lost link.
    virtual bool transfer(uint8_t address, std::vector<Message>& messages, std::string& error) = 0;
    // Waits up to `timeout_ms` for the interrupt line to be asserted. Returns 1 (asserted),
    // 0 (timed out) or -1 (error).
    virtual int wait_interrupt(int timeout_ms, std::string& error) = 0;
    // Byte-level operations (simulator only): "S A69w W00 R N P"; the reply's results.
    virtual bool raw_ops(const std::string& ops, std::string& reply, std::string& error) {
        (void)ops;
        (void)reply;
        error = "byte-level operations need the simulator (--sim RUN_DIR)";
        return false;
    }
};

// ---- the simulator's endpoint ----
std::unique_ptr<Transport> open_sim(const std::string& run_dir, std::string& error);

// ---- Linux I2C character device ----
// The system calls the back end makes, so tests can put a fake underneath.
class IoctlLayer {
public:
    virtual ~IoctlLayer() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int rdwr(int fd, i2c_rdwr_ioctl_data* data) = 0;  // ioctl(fd, I2C_RDWR, data)
    virtual int close(int fd) = 0;
    virtual void sleep_ms(int ms) = 0;
    virtual int last_errno() const = 0;
};
IoctlLayer& system_ioctl_layer();
// Without a line of its own on this side, the interrupt is seen by polling the status register
// (0x0000) of the device at `address` every `poll_ms` until it is non-zero.
std::unique_ptr<Transport> open_linux(int bus, uint8_t address, IoctlLayer& layer,
                                      std::string& error, int poll_ms = 10);

// ---- registers (16-bit big-endian addresses, 16-bit little-endian values) ----
bool read_registers(Transport& t, uint8_t address, uint16_t reg, size_t count,
                    std::vector<uint16_t>& values, std::string& error);
bool write_registers(Transport& t, uint8_t address, uint16_t reg,
                     const std::vector<uint16_t>& values, std::string& error);

}  // namespace tern_ap
