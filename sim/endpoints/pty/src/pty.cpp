/*
 * Moves bytes between a pseudo-terminal's master side and a sink with one poll loop on a watcher
 * thread, which the constructor picks by the kind of line. Device bytes go from write() through
 * pending_, guarded by mutex_, to write_terminal(); terminal bytes go from read_terminal() to the
 * sink and stay counted in in_flight_ until consumed() gives them back. The loops recompute what
 * they poll for on each round, so a change made on another thread reaches a sleeping loop through
 * the eventfd that wake() writes. The thread has to be joined by stop() before any descriptor it
 * polls is closed.
 */
#include <sim/endpoints/pty.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace sim::endpoints {
namespace {

// A speed_t is a code for a rate and need not equal the number, so it is looked up. A code missing
// from the table, such as B110, comes out as 115200.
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

// With neither wanted the result is 0, and poll still reports hang-ups and errors on that
// descriptor.
short poll_events(bool want_in, bool want_out) {
    return static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0));
}

// Skips descriptors already at -1 and leaves each closed one at -1, so the destructor can run it
// again over what release() has closed.
void close_all(std::initializer_list<int*> fds) {
    for (int* fd : fds) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

}  // namespace

Pty::Pty(Options options, Sink sink) : options_(options), sink_(std::move(sink)) {
    // A watched line ignores adopt_master_fd and makes a new terminal.
    const bool adopted = options_.hold_open && options_.adopt_master_fd >= 0;
    if (adopted) {
        master_ = options_.adopt_master_fd;
        // The watcher reads and writes the master without expecting to wait, so the descriptor
        // must be non-blocking; release() cleared close-on-exec, which is set again here.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
    } else {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    char name[128];
    // An adopted terminal was granted and unlocked when it was first made, so only its name is
    // looked up. On failure master_ returns to -1, which is what ok() tests.
    if (master_ < 0 || (!adopted && (grantpt(master_) != 0 || unlockpt(master_) != 0)) ||
        ptsname_r(master_, name, sizeof name) != 0) {
        close_all({&master_});
        return;
    }
    slave_path_ = name;
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (options_.hold_open) {
        slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave_ < 0 || wake_fd_ < 0) {
            close_all({&slave_, &wake_fd_, &master_});
            slave_path_.clear();
            return;
        }
        // A serial line carries bytes as they are: no echo, no line editing, no translation,
        // until a terminal program sets the port up its own way.
        termios tio{};
        // An adopted terminal keeps its settings, since a connected terminal program may have
        // chosen them.
        if (!adopted && tcgetattr(slave_, &tio) == 0) {
            cfmakeraw(&tio);
            cfsetspeed(&tio, B1500000);
            tcsetattr(slave_, TCSANOW, &tio);
        }
        // Started last, because the loop uses the descriptors and slave settings prepared above.
        thread_ = std::thread([this] { run_held(); });
        return;
    }
    termios tio{};
    // No slave descriptor is kept on a watched line, so the settings are made through the master,
    // as set_open() later reads them.
    if (tcgetattr(master_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    // Open and close the slave once so that the master reports POLLHUP until a terminal opens it.
    const int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        close(slave);
    }
    // Watched before anyone else knows the path (set_link and path come later): the watcher
    // starts from no openers and counts every open and close from here on.
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0 &&
        inotify_add_watch(notify_fd_, slave_path_.c_str(),
                          IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close_all({&notify_fd_});
    }
    thread_ = std::thread([this] { notify_fd_ >= 0 ? run_watched() : run_polled(); });
}

// The flag is set before the wake, so a loop roused from poll finds it. A second call, or one
// after a failed construction, finds no thread to join. Must not be called from a sink callback:
// those run on the watcher thread, which cannot join itself.
void Pty::stop() {
    stop_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Stops the watcher first, so nothing uses the descriptors being closed. Clearing link_path_ keeps
// the destructor from removing the link, and master_ at -1 makes a second call return -1. Bytes
// still in pending_ are not handed over.
int Pty::release() {
    if (!ok() || !options_.hold_open) {
        return -1;
    }
    stop();
    link_path_.clear();
    close_all({&wake_fd_, &slave_});
    const int fd = master_;
    master_ = -1;
    fcntl(fd, F_SETFD, 0);
    return fd;
}

Pty::~Pty() {
    stop();
    if (!link_path_.empty()) {
        // Only our own link: another run may have taken the name over since.
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink(link_path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slave_path_) {
            unlink(link_path_.c_str());
        }
    }
    close_all({&wake_fd_, &notify_fd_, &slave_, &master_});
}

bool Pty::set_link(const std::string& link_path) {
    if (!ok() || link_path.empty()) {
        return false;
    }
    struct stat st {};
    // lstat looks at the link itself, so a link whose terminal is long gone is still found and
    // replaced.
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return false;  // never replace a file that is not a link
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

// The eventfd adds up its writes, so several wakes before the loop reads it merge into one. Should
// the counter be full, the failed write does no harm: the descriptor is readable already.
void Pty::wake() {
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

size_t Pty::room() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared before subtracting, because a watched line's write() has no limit of its own and
    // the unsigned difference would wrap.
    return pending_.size() >= options_.max_pending ? 0 : options_.max_pending - pending_.size();
}

void Pty::write(const uint8_t* data, size_t length) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t take = length;
        if (options_.hold_open) {
            const size_t room =
                pending_.size() >= options_.max_pending ? 0 : options_.max_pending - pending_.size();
            // The oldest bytes win: with 65000 of 65536 pending, a write of 1000 queues 536 and
            // counts 464 as dropped.
            take = length < room ? length : room;
            dropped_ += length - take;
        }
        was_empty = pending_.empty();
        pending_.insert(pending_.end(), data, data + take);
        if (take == 0) {
            return;
        }
    }
    // On a held line, a queue that already had bytes has the loop asking for POLLOUT, so only the
    // first bytes need a wake.
    if (was_empty || !options_.hold_open) {
        wake();
    }
}

void Pty::consumed(size_t length) {
    size_t now = in_flight_.load();
    // Stops at zero instead of wrapping: 300 consumed with 100 in flight leaves 0. A failed
    // exchange reloads now, so a concurrent addition by the watcher is not lost.
    while (!in_flight_.compare_exchange_weak(now, length < now ? now - length : 0)) {
    }
    // At the limit the loop no longer asks for POLLIN and would sleep on without this.
    wake();
}

// Empties only the bridge's own queue; bytes already written to the master are not touched. A loop
// still waiting for POLLOUT then finds nothing to write.
void Pty::discard_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

// Zero stands for an open or close notice, any other value for terminal bytes. Called after the
// sink callback, so whoever a wait function releases knows the sink has already been given the
// event.
void Pty::posted(size_t bytes) {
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

uint64_t Pty::line_notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_notices_;
}

uint64_t Pty::terminal_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminal_bytes_;
}

