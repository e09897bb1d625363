// The chip's I2C controllers (I2C0, I2C1).
//
// Master mode is modelled by function: a transfer runs byte by byte on the board bus, taking
// nine bit times per byte at the configured clock, and ends with the result the platform
// returns (bytes transferred, -1 for a NACK, -2 for a deadline that passed).
//
// Slave mode is modelled at register level, as the host-link driver sees it on the chip: 16-deep
// receive and transmit FIFOs, the receive FIFO threshold, clock stretching while the receive FIFO
// is full (when the hold bit is set) and while a read finds the transmit FIFO empty (RD_REQ), the
// flush of stale transmit bytes when a read is addressed (TX_ABRT with ABRT_SLVFLUSH_TXFIFO; the
// FIFO then refuses bytes until CLR_TX_ABRT is read), and the raw interrupt flags with their
// clear-on-read registers. A master outside the chip (the
// application processor) drives the slave through I2cExternalMaster.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <sim/chip/i2c_bus.h>

namespace sim {

namespace i2c_reg {
inline constexpr uint32_t kCon = 0x00, kTar = 0x04, kSar = 0x08, kDataCmd = 0x10,
                          kSsSclHcnt = 0x14, kSsSclLcnt = 0x18, kFsSclHcnt = 0x1C,
                          kFsSclLcnt = 0x20, kIntrStat = 0x2C, kIntrMask = 0x30,
                          kRawIntrStat = 0x34, kRxTl = 0x38, kTxTl = 0x3C, kClrIntr = 0x40,
                          kClrRxUnder = 0x44, kClrRxOver = 0x48, kClrTxOver = 0x4C,
                          kClrRdReq = 0x50, kClrTxAbrt = 0x54, kClrRxDone = 0x58,
                          kClrActivity = 0x5C, kClrStopDet = 0x60, kClrStartDet = 0x64,
                          kClrGenCall = 0x68, kEnable = 0x6C, kStatus = 0x70, kTxflr = 0x74,
                          kRxflr = 0x78, kSdaHold = 0x7C, kTxAbrtSource = 0x80,
                          kEnableStatus = 0x9C, kFsSpklen = 0xA0, kClrRestartDet = 0xA8,
                          kSize = 0x100;
// IC_CON
inline constexpr uint32_t kConMasterMode = 1u << 0, kConSlaveDisable = 1u << 6,
                          kConStopDetIfAddressed = 1u << 7, kConRxFifoFullHold = 1u << 9;
// Interrupt bits (RAW_INTR_STAT, INTR_MASK, INTR_STAT)
inline constexpr uint32_t kRxUnder = 1u << 0, kRxOver = 1u << 1, kRxFull = 1u << 2,
                          kTxOver = 1u << 3, kTxEmpty = 1u << 4, kRdReq = 1u << 5,
                          kTxAbrt = 1u << 6, kRxDone = 1u << 7, kActivity = 1u << 8,
                          kStopDet = 1u << 9, kStartDet = 1u << 10, kGenCall = 1u << 11,
                          kRestartDet = 1u << 12;
// DATA_CMD
inline constexpr uint32_t kDataCmdRead = 1u << 8, kDataCmdStop = 1u << 9,
                          kDataCmdRestart = 1u << 10, kDataCmdFirstByte = 1u << 11;
// STATUS
inline constexpr uint32_t kStatusActivity = 1u << 0, kStatusTfnf = 1u << 1,
                          kStatusTfe = 1u << 2, kStatusRfne = 1u << 3, kStatusRff = 1u << 4,
                          kStatusSlvActivity = 1u << 6;
inline constexpr uint32_t kTxAbrtSlvFlushTxFifo = 1u << 13;
inline constexpr unsigned kFifoDepth = 16;
}  // namespace i2c_reg

// One master transfer on `bus` at `baud`: nine bit times per byte pass on the calling firmware
// thread (`frac_ns` carries the sub-microsecond remainder between calls). Returns the bytes
// transferred, -1 on a NACK, -2 when `deadline_us` (0: none) passed. After a NACK a stop is sent
// when `stop_on_error`.
int i2c_master_transfer(I2cBus& bus, uint32_t baud, uint32_t* frac_ns, uint8_t address,
                        uint8_t* data, size_t len, bool read, bool nostop, bool stop_on_error,
                        uint64_t deadline_us);

class I2cController {
public:
    // `bus` is the board bus the controller's pins are wired to.
    I2cController(unsigned index, I2cBus& bus);
    I2cController(const I2cController&) = delete;
    I2cController& operator=(const I2cController&) = delete;

    void reset();
    unsigned index() const { return index_; }
    unsigned irq_line() const { return 36 + index_; }
    I2cBus& bus() { return bus_; }

    // ---- registers (offsets from the block base) ----
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);

