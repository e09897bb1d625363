/*
 * Carries transfers to a simulator over a Unix stream socket, as lines of text. Each command goes
 * out with a growing tag, and request reads lines until the one with that tag comes back. Lines
 * starting with "* " are events that can arrive in between; request and wait_interrupt pass them
 * to event, which keeps the last reported level of the interrupt line. Input received but not yet
 * used stays in buffer_ between calls, so the methods share one stream and must not run at the
 * same time.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tern_ap/transport.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tern_ap {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int64_t now_ms() {
    timespec ts;
    // The monotonic clock keeps a change of the system time from moving the deadline in
    // wait_interrupt.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

class SimTransport : public Transport {
  public:
    explicit SimTransport(int fd) : fd_(fd) {}
    ~SimTransport() override { ::close(fd_); }

    // Puts all messages in one command: reading two registers at 0x0080 of device 0x69 sends "xfer
    // 69 w0080 r4". The answer holds the bytes of the reads as one hex string, so "ok 01003412"
    // yields 01 00 34 12.
    bool transfer(uint8_t address, std::vector<Message>& messages, std::string& error) override {
        char head[32];
        snprintf(head, sizeof head, "xfer %02x", address);
        std::string cmd = head;
        for (const Message& m : messages) {
            if (m.read) {
                cmd += " r" + std::to_string(m.length);
            } else {
                cmd += " w";
                for (uint8_t b : m.data) {
                    char h[3];
                    snprintf(h, sizeof h, "%02x", b);
                    cmd += h;
                }
            }
        }
        std::string reply;
        if (!request(cmd, reply, error, -1)) {
            return false;
        }
        if (reply.rfind("ok ", 0) != 0) {
            error = reply;
            return false;
        }
        std::string hex = reply.substr(3);
        if (hex == "-") {
            hex.clear();
        }
        // pos runs on across the messages: after an r4, the next read starts at hex digit 8.
        size_t pos = 0;
        for (Message& m : messages) {
            if (!m.read) {
                continue;
            }
            m.data.clear();
            for (size_t i = 0; i < m.length; i++, pos += 2) {
                if (pos + 2 > hex.size()) {
                    error = "short reply: " + reply;
                    return false;
                }
                const int hi = hex_digit(hex[pos]);
                const int lo = hex_digit(hex[pos + 1]);
                if (hi < 0 || lo < 0) {
                    error = "bad reply: " + reply;
                    return false;
                }
                m.data.push_back(static_cast<uint8_t>(hi << 4 | lo));
            }
        }
        return true;
    }

    int wait_interrupt(int timeout_ms, std::string& error) override {
        std::string reply;
        // Watching is switched on before the level is asked for, so a line that falls between the
        // two requests is still seen. It is done once per connection.
        if (!watching_) {
            if (!request("watch on", reply, error, -1)) {
                return -1;
            }
            watching_ = true;
        }
        if (!request("int", reply, error, -1)) {
            return -1;
        }
        if (reply == "ok 0" || line_asserted_) {
            return 1;
        }
        // The timeout counts from here, after both answers. The time left is worked out anew for
        // each line, so unrelated lines do not lengthen the wait.
        const int64_t end = now_ms() + timeout_ms;
        for (;;) {
            const int64_t left = end - now_ms();
            if (left <= 0) {
                return 0;
            }
            std::string line;
            const int r = read_line(line, static_cast<int>(left), error);
            if (r < 0) {
                return -1;
            }
            if (r == 0) {
                return 0;
            }
            event(line);
            if (line_asserted_) {
                return 1;
            }
        }
    }

    bool raw_ops(const std::string& ops, std::string& reply, std::string& error) override {
        if (!request("raw " + ops, reply, error, -1)) {
            return false;
        }
        if (reply.rfind("ok", 0) != 0) {
            error = reply;
            return false;
        }
        // Drops the leading "ok "; a bare "ok" leaves an empty reply.
        reply = reply.size() > 3 ? reply.substr(3) : std::string();
        return true;
    }

  private:
    void event(const std::string& line) {
        if (line.rfind("* int ", 0) == 0) {
            // The line is active low: "* int 0" has its level at index 6 and sets the flag, and
            // another level clears it.
            line_asserted_ = line.size() > 6 && line[6] == '0';
        }
    }
    // Sends "<tag> cmd" and waits for the line answering that tag; events on the way are noted.
    bool request(const std::string& cmd, std::string& reply, std::string& error, int timeout_ms) {
        // With tag 7 the command "int" goes out as "7 int", and the answer "7 ok 0" gives the
        // reply "ok 0". Whether the reply means success is left to the caller.
        const std::string tag = std::to_string(++tag_);
        const std::string line = tag + " " + cmd + "\n";
        size_t done = 0;
        while (done < line.size()) {
            // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE, which would by default end the
            // process.
            const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = std::string("simulator endpoint: ") + strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        for (;;) {
            std::string in;
            const int r = read_line(in, timeout_ms, error);
            if (r <= 0) {
                if (r == 0) {
                    error = "no answer from the simulator";
                }
                return false;
            }
            if (in.rfind("* ", 0) == 0) {
                event(in);
                continue;
            }
            // The space after the tag keeps tag 1 from matching the answer to tag 12. A line that
            // fits none of the three forms is dropped and reading goes on.
            if (in.rfind(tag + " ", 0) == 0) {
                reply = in.substr(tag.size() + 1);
                return true;
            }
            if (in.rfind("? ", 0) == 0) {
                error = in.substr(2);
                return false;
            }
        }
    }
    // 1: a line; 0: timed out; -1: error or closed.
    int read_line(std::string& line, int timeout_ms, std::string& error) {
        for (;;) {
            // One recv may bring several lines, so a whole line already buffered is returned
            // without touching the socket.
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return 1;
            }
            pollfd p{fd_, POLLIN, 0};
            const int pr = ::poll(&p, 1, timeout_ms);
            if (pr < 0 && errno == EINTR) {
                continue;
            }
            // The start of a line received before the timeout stays in buffer_ for the next call.
            if (pr == 0) {
                return 0;
            }
            char buf[4096];
            const ssize_t n = pr > 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
            if (n <= 0) {
                error = "the simulator closed the endpoint";
                return -1;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    int fd_;
    unsigned tag_ = 0;
    bool watching_ = false;
    bool line_asserted_ = false;
    std::string buffer_;
};

}  // namespace

std::unique_ptr<Transport> open_sim(const std::string& run_dir, std::string& error) {
    const std::string path = run_dir + "/ap.sock";
    sockaddr_un addr{};
    // An equal size is refused as well, because the terminating null has to fit in sun_path.
    if (path.size() >= sizeof addr.sun_path) {
        error = "path too long: " + path;
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is built before close, which could change errno.
        error = path + ": " + strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    return std::make_unique<SimTransport>(fd);
}

}  // namespace tern_ap