uint64_t Pty::output_dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// The count is a total since construction, not since this call: it returns true at once when
// already reached, and false on timeout.
bool Pty::wait_line_notices(uint64_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return notice_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return line_notices_ >= count; });
}

bool Pty::wait_terminal_bytes(uint64_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return notice_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return terminal_bytes_ >= count; });
}

// Terminal bytes in, as many as the sink may still take.
void Pty::read_terminal() {
    if (in_flight_.load() >= options_.max_in_flight) {
        return;
    }
    // Only the watcher raises in_flight_, so after the check above it can only fall and the size
    // is at least 1. With 4000 of 4096 in flight, at most 96 bytes or so are read and the rest
    // wait in the kernel.
    std::vector<uint8_t> buffer(options_.max_in_flight - in_flight_.load());
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n > 0) {
        // Counted before the sink gets the bytes: the core may call consumed() before on_data
        // returns, and a subtraction stopped at zero would leave these bytes counted for good.
        in_flight_ += static_cast<size_t>(n);
        buffer.resize(static_cast<size_t>(n));
        sink_.on_data(std::move(buffer));
        posted(static_cast<size_t>(n));
    }
}

// Device bytes out, as many as the master takes.
void Pty::write_terminal() {
    bool has_room;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.empty()) {
            // The master is non-blocking, so the lock is not held waiting for a reader. A short
            // write removes just the part taken; a failed one leaves the queue for the next
            // POLLOUT.
            const ssize_t n = ::write(master_, pending_.data(), pending_.size());
            if (n > 0) {
                pending_.erase(pending_.begin(), pending_.begin() + n);
            }
        }
        has_room = pending_.size() < options_.max_pending;
    }
    // Called with the lock released, since the callback may call room() or write(), which take the
    // same mutex.
    if (has_room && sink_.on_room) {
        sink_.on_room();
    }
}

