/*
 * Runs a pseudo-terminal whose slave side a terminal program opens like a serial port, and carries
 * bytes between it and the simulation. One watcher thread owns the reads and writes on the master
 * and reports opens, closes, typed bytes and free room through the sink; callers queue output
 * under mutex_ and wake the thread through an eventfd. The thread follows opens and closes through
 * inotify, or through POLLHUP when no watch could be set up. Input is limited by in_flight_, which
 * grows when bytes are posted and shrinks when the caller reports them consumed.
 */
#include "pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>

namespace sim::usb {
namespace {

// termios speed codes are symbolic constants, not rates, hence the table. A speed that is not
// listed is reported as 115200.
uint32_t baud_of(speed_t speed) {
    static constexpr std::array<std::pair<speed_t, uint32_t>, 19> kSpeeds{{
        {B300, 300},         {B1200, 1200},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000},
    }};
    for (const auto& [code, baud] : kSpeeds) {
        if (code == speed) {
            return baud;
        }
    }
    return 115200;
}

}  // namespace

// On failure master_ ends up as -1, which makes ok() false, and no thread is started. The thread
// is created last because it uses the descriptors set up before it.
PtyBridge::PtyBridge(Sink sink) : sink_(std::move(sink)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (master_ >= 0) {
            close(master_);
        }
        master_ = -1;
        return;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        close(master_);
        master_ = -1;
        return;
    }
    slave_path_ = name;
    // A serial port carries bytes as they are: no echo, no line editing, no translation.
    termios tio{};
    if (tcgetattr(master_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    // Open and close the slave once so that the master reports POLLHUP until a terminal opens it.
    const int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        close(slave);
    }
    // Watched before anyone else knows the path (set_link and pty_path come later): the watcher
    // starts from no openers and counts every open and close from here on.
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without a working watch notify_fd_ stays or becomes -1, and that value selects run() instead
    // of run_watched() below.
    if (notify_fd_ >= 0 &&
        inotify_add_watch(notify_fd_, slave_path_.c_str(),
                          IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(notify_fd_);
        notify_fd_ = -1;
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { notify_fd_ >= 0 ? run_watched() : run(); });
}

// The thread is stopped and joined before any descriptor is closed, since it polls and reads them
// until it ends. The wake is needed because run_watched() waits in poll without a timeout.
PtyBridge::~PtyBridge() {
    stop_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (!link_path_.empty()) {
        struct stat st {};
        // lstat looks at the link itself. If something other than a link has taken its place
        // meanwhile, it is left there.
        if (lstat(link_path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            unlink(link_path_.c_str());
        }
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
    if (notify_fd_ >= 0) {
        close(notify_fd_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

// Replaces an existing symbolic link, but refuses any other kind of file. link_path_ is set only
// after the link was made, so the destructor does not remove a path this object never created.
bool PtyBridge::set_link(const std::string& link_path) {
    if (!ok() || link_path.empty()) {
        return false;
    }
    struct stat st {};
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return false;  // never replace a file that is not a link
        }
        unlink(link_path.c_str());
    }
    if (symlink(slave_path_.c_str(), link_path.c_str()) != 0) {
        return false;
    }
    link_path_ = link_path;
    return true;
}

// The eventfd is a counter, so several wakes before the thread gets to read it merge into one. A
// failed write can be ignored: it means the counter is already near its maximum and thus readable.
void PtyBridge::wake() {
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

// write() enforces no limit, so pending_ may be longer than kMaxPending; the comparison keeps the
// unsigned subtraction from wrapping.
size_t PtyBridge::room() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() >= kMaxPending ? 0 : kMaxPending - pending_.size();
}

// Queues everything it is given. A caller that wants to stay within kMaxPending has to ask room()
// beforehand.
void PtyBridge::write(const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.insert(pending_.end(), data, data + length);
    }
    wake();
}

// Lowers the count without going below zero: 100 consumed with 60 in flight leaves 0. The loop is
// needed because the watcher thread may add to the count at the same time; a failed exchange
// reloads now. The wake lets the watcher ask for input again if the limit had stopped it.
void PtyBridge::consumed(size_t length) {
    size_t now = in_flight_.load();
    while (!in_flight_.compare_exchange_weak(now, length < now ? now - length : 0)) {
    }
    wake();
}

void PtyBridge::discard_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

// Zero bytes stands for an open or close notice. It is called after the sink, so a waiter that
// sees the new count knows the sink call has returned.
void PtyBridge::posted(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes == 0) {
            line_notices_++;
        } else {
            terminal_bytes_ += bytes;
        }
    }
    notice_cv_.notify_all();
}

uint64_t PtyBridge::line_notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_notices_;
}

