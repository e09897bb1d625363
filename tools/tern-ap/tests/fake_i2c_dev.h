// A fake of the I2C character device's system calls: /dev/i2c-1 with a register device at 0x69
// (16-bit big-endian address, then bytes; reads continue from the current address; the
// interrupt register 0x0100 clears as it is read, and the status register 0x0000 with it).
#pragma once

#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <array>
#include <string>
#include <vector>

#include <tern_ap/transport.h>

namespace tern_ap::testing {

class FakeI2cDev : public IoctlLayer {
public:
    std::array<uint8_t, 65536> memory{};
    std::vector<std::string> opened;
    std::vector<std::vector<i2c_msg>> calls;  // the messages of each I2C_RDWR (buffers not kept)
    int fail_errno = 0;                       // next rdwr fails with this errno
    int sleeps = 0;
    int raise_after_sleeps = -1;              // the device raises bit 0 of 0x0100 then
    int errno_ = 0;

    int open(const char* path, int) override {
        opened.push_back(path);
        if (std::string(path) != "/dev/i2c-1") {
            errno_ = ENOENT;
            return -1;
        }
        return 7;
    }
    int close(int) override { return 0; }
    void sleep_ms(int) override {
        if (++sleeps == raise_after_sleeps) {
            memory[0x0100] |= 1;
            memory[0x0000] |= 1;
        }
    }
    int last_errno() const override { return errno_; }
    int rdwr(int fd, i2c_rdwr_ioctl_data* data) override {
        if (fd != 7) {
            errno_ = EBADF;
            return -1;
        }
        calls.emplace_back(data->msgs, data->msgs + data->nmsgs);
        if (fail_errno) {
            errno_ = fail_errno;
            fail_errno = 0;
            return -1;
        }
        for (unsigned i = 0; i < data->nmsgs; i++) {
            const i2c_msg& m = data->msgs[i];
            if (m.addr != 0x69) {
                errno_ = ENXIO;
                return -1;
            }
            if (m.flags & I2C_M_RD) {
                for (unsigned k = 0; k < m.len; k++) {
                    m.buf[k] = memory[current_];
                    if ((current_ & ~1u) == 0x0100) {
                        memory[current_] = 0;
                        if (memory[0x0100] == 0 && memory[0x0101] == 0) {
                            memory[0x0000] = 0;
                        }
                    }
                    current_ = static_cast<uint16_t>(current_ + 1);
                }
            } else {
                for (unsigned k = 0; k < m.len; k++) {
                    if (k < 2) {
                        current_ = static_cast<uint16_t>(k == 0 ? m.buf[0] << 8
                                                                : current_ | m.buf[1]);
                    } else {
                        memory[current_] = m.buf[k];
                        current_ = static_cast<uint16_t>(current_ + 1);
                    }
                }
            }
        }
        return static_cast<int>(data->nmsgs);
    }

private:
    uint16_t current_ = 0;
};

}  // namespace tern_ap::testing
