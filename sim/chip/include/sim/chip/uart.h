// The chip's UARTs (UART0, UART1) at register level: 32-deep FIFOs (one entry with the FIFOs
// off), paced at the configured baud rate on simulated time, receive FIFO trigger levels, the
// receive time-out after 32 idle bit periods, the transmit interrupt that fires when the FIFO
// level passes down through its trigger level, error flags and injected line errors.
//
// The line side: transmitted bytes go to a sink (the simulator's endpoint, a test), received
// bytes are injected with optional framing, parity or break errors. In instant mode no time is
// spent on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

class GpioBank;

namespace uart_reg {
inline constexpr uint32_t kDr = 0x00, kRsr = 0x04, kFr = 0x18, kIlpr = 0x20, kIbrd = 0x24,
                          kFbrd = 0x28, kLcrH = 0x2C, kCr = 0x30, kIfls = 0x34, kImsc = 0x38,
                          kRis = 0x3C, kMis = 0x40, kIcr = 0x44, kDmacr = 0x48, kSize = 0x1000;
// Data register error bits.
inline constexpr uint32_t kDrFe = 1u << 8, kDrPe = 1u << 9, kDrBe = 1u << 10, kDrOe = 1u << 11;
// Flag register.
inline constexpr uint32_t kFrBusy = 1u << 3, kFrRxfe = 1u << 4, kFrTxff = 1u << 5,
                          kFrRxff = 1u << 6, kFrTxfe = 1u << 7;
// Line control.
inline constexpr uint32_t kLcrPen = 1u << 1, kLcrStp2 = 1u << 3, kLcrFen = 1u << 4;
// Control.
inline constexpr uint32_t kCrUarten = 1u << 0, kCrTxe = 1u << 8, kCrRxe = 1u << 9;
// Interrupt bits (IMSC, RIS, MIS, ICR).
inline constexpr uint32_t kIntRx = 1u << 4, kIntTx = 1u << 5, kIntRt = 1u << 6,
                          kIntFe = 1u << 7, kIntPe = 1u << 8, kIntBe = 1u << 9,
                          kIntOe = 1u << 10;
inline constexpr unsigned kFifoDepth = 32;
}  // namespace uart_reg

class Uart {
public:
    explicit Uart(unsigned index, uint32_t clk_peri_hz = 150000000);
    ~Uart();
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    void reset();
    unsigned index() const { return index_; }
    unsigned irq_line() const { return 33 + index_; }

    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);

    // The baud rate the divisors give (0 while they are unset).
    uint32_t baud() const;
    unsigned frame_bits() const;
    void set_instant(bool instant) { instant_ = instant; }

    // ---- the line ----
    void set_tx_sink(std::function<void(uint8_t)> sink) { sink_ = std::move(sink); }
    // The pin-level path (a logic analyser watches the lines): each transmitted frame is
    // driven bit by bit on the TX pad (the pin's UART function), with nanosecond times, when it
    // starts; each received frame is driven on the RX net by the far end's transmitter and the
    // receiver takes the byte from the net's level in the middle of each bit (a stop bit found
    // low is a framing error). `gpio` null: back to byte level.
    void set_wire(GpioBank* gpio, unsigned tx_pin, unsigned rx_pin);
    // Queues a byte on the receive line; `errors` is a mask of kDrFe, kDrPe, kDrBe.
    void inject_rx(uint8_t byte, uint32_t errors = 0);
    void inject_rx(const std::vector<uint8_t>& bytes);
    size_t rx_line_pending() const { return line_.size(); }
    // Entries the receive FIFO can still take (its depth less what it holds). A source that
    // must lose nothing (a terminal's bytes) puts no more than this on the line, and hears
    // `on_rx_room` when the firmware has taken an entry out.
    size_t rx_room() const { return rx_.size() >= depth() ? 0 : depth() - rx_.size(); }
    void set_rx_room_listener(std::function<void()> on_rx_room) {
        rx_room_listener_ = std::move(on_rx_room);
    }

    size_t rx_level() const { return rx_.size(); }
    size_t tx_level() const { return tx_.size(); }
    uint32_t raw_interrupts() const { return ris_; }

private:
    unsigned depth() const;
    unsigned trigger(unsigned sel) const;
    uint64_t frame_ns() const;
    void schedule_in_ns(uint64_t ns, uint64_t* event, uint32_t* frac, std::function<void()> fn);
    void kick_tx();
    void tx_done();
    void kick_rx();
    void rx_arrive();
    void restart_timeout();
    void update_irq();
    // Draws a frame of `byte` from `t_ns`: through the TX pad, or the far end's RX driver.
    // Returns the byte and error bits sampled from the net.
    uint32_t draw_frame(bool tx, uint64_t t_ns, uint8_t byte, uint32_t errors);

    unsigned index_;
    uint32_t clk_;
    bool instant_ = false;
    uint32_t ibrd_ = 0, fbrd_ = 0, lcr_h_ = 0, cr_ = 0x300, ifls_ = 0x12, imsc_ = 0, ris_ = 0,
             dmacr_ = 0, rsr_ = 0, ilpr_ = 0;
    std::deque<uint16_t> rx_;  // data | error bits
    std::deque<uint8_t> tx_;
    bool shifting_ = false;
    uint8_t shift_byte_ = 0;
    std::deque<std::pair<uint8_t, uint32_t>> line_;
    bool receiving_ = false;
    uint64_t tx_event_ = 0, rx_event_ = 0, rt_event_ = 0;
    uint32_t tx_frac_ = 0, rx_frac_ = 0, rt_frac_ = 0;
    std::function<void(uint8_t)> sink_;
    GpioBank* wire_gpio_ = nullptr;
    unsigned tx_pin_ = 0, rx_pin_ = 0;
    unsigned rx_far_end_ = 0;      // the far end's driver on the RX net
    bool rx_far_end_added_ = false;
    uint32_t wire_rx_ = 0;         // the frame on the RX wire, as sampled
    std::function<void()> rx_room_listener_;
};

}  // namespace sim
