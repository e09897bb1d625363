#include <sim/endpoints/uart_pty.h>

#include <deque>
#include <vector>

#include <kernel/simcore.h>
#include <sim/core/input_log.h>

namespace sim::serial {

// The core side of the line: typed bytes waiting to be clocked onto the UART's receive line.
// Posted input and scheduled feeds hold it by shared pointer and check `alive`, so that they
// may still run after the bridge is gone; both run with the core held, as the destructor does.
struct UartPty::Line {
    endpoints::Pty* pty = nullptr;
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
            pty->consumed(all.size());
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
            pty->consumed(n);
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

namespace {

endpoints::Pty::Options pty_options(int adopt_master_fd) {
    endpoints::Pty::Options options;
    options.hold_open = true;
    options.adopt_master_fd = adopt_master_fd;
    options.max_in_flight = UartPty::kMaxInFlight;
    options.max_pending = UartPty::kMaxPendingOutput;
    return options;
}

std::unique_ptr<simcore::input_log::Channel> uart_channel(
    const Uart& uart, const std::shared_ptr<UartPty::Line>& line) {
    return std::make_unique<simcore::input_log::Channel>(
        "uart" + std::to_string(uart.index()), [line](const std::string& bytes) {
            line->take(std::vector<uint8_t>(bytes.begin(), bytes.end()), line);
        });
}

endpoints::Pty::Sink pty_sink(const std::shared_ptr<UartPty::Line>& line,
                              simcore::input_log::Channel* input) {
    endpoints::Pty::Sink sink;
    sink.on_data = [line, input](std::vector<uint8_t> data) {
        const size_t n = data.size();
        if (!input->post(std::string(data.begin(), data.end()))) {
            // A replay: the terminal is not heard, but the watcher may read on.
            simcore::post([line, n] {
                if (line->alive) {
                    line->pty->consumed(n);
                }
            });
        }
    };
    return sink;
}

}  // namespace

UartPty::UartPty(Uart& uart, int adopt_master_fd)
    : uart_(uart),
      line_(std::make_shared<Line>()),
      input_(uart_channel(uart, line_)),
      pty_(pty_options(adopt_master_fd), pty_sink(line_, input_.get())) {
    line_->pty = &pty_;
    line_->uart = &uart;
    if (!pty_.ok()) {
        return;
    }
    uart_.set_tx_sink([this](uint8_t byte) { pty_.write(&byte, 1); });
    std::weak_ptr<Line> weak_line = line_;
    uart_.set_rx_room_listener([weak_line] {
        if (std::shared_ptr<Line> line = weak_line.lock()) {
            line->room_freed(line);
        }
    });
}

// Detaches the line from the UART: no more output, no more feeding.
void UartPty::stop_line() {
    line_->alive = false;
    if (line_->feed_event != 0) {
        simcore::cancel(line_->feed_event);
        line_->feed_event = 0;
    }
    if (ok()) {
        uart_.set_tx_sink(nullptr);
        uart_.set_rx_room_listener(nullptr);
    }
}

int UartPty::release() {
    if (!ok()) {
        return -1;
    }
    stop_line();
    return pty_.release();
}

UartPty::~UartPty() { stop_line(); }

bool UartPty::set_link_path(const std::string& link_path) { return pty_.set_link(link_path); }

uint64_t UartPty::terminal_bytes() const { return pty_.terminal_bytes(); }

uint64_t UartPty::output_dropped() const { return pty_.output_dropped(); }

bool UartPty::wait_terminal_bytes(uint64_t count, int timeout_ms) const {
    return pty_.wait_terminal_bytes(count, timeout_ms);
}

size_t UartPty::line_backlog() const { return line_->queue.size(); }

}  // namespace sim::serial
