// The host's serial port as a pseudo-terminal: a watcher thread on the master side that reports
// the slave side being opened and closed and the bytes a terminal writes, and writes the
// device's bytes to the master. Opens and closes are counted from inotify events on the slave
// device, which the kernel queues in order, so a terminal that closes and at once reopens the
// port is seen doing both (the master's POLLHUP, which only tells whether anyone has the slave
// open now, is the fallback where inotify is missing).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::usb {

class PtyBridge {
public:
    struct Sink {
        // Called on the watcher thread; they must only post to the core.
        std::function<void(bool open, uint32_t baud)> on_open;
        std::function<void(std::vector<uint8_t> data)> on_data;
        std::function<void()> on_room;
    };

    static constexpr size_t kMaxInFlight = 4096;  // terminal bytes posted, not yet taken
    static constexpr size_t kMaxPending = 8192;   // device bytes not yet written to the master

    explicit PtyBridge(Sink sink);
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& slave_path() const { return slave_path_; }
    bool set_link(const std::string& link_path);

    // Core side.
    size_t room() const;
    void write(const uint8_t* data, size_t length);
    void consumed(size_t length);
    void discard_output();

    // Opens and closes seen, and terminal bytes posted, so far; and waiting for them.
    uint64_t line_notices() const;
    uint64_t terminal_bytes() const;
    bool wait_line_notices(uint64_t count, int timeout_ms) const;
    bool wait_terminal_bytes(uint64_t count, int timeout_ms) const;

private:
    void run();
    void run_watched();
    void set_open(bool open);
    void exchange(short revents);
    void wake();
    void posted(size_t bytes);

    Sink sink_;
    int master_ = -1;
    int wake_fd_ = -1;
    int notify_fd_ = -1;  // inotify on the slave side: every open and close, in order
    std::string slave_path_;
    std::string link_path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> in_flight_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable notice_cv_;
    std::vector<uint8_t> pending_;  // guarded by mutex_
    uint64_t line_notices_ = 0;     // guarded by mutex_
    uint64_t terminal_bytes_ = 0;   // guarded by mutex_
};

}  // namespace sim::usb
