// A serial port of the simulated device as a pseudo-terminal, for a chip UART's line and for the
// host's side of the USB serial port alike: a watcher thread on the master side hands the bytes
// a terminal writes to a sink (which posts them to the core) and writes the device's bytes to
// the master. A stable symbolic link can point at the terminal's device so that picocom,
// screen, minicom or pyserial find it under the same name on every run.
//
// Two kinds of line:
// - held open (a UART): the bridge keeps the terminal device open itself, so the line is always
//   there and a terminal program may open, close and reopen it at any time; output sent while
//   no terminal reads waits in the kernel's buffer and in the bridge's own (`max_pending`),
//   after which newer bytes are dropped and counted. The master side can be handed over to a
//   new bridge (release, adopt_master_fd), across the simulator re-executing itself.
// - watched (the USB port, whose terminal opening the port is the host raising DTR): opens and
//   closes of the terminal device are reported to the sink, counted from inotify events on the
//   slave device, which the kernel queues in order, so a terminal that closes and at once
//   reopens the port is seen doing both (the master's POLLHUP, which only tells whether anyone
//   has the slave open now, is the fallback where inotify is missing). Output goes only to an
//   open port; the caller keeps within room().
//
// Neither a closed terminal nor a stalled one ever blocks the simulated chip: the watcher thread
// only posts, and the core side's calls never wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::endpoints {

class Pty {
public:
    struct Options {
        bool hold_open = true;      // false: watched, opens and closes reported
        int adopt_master_fd = -1;   // held open: a master side handed over by release()
        size_t max_in_flight = 4096;  // terminal bytes handed to the sink and not yet consumed
        size_t max_pending = 65536;   // device bytes not yet taken by the kernel
    };
    struct Sink {
        // Called on the watcher thread; they must only post to the core.
        std::function<void(std::vector<uint8_t> data)> on_data;
        std::function<void(bool open, uint32_t baud)> on_open;  // watched only
        std::function<void()> on_room;  // output was written to the terminal (optional)
    };

    Pty(Options options, Sink sink);
    ~Pty();  // stops the watcher; removes the link when it is still ours
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // False when no pseudo-terminal could be made.
    bool ok() const { return master_ >= 0; }
    // The terminal device ("/dev/pts/N"), or "" when !ok().
    const std::string& path() const { return slave_path_; }

    // Keeps a symbolic link at `link_path` to the terminal device, replacing an older link there
    // (never a file that is not a link). Returns false when it could not be made.
    bool set_link(const std::string& link_path);
    const std::string& link_path() const { return link_path_; }

    // Held open: stops the watcher and hands the master side over: the returned descriptor
    // stays open (also across exec) for a new bridge to adopt; the link stays in place. -1 when
    // !ok(). After this the bridge does nothing and its destruction leaves the terminal alone.
    int release();

    // Core side (any thread, never waits).
    size_t room() const;
    // Queues device bytes for the terminal. Held open, what exceeds max_pending is dropped and
    // counted; watched, the caller keeps within room().
    void write(const uint8_t* data, size_t length);
    // The sink's core side took `length` terminal bytes: the watcher may read that many more.
    void consumed(size_t length);
    void discard_output();

    // Counters: opens and closes seen (watched), terminal bytes handed to the sink, device bytes
    // dropped because nobody read them (held open); and waiting for them on the host's clock.
    uint64_t line_notices() const;
    uint64_t terminal_bytes() const;
    uint64_t output_dropped() const;
    bool wait_line_notices(uint64_t count, int timeout_ms) const;
    bool wait_terminal_bytes(uint64_t count, int timeout_ms) const;

private:
    void stop();
    void run_held();
    void run_watched();
    void run_polled();
    void set_open(bool open);
    void read_terminal();
    void write_terminal();
    void wake();
    void posted(size_t bytes);

    Options options_;
    Sink sink_;
    int master_ = -1;
    int slave_ = -1;      // held open: the line exists whether or not a terminal is attached
    int wake_fd_ = -1;
    int notify_fd_ = -1;  // watched: inotify on the slave side, every open and close in order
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
    uint64_t dropped_ = 0;          // guarded by mutex_
};

}  // namespace sim::endpoints