void Pty::run_held() {
    while (!stop_) {
        bool want_out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            want_out = !pending_.empty();
        }
        // At the in-flight limit POLLIN is left out; otherwise unread bytes would make poll return
        // at once, over and over.
        const short events = poll_events(in_flight_.load() < options_.max_in_flight, want_out);
        pollfd fds[2] = {{master_, events, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            // Reading resets the eventfd to zero, without which the next poll would return
            // immediately.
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
            read_terminal();
        }
        if (fds[0].revents & POLLOUT) {
            write_terminal();
        }
    }
}

// Output queued before the change is discarded, so it cannot reach a later terminal. The baud rate
// is the one set at the moment of opening; later changes are not reported. A watched line's sink
// must provide on_open, which is called unchecked.
void Pty::set_open(bool open) {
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

void Pty::run_watched() {
    // A snapshot with no waiting; POLLHUP is reported although no events are asked for.
    auto hung_up = [this] {
        pollfd m{master_, 0, 0};
        poll(&m, 1, 0);
        return (m.revents & POLLHUP) != 0;
    };
    // openers follows the inotify events, while open is the state last reported to the sink;
    // set_open() runs when the two disagree.
    int openers = 0;
    bool open = false;
    while (!stop_) {
        if ((openers > 0) != open) {
            open = openers > 0;
            set_open(open);
        }
        short events = 0;
        if (open) {
            std::lock_guard<std::mutex> lock(mutex_);
            events = poll_events(in_flight_.load() < options_.max_in_flight, !pending_.empty());
        }
        // While closed the master is left out: it reports POLLHUP all the time.
        pollfd fds[3] = {
            {notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {open ? master_ : -1, events, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            [[maybe_unused]] ssize_t n = read(wake_fd_, &drained, sizeof drained);
        }
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char events_buf[4096];
            const ssize_t n = read(notify_fd_, events_buf, sizeof events_buf);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events_buf + at);
                // Records vary in length, as a name of e->len bytes may follow the fixed part.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    // Lost events make the count worthless, so it restarts from the master, where
                    // 1 means at least one opener.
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
                // The top of the loop then sees the difference and reports the close.
                openers = 0;
            }
            continue;
        }
        if (open && (fds[2].revents & POLLIN)) {
            read_terminal();
        }
        if (open && (fds[2].revents & POLLOUT)) {
            write_terminal();
        }
    }
}

void Pty::run_polled() {
    bool open = false;
    while (!stop_) {
        uint64_t drained;
        if (!open) {
            // The master reports POLLHUP at once while the slave is closed: look every 10 ms.
            pollfd w{wake_fd_, POLLIN, 0};
            poll(&w, 1, 10);
            // The eventfd is non-blocking, so this returns at once even when nobody called wake().
            [[maybe_unused]] ssize_t n = read(wake_fd_, &drained, sizeof drained);
            pollfd m{master_, POLLIN, 0};
            poll(&m, 1, 0);
            if (!(m.revents & POLLHUP) && !stop_) {
                open = true;
                set_open(true);
            }
            continue;
        }
        bool want_out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            want_out = !pending_.empty();
        }
        const short events = poll_events(in_flight_.load() < options_.max_in_flight, want_out);
        pollfd fds[2] = {{master_, events, 0}, {wake_fd_, POLLIN, 0}};
        poll(fds, 2, 100);
        if (fds[1].revents & POLLIN) {
            [[maybe_unused]] ssize_t n = read(wake_fd_, &drained, sizeof drained);
        }
        // Checked before the data events; the loop then goes back to looking for a new opener.
        if (fds[0].revents & POLLHUP) {
            open = false;
            set_open(false);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            read_terminal();
        }
        if (fds[0].revents & POLLOUT) {
            write_terminal();
        }
    }
}

}  // namespace sim::endpoints
