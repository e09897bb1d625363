// A chip UART's line wired to a pseudo-terminal, as a USB-serial adapter on the UART's pins
// would be: what the UART transmits is written to the terminal, what the terminal types goes
// onto the UART's receive line at the UART's configured baud rate. A stable symbolic link can
// point at the terminal's device so that picocom, screen, minicom or pyserial find it under
// the same name on every run.
//
// The line is always there: the bridge keeps the terminal device open itself, so a terminal
// program may open, close and reopen it at any time; output the UART sends while no terminal
// reads waits in the terminal device's buffer (the kernel's, some tens of KiB) and in the
// bridge's own buffer (`kMaxPendingOutput`), after which newer bytes are dropped and counted.
// Neither a closed terminal nor a stalled one ever blocks the simulated chip.
//
// Threads: the terminal's watcher thread (endpoints::Pty, held open) reads the terminal and
// posts the bytes to the simulated core through the UART's input channel; everything else runs with the core held. Construct the bridge after
// simcore::init (the harness while the core is paused, a test task, or device context) and
// destroy it with the core held as well; it takes over the UART's transmit sink.
#pragma once

#include <sim/core/input_log.h>

#include <cstdint>
#include <memory>
#include <string>

#include <sim/chip/uart.h>
#include <sim/endpoints/pty.h>

namespace sim::serial {

class UartPty {
public:
    static constexpr size_t kMaxInFlight = 4096;        // typed bytes not yet on the line
    static constexpr size_t kMaxPendingOutput = 65536;  // UART bytes not yet taken by the kernel
    static constexpr unsigned kLineChunk = 16;          // bytes handed to the line at a time

    // `adopt_master_fd`: the terminal's master side handed over by release() (typically across
    // the simulator re-executing itself at a chip reset), so that a terminal program stays
    // connected; -1 makes a new pseudo-terminal.
    explicit UartPty(Uart& uart, int adopt_master_fd = -1);
    ~UartPty();
    UartPty(const UartPty&) = delete;
    UartPty& operator=(const UartPty&) = delete;

    // False when no pseudo-terminal could be made; the UART then has no line attached.
    bool ok() const { return pty_.ok(); }
    // The terminal device ("/dev/pts/N"), or "" when !ok().
    const std::string& pty_path() const { return pty_.path(); }

    // Keeps a symbolic link at `link_path` to the terminal device, replacing an older link there
    // (never a file that is not a link). The link is removed when the bridge goes. Returns false
    // when it could not be made.
    bool set_link_path(const std::string& link_path);
    const std::string& link_path() const { return pty_.link_path(); }

    // Stops the bridge and hands its master side over: the returned descriptor stays open
    // (also across exec) for a new bridge to adopt; the link stays in place. -1 when !ok().
    // After this the bridge does nothing and its destruction leaves the terminal alone.
    int release();

    // Counters: bytes typed on the terminal and posted to the core; UART output dropped because
    // nobody read it.
    uint64_t terminal_bytes() const;
    uint64_t output_dropped() const;
    // Waits on the host's clock (at most `timeout_ms`) until `count` typed bytes were posted.
    bool wait_terminal_bytes(uint64_t count, int timeout_ms = 5000) const;

    // Core side: typed bytes taken from the terminal and still waiting for the line.
    size_t line_backlog() const;

    struct Line;

private:
    void stop_line();

    Uart& uart_;
    std::shared_ptr<Line> line_;
    // Typed bytes reach the line through this channel (recorded and replayed as "uart<n>"); it
    // outlives the terminal's watcher, which posts to it.
    std::unique_ptr<simcore::input_log::Channel> input_;
    endpoints::Pty pty_;
};

}  // namespace sim::serial