uint64_t PtyBridge::terminal_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminal_bytes_;
}

// count is a running total, not a number of further notices: to wait for the next one, read
// line_notices() first and pass that value plus one. Returns false on timeout.
bool PtyBridge::wait_line_notices(uint64_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return notice_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return line_notices_ >= count; });
}

bool PtyBridge::wait_terminal_bytes(uint64_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return notice_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return terminal_bytes_ >= count; });
}

// Output queued for the previous session is dropped before the sink hears of the change, so a
// newly opened terminal does not receive it. On close the kernel's own queues are flushed as well.
void PtyBridge::set_open(bool open) {
    discard_output();
    if (open) {
        termios tio{};
        const uint32_t baud = tcgetattr(master_, &tio) == 0 ? baud_of(cfgetospeed(&tio)) : 115200;
        sink_.on_open(true, baud);
    } else {
        tcflush(master_, TCIOFLUSH);
        sink_.on_open(false, 0);
    }
    posted(0);
}

// Terminal bytes in, device bytes out, for what poll() reported on the master.
void PtyBridge::exchange(short revents) {
    // Reads no more than the remaining allowance: with 4000 bytes in flight at most 96 are read.
    // This thread alone raises in_flight_, so between the two loads the allowance can only grow.
    if ((revents & POLLIN) && in_flight_.load() < kMaxInFlight) {
        std::vector<uint8_t> buffer(kMaxInFlight - in_flight_.load());
        const ssize_t n = read(master_, buffer.data(), buffer.size());
        if (n > 0) {
            // Counted before the sink gets the data. If the receiver called consumed() first, its
            // subtraction would be cut off at zero and the later addition would never be taken
            // back.
            in_flight_ += static_cast<size_t>(n);
            buffer.resize(static_cast<size_t>(n));
            sink_.on_data(std::move(buffer));
            posted(static_cast<size_t>(n));
        }
    }
    if (revents & POLLOUT) {
        // The lock is also held while on_room runs, so a sink that called room() or write() from
        // there would deadlock; it may only post.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.empty()) {
            const ssize_t n = ::write(master_, pending_.data(), pending_.size());
            // The master may take only part of the data; the rest stays at the front for the next
            // round.
            if (n > 0) {
                pending_.erase(pending_.begin(), pending_.begin() + n);
            }
        }
        if (pending_.size() < kMaxPending) {
            sink_.on_room();
        }
    }
}

