#include <sim/serial/uart_pty.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include <sim/core/simcore.h>

namespace sim::serial {

// The core side of the line: typed bytes waiting to be clocked onto the UART's receive line.
// Posted input and scheduled feeds hold it by shared pointer and check `alive`, so that they
// may still run after the bridge is gone; both run with the core held, as the destructor does.
struct UartPty::Line {
    UartPty* owner = nullptr;
    Uart* uart = nullptr;
    bool alive = true;
    std::deque<uint8_t> queue;
    simcore::EventId feed_event = 0;

    void take(std::vector<uint8_t> bytes, const std::shared_ptr<Line>& self) {
        if (!alive) {
            return;
        }
        queue.insert(queue.end(), bytes.begin(), bytes.end());
        if (feed_event == 0) {
            feed(self);
        }
    }

    // Keeps up to kLineChunk bytes on the line, and never more than the UART's receive FIFO
    // has room for: the UART model shifts each one in at its configured rate, the next chunk
    // follows once those bit periods have passed, and while the FIFO is full the bytes wait
    // here until the firmware reads an entry (the UART says so). What the terminal typed is
    // thus never lost, however late the firmware gets to its FIFO: in real time the clock runs
    // on while firmware code is held up (host scheduling, masked interrupts), and the bytes due
    // meanwhile would otherwise all be shifted in at once, faster than it can empty the FIFO.
    void feed(const std::shared_ptr<Line>& self) {
        if (feed_event != 0) {
            simcore::cancel(feed_event);
        }
        feed_event = 0;
        if (!alive || queue.empty()) {
            return;
        }
        const uint32_t baud = uart->baud();
        if (baud == 0) {
            // No rate set: the receiver is not running and the bytes are lost, as on a real
            // line. The UART model drops them itself.
            std::vector<uint8_t> all(queue.begin(), queue.end());
            queue.clear();
            uart->inject_rx(all);
            owner->consumed(all.size());
            return;
        }
        const size_t on_line = uart->rx_line_pending();
        const size_t fifo_room = uart->rx_room();
        size_t room = on_line < kLineChunk ? kLineChunk - on_line : 0;
        room = fifo_room > on_line ? (fifo_room - on_line < room ? fifo_room - on_line : room) : 0;
        const size_t n = room < queue.size() ? room : queue.size();
        if (n > 0) {
            std::vector<uint8_t> chunk(queue.begin(), queue.begin() + static_cast<long>(n));
            queue.erase(queue.begin(), queue.begin() + static_cast<long>(n));
            uart->inject_rx(chunk);
            owner->consumed(n);
        }
        if (queue.empty()) {
            return;
        }
        if (on_line + n == 0) {
            return;  // the FIFO is full: the firmware reading it calls room_freed
        }
        const uint64_t frames = n > 0 ? n : 1;
        const uint64_t ns = frames * uart->frame_bits() * 1000000000ull / baud;
        const uint64_t us = (ns + 999) / 1000;
        feed_event = simcore::schedule_in(us > 0 ? us : 1, [self] {
            self->feed_event = 0;
            self->feed(self);
        });
    }