    // ---- master mode, by function ----
    void set_baud(uint32_t hz) { baud_ = hz ? hz : 100000; }
    uint32_t baud() const { return baud_; }
    // Writes (read = false) or reads `len` bytes at `address`. `deadline_us` 0 waits without
    // limit. Returns the bytes transferred, -1 on a NACK, -2 when the deadline passed.
    // Time passes on the calling firmware thread as the bytes go over the wire.
    int master_transfer(uint8_t address, uint8_t* data, size_t len, bool read, bool nostop,
                        uint64_t deadline_us);

    // ---- slave mode, the wire side (used by I2cExternalMaster) ----
    bool slave_enabled() const;
    void wire_start(bool repeated);
    bool wire_address(uint8_t address, bool read);  // true: ACK
    // The address phase passed without this slave taking part (another address, or a fault
    // that keeps the device from answering its own).
    void wire_not_addressed() { addressed_ = false; }
    // A byte from the master. False while the byte cannot be taken yet (receive FIFO full with
    // the hold bit set): the clock is stretched; try again after `on_resume` fires.
    bool wire_receive(uint8_t byte);
    // The master clocks a byte out of us. False while the transmit FIFO is empty (RD_REQ is
    // raised and the clock stretched); try again after `on_resume` fires.
    bool wire_transmit(uint8_t* byte);
    void wire_master_ack(bool ack);  // after a transmitted byte
    void wire_stop();
    // Called (once) when a stretched clock may be released: a FIFO entry was read or written.
    void set_resume_callback(std::function<void()> fn) { on_resume_ = std::move(fn); }

    // Introspection for tests.
    size_t rx_level() const { return rx_.size(); }
    size_t tx_level() const { return tx_.size(); }
    uint32_t raw_interrupts() const { return raw_; }

private:
    void update_irq();
    uint32_t status() const;
    void resume();

    unsigned index_;
    I2cBus& bus_;
    uint32_t baud_ = 100000;
    uint32_t frac_ns_ = 0;
    // Registers.
    uint32_t con_ = 0;
    uint32_t tar_ = 0;
    uint32_t sar_ = 0;
    uint32_t mask_ = 0;
    uint32_t raw_ = 0;
    uint32_t rx_tl_ = 0;
    uint32_t tx_tl_ = 0;
    uint32_t enable_ = 0;
    uint32_t abort_source_ = 0;
    bool tx_locked_ = false;  // flushed by a transmit abort, until CLR_TX_ABRT
    std::array<uint32_t, 64> plain_{};  // registers kept as plain storage
    std::deque<uint16_t> rx_;  // data byte, with FIRST_DATA_BYTE kept per entry
    std::deque<uint8_t> tx_;
    bool first_byte_ = false;   // next received byte is the first after the address phase
    bool addressed_ = false;    // this slave takes part in the running transaction
    bool slave_read_ = false;
    bool activity_ = false;
    std::function<void()> on_resume_;
};

// A master outside the chip on the slave's bus: runs transactions on simulated time (nine bit
// times per byte at `clock_hz`), stretching whenever the slave holds the clock, and reports the
// outcome. Everything runs in device context; submit from the core holder or via simcore::post.
class I2cExternalMaster {
public:
    struct Segment {
        bool read = false;
        std::vector<uint8_t> data;  // bytes to write
        size_t read_length = 0;     // bytes to read
    };
    enum class Status : uint8_t { Ok, AddressNack, DataNack, Timeout, Busy };
    struct Outcome {
        Status status = Status::Ok;
        size_t nack_index = 0;      // DataNack: index of the refused byte in its segment
        std::vector<uint8_t> read;  // all bytes read
        uint64_t end_us = 0;
    };
    using Done = std::function<void(const Outcome&)>;

    I2cExternalMaster(I2cController& slave, uint32_t clock_hz = 1000000);
    ~I2cExternalMaster();

    // Segments are joined by repeated starts; a stop follows the last.
    void submit(uint8_t address, std::vector<Segment> segments, Done done);
    bool busy() const { return running_; }
    // How long a stretched clock is tolerated before the master gives up (0: for ever).
    void set_stretch_timeout_us(uint64_t us) { stretch_timeout_us_ = us; }

private:
    void step();
    void schedule_bits(unsigned bits);
    void finish(Status status);

    I2cController& slave_;
    uint32_t clock_hz_;
    uint64_t stretch_timeout_us_ = 100000;
    bool running_ = false;
    uint8_t address_ = 0;
    std::vector<Segment> segments_;
    Done done_;
    Outcome outcome_;
    enum class Phase : uint8_t { Start, Address, Data, Stop } phase_ = Phase::Start;
    size_t seg_ = 0;
    size_t pos_ = 0;
    uint64_t stretch_since_ = 0;
    uint64_t pending_event_ = 0;
    uint64_t timeout_event_ = 0;
    uint32_t frac_ns_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace sim