// Keeps a count of how many times the slave is open, from inotify events, and calls set_open when
// the count moves between zero and nonzero. Two programs with the port open count as one session
// that ends with the last close.
void PtyBridge::run_watched() {
    auto hung_up = [this] {
        // No events are requested, as poll reports POLLHUP regardless.
        pollfd m{master_, 0, 0};
        poll(&m, 1, 0);
        return (m.revents & POLLHUP) != 0;
    };
    int openers = 0;
    bool open = false;
    while (!stop_) {
        // Catches a count that was changed outside the event loop below, as when the POLLHUP
        // branch sets openers to zero.
        if ((openers > 0) != open) {
            open = openers > 0;
            set_open(open);
        }
        short events = 0;
        if (open) {
            std::lock_guard<std::mutex> lock(mutex_);
            // POLLOUT is requested only with output waiting; a master that can take data would
            // otherwise make poll return at once every time.
            if (!pending_.empty()) {
                events |= POLLOUT;
            }
        }
        // At the limit input is not read, so typed bytes stay in the kernel until consumed() wakes
        // this loop.
        if (open && in_flight_.load() < kMaxInFlight) {
            events |= POLLIN;
        }
        // While closed the master is left out: it reports POLLHUP all the time.
        pollfd fds[3] = {{notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {open ? master_ : -1, events, 0}};
        // Waits without a timeout, so whatever changes the conditions above has to call wake(). A
        // negative descriptor, used for the closed master, is ignored by poll.
        if (poll(fds, 3, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            // Reading sets the eventfd counter back to zero; otherwise it would stay readable and
            // the loop would spin.
            [[maybe_unused]] ssize_t n = read(wake_fd_, &drained, sizeof drained);
        }
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char events_buf[4096];
            const ssize_t n = read(notify_fd_, events_buf, sizeof events_buf);
            // One read can return several events of varying size, each a fixed header followed by
            // len bytes of name. A close and reopen in one batch takes openers from 1 to 0 to 1
            // and gives two set_open calls.
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events_buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    // Events were lost, so the true count is unknown; the master at least tells
                    // whether anybody has the slave open.
                    openers = hung_up() ? 0 : 1;
                } else if (e->mask & IN_OPEN) {
                    openers++;
                } else if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                    openers = openers > 0 ? openers - 1 : 0;
                }
                // Each change is reported, so a close and a reopen read together are both seen.
                if ((openers > 0) != open && !stop_) {
                    open = openers > 0;
                    set_open(open);
                }
            }
            continue;  // the master's state may have changed with them: poll again
        }
        if (open && (fds[2].revents & POLLHUP)) {
            // Nobody has the port open although no close was counted (lost events): trust
            // the master.
            if (hung_up()) {
                openers = 0;
            }
            continue;
        }
        if (open) {
            exchange(fds[2].revents);
        }
    }
}

// Derives opens and closes from POLLHUP alone. That shows just the present state, so a close and
// reopen that falls between two polls goes unseen.
void PtyBridge::run() {
    bool open = false;
    std::vector<uint8_t> buffer(kMaxInFlight);
    while (!stop_) {
        uint64_t drained;
        if (!open) {
            // The master reports POLLHUP at once while the slave is closed: look every 10 ms.
            pollfd w{wake_fd_, POLLIN, 0};
            // Waiting on the wake descriptor instead of sleeping lets the destructor end the pause
            // early. The descriptor does not block, so the read below returns at once if the wait
            // merely timed out.
            poll(&w, 1, 10);
            [[maybe_unused]] ssize_t n = read(wake_fd_, &drained, sizeof drained);
            pollfd m{master_, POLLIN, 0};
            poll(&m, 1, 0);
            if (!(m.revents & POLLHUP) && !stop_) {
                open = true;
                discard_output();
                termios tio{};
                const uint32_t baud = tcgetattr(master_, &tio) == 0 ? baud_of(cfgetospeed(&tio)) : 115200;
                sink_.on_open(true, baud);
                posted(0);
            }
            continue;
        }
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
        poll(fds, 2, 100);
        if (fds[1].revents & POLLIN) {
            [[maybe_unused]] ssize_t n = read(wake_fd_, &drained, sizeof drained);
        }
        // Handled before POLLIN, so input left unread when the terminal closed is flushed with the
        // old session.
        if (fds[0].revents & POLLHUP) {
            open = false;
            discard_output();
            tcflush(master_, TCIOFLUSH);
            sink_.on_open(false, 0);
            posted(0);
            continue;
        }
        if ((fds[0].revents & POLLIN) && in_flight_.load() < kMaxInFlight) {
            // The buffer has kMaxInFlight bytes, so room never exceeds its size.
            const size_t room = kMaxInFlight - in_flight_.load();
            const ssize_t n = read(master_, buffer.data(), room);
            if (n > 0) {
                in_flight_ += static_cast<size_t>(n);
                sink_.on_data(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
                posted(static_cast<size_t>(n));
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
            // Called with mutex_ held, as in exchange().
            if (pending_.size() < kMaxPending) {
                sink_.on_room();
            }
        }
    }
}

}  // namespace sim::usb
