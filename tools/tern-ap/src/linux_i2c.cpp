/*
 * Reaches the device through the kernel's I2C character device. open_linux opens /dev/i2c-N
 * through an IoctlLayer and hands the descriptor to a LinuxTransport, which turns each transfer
 * into one I2C_RDWR call. There is no interrupt line here, so the transport polls the register at
 * 0x0000 instead. The device is reached only through the layer, so a test can pass its own in
 * place of system_ioctl_layer().
 */
#include <tern_ap/transport.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tern_ap {
namespace {

class SystemLayer : public IoctlLayer {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int rdwr(int fd, i2c_rdwr_ioctl_data* data) override { return ::ioctl(fd, I2C_RDWR, data); }
    int close(int fd) override { return ::close(fd); }
    void sleep_ms(int ms) override {
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    int last_errno() const override { return errno; }
};

class LinuxTransport : public Transport {
public:
    LinuxTransport(IoctlLayer& layer, int fd, uint8_t address, int poll_ms)
        : layer_(layer), fd_(fd), address_(address), poll_ms_(poll_ms > 0 ? poll_ms : 1) {}
    // The transport owns the descriptor and closes it through the layer, so the layer must outlive
    // the transport.
    ~LinuxTransport() override { layer_.close(fd_); }

    bool transfer(uint8_t address, std::vector<Message>& messages, std::string& error) override {
        if (messages.empty() || messages.size() > I2C_RDWR_IOCTL_MAX_MSGS) {
            error = "bad message count";
            return false;
        }
        std::vector<i2c_msg> msgs(messages.size());
        for (size_t i = 0; i < messages.size(); i++) {
            Message& m = messages[i];
            const size_t len = m.read ? m.length : m.data.size();
            // i2c_msg holds the length in 16 bits; without this check 0x10000 would be cast to 0.
            if (len > 0xFFFF) {
                error = "message too long";
                return false;
            }
            if (m.read) {
                // Sized before data() is taken below, since a later reallocation would leave the
                // kernel a stale pointer.
                m.data.assign(len, 0);
            }
            msgs[i].addr = address;
            msgs[i].flags = m.read ? I2C_M_RD : 0;
            msgs[i].len = static_cast<__u16>(len);
            msgs[i].buf = m.data.data();
        }
        i2c_rdwr_ioctl_data data{msgs.data(), static_cast<__u32>(msgs.size())};
        const int r = layer_.rdwr(fd_, &data);
        if (r < 0) {
            const int e = layer_.last_errno();
            error = e == ENXIO || e == EREMOTEIO ? "no acknowledge from the device"
                    : e == ETIMEDOUT             ? "bus timeout"
                                                 : std::string("I2C_RDWR: ") + strerror(e);
            return false;
        }
        // I2C_RDWR returns the number of messages carried out, so a smaller count is a failure
        // too.
        if (static_cast<size_t>(r) != msgs.size()) {
            error = "transfer incomplete";
            return false;
        }
        return true;
    }

    int wait_interrupt(int timeout_ms, std::string& error) override {
        // Time is counted in sleeps, not read from a clock: a timeout of 50 with a poll of 10
        // makes six reads and five sleeps before returning 0. A timeout of 0 still reads once.
        for (int waited = 0;; waited += poll_ms_) {
            std::vector<uint16_t> status;
            if (!read_registers(*this, address_, 0x0000, 1, status, error)) {
                return -1;
            }
            if (status[0] != 0) {
                return 1;
            }
            if (waited >= timeout_ms) {
                return 0;
            }
            layer_.sleep_ms(poll_ms_);
        }
    }

private:
    IoctlLayer& layer_;
    int fd_;
    // Used only by wait_interrupt; transfer takes its address from the caller.
    uint8_t address_;
    // At least 1: at 0, waited would never grow and the wait might not end.
    int poll_ms_;
};

}  // namespace

IoctlLayer& system_ioctl_layer() {
    static SystemLayer layer;
    return layer;
}

std::unique_ptr<Transport> open_linux(int bus, uint8_t address, IoctlLayer& layer,
                                      std::string& error, int poll_ms) {
    if (bus < 0) {
        error = "bad bus number";
        return nullptr;
    }
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const int fd = layer.open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(layer.last_errno());
        return nullptr;
    }
    return std::make_unique<LinuxTransport>(layer, fd, address, poll_ms);
}

}  // namespace tern_ap