    // The firmware took an entry out of the receive FIFO.
    void room_freed(const std::shared_ptr<Line>& self) {
        if (alive && feed_event == 0 && !queue.empty()) {
            feed(self);
        }
    }
};

UartPty::UartPty(Uart& uart, int adopt_master_fd) : uart_(uart), line_(std::make_shared<Line>()) {
    line_->owner = this;
    line_->uart = &uart;
    input_ = std::make_unique<simcore::input_log::Channel>(
        "uart" + std::to_string(uart.index()), [line = line_](const std::string& bytes) {
            line->take(std::vector<uint8_t>(bytes.begin(), bytes.end()), line);
        });
    if (adopt_master_fd >= 0) {
        master_ = adopt_master_fd;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
    } else {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    char name[128];
    if (master_ < 0 || (adopt_master_fd < 0 && (grantpt(master_) != 0 || unlockpt(master_) != 0)) ||
        ptsname_r(master_, name, sizeof name) != 0) {
        if (master_ >= 0) {
            close(master_);
        }
        master_ = -1;
        return;
    }
    slave_path_ = name;
    slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (slave_ < 0 || wake_fd_ < 0) {
        for (int* fd : {&slave_, &wake_fd_, &master_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        slave_path_.clear();
        return;
    }
    // A serial line carries bytes as they are: no echo, no line editing, no translation, until
    // a terminal program sets the port up its own way.
    termios tio{};
    if (adopt_master_fd < 0 && tcgetattr(slave_, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B1500000);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    uart_.set_tx_sink([this](uint8_t byte) { output(byte); });
    std::weak_ptr<Line> weak_line = line_;
    uart_.set_rx_room_listener([weak_line] {
        if (std::shared_ptr<Line> line = weak_line.lock()) {
            line->room_freed(line);
        }
    });
    thread_ = std::thread([this] { run(); });
}

int UartPty::release() {
    if (!ok()) {
        return -1;
    }
    stop();
    link_path_.clear();
    for (int* fd : {&wake_fd_, &slave_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    const int fd = master_;
    master_ = -1;
    fcntl(fd, F_SETFD, 0);
    return fd;
}

void UartPty::stop() {
    line_->alive = false;
    if (line_->feed_event != 0) {
        simcore::cancel(line_->feed_event);
        line_->feed_event = 0;
    }
    if (ok()) {
        uart_.set_tx_sink(nullptr);
        uart_.set_rx_room_listener(nullptr);
    }
    stop_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

UartPty::~UartPty() {
    stop();
    if (!link_path_.empty()) {
        // Only our own link: another run may have taken the name over since.
        char target[PATH_MAX];
        const ssize_t n = readlink(link_path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slave_path_) {
            unlink(link_path_.c_str());
        }
    }
    for (int fd : {wake_fd_, slave_, master_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool UartPty::set_link_path(const std::string& link_path) {
    if (!ok() || link_path.empty()) {
        return false;
    }
    struct stat st {};
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return false;
        }
        if (unlink(link_path.c_str()) != 0) {
            return false;
        }
    }
    if (symlink(slave_path_.c_str(), link_path.c_str()) != 0) {
        return false;
    }
    link_path_ = link_path;
    return true;
}

uint64_t UartPty::terminal_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminal_bytes_;
}

uint64_t UartPty::output_dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool UartPty::wait_terminal_bytes(uint64_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return terminal_bytes_ >= count; });
}

size_t UartPty::line_backlog() const { return line_->queue.size(); }

void UartPty::wake() {
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

void UartPty::output(uint8_t byte) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() >= kMaxPendingOutput) {
            dropped_++;
            return;
        }
        was_empty = pending_.empty();
        pending_.push_back(byte);
    }
    if (was_empty) {
        wake();
    }
}

void UartPty::consumed(size_t count) {
    size_t now = in_flight_.load();
    while (!in_flight_.compare_exchange_weak(now, count < now ? now - count : 0)) {
    }
    wake();
}

void UartPty::run() {
    std::vector<uint8_t> buffer(kMaxInFlight);
    while (!stop_) {
        bool want_out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            want_out = !pending_.empty();
        }
        short events = 0;
        if (in_flight_.load() < kMaxInFlight) {
            events |= POLLIN;
        }
        if (want_out) {
            events |= POLLOUT;
        }
        pollfd fds[2] = {{master_, events, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            [[maybe_unused]] const ssize_t n = read(wake_fd_, &drained, sizeof drained);
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Cannot happen while we hold the terminal device open; should it anyway, wait for
            // the stop request instead of spinning on the hang-up.
            pollfd w{wake_fd_, POLLIN, 0};
            poll(&w, 1, 100);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const size_t room = kMaxInFlight - in_flight_.load();
            const ssize_t n = read(master_, buffer.data(), room);
            if (n > 0) {
                in_flight_ += static_cast<size_t>(n);
                std::vector<uint8_t> data(buffer.begin(), buffer.begin() + n);
                if (!input_->post(std::string(data.begin(), data.end()))) {
                    in_flight_ -= static_cast<size_t>(n);  // a replay: the terminal is not heard
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    terminal_bytes_ += static_cast<uint64_t>(n);
                }
                cv_.notify_all();
            }
        }
        if (fds[0].revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pending_.empty()) {
                const ssize_t n = ::write(master_, pending_.data(), pending_.size());
                if (n > 0) {
                    pending_.erase(pending_.begin(), pending_.begin() + n);
                }
            }
        }
    }
}

}  // namespace sim::serial
