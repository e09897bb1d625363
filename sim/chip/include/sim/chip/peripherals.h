// The chip's smaller blocks: timers and alarms, PWM slices, the ADC, DMA channels, clocks and
// the ring oscillator, the inter-core FIFO with core 1 held in its boot ROM.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace sim {

class GpioBank;

// ---- timers: two blocks of four alarms; the microsecond counter is simulated time ----
class Timers {
public:
    static constexpr unsigned kAlarms = 8;  // TIMER0 alarms 0-3, TIMER1 alarms 0-3
    ~Timers();
    void reset();
    // Arms alarm `n` for absolute time `target_us`; false when that time has passed already
    // (the alarm then stays disarmed).
    bool arm(unsigned n, uint64_t target_us);
    void disarm(unsigned n);
    bool armed(unsigned n) const { return armed_[n]; }
    // Fired, not yet acknowledged.
    bool fired(unsigned n) const { return fired_[n]; }
    void acknowledge(unsigned n);
    static unsigned irq_line(unsigned n) { return n; }  // TIMER0_IRQ_0.. then TIMER1_IRQ_0..

private:
    std::array<bool, kAlarms> armed_{};
    std::array<bool, kAlarms> fired_{};
    std::array<uint64_t, kAlarms> event_{};
};

// ---- PWM: twelve slices of two channels ----
struct PwmSlice {
    bool enabled = false;
    bool phase_correct = false;
    bool invert_a = false, invert_b = false;
    uint8_t div_int = 1;
    uint8_t div_frac = 0;  // 4 bits
    uint16_t top = 0xFFFF;
    uint16_t level_a = 0, level_b = 0;
};

class Pwm {
public:
    static constexpr unsigned kSlices = 12;
    explicit Pwm(GpioBank& gpio) : gpio_(gpio) {}
    void reset();
    PwmSlice& slice(unsigned n);
    const PwmSlice& slice(unsigned n) const;
    // Slice and channel of a pin (pins 0-31: slices 0-7, pins 32-47: slices 8-11).
    static unsigned slice_of_pin(unsigned pin);
    static unsigned channel_of_pin(unsigned pin) { return pin & 1; }
    // Output frequency and duty (0..1) of a pin's channel; 0 while the slice is off.
    double frequency_hz(unsigned slice) const;
    double duty(unsigned pin) const;
    // After the firmware changed a slice: the pads follow (a pad shows high while its channel
    // output is high at the start of a period, i.e. for any duty above 0).
    void update_pins(unsigned slice);
    uint32_t clk_sys_hz = 150000000;
    // Models that follow a slice's output (the display backlight) hear of every change.
    void add_update_listener(std::function<void(unsigned slice)> fn) {
        update_listeners_.push_back(std::move(fn));
    }

private:
    GpioBank& gpio_;
    std::array<PwmSlice, kSlices> slices_{};
    std::vector<std::function<void(unsigned)>> update_listeners_;
};

// ---- ADC: channels 0-7 on GPIO 40-47, channel 8 the temperature sensor ----
class Adc {
public:
    static constexpr unsigned kChannels = 9;
    static constexpr double kVref = 3.3;
    Adc();
    void reset();
    void set_voltage(unsigned channel, double volts);
    double voltage(unsigned channel) const;
    // One conversion of the selected channel: 12-bit result.
    uint16_t convert(unsigned channel) const;
    bool enabled = false;
    unsigned selected = 0;

private:
    std::array<double, kChannels> volts_{};
};

// ---- DMA: sixteen channels, a transfer engine with completion interrupts ----
// Peripheral FIFOs join as endpoints, known by the address the firmware gives the channel and
// paced by their data request: an endpoint accepts or supplies one element at a time and tells
// the engine when it can take more (dreq_ready).
struct DmaEndpoint {
    std::function<bool(uint32_t value)> write;  // false: full, try after dreq_ready
    std::function<bool(uint32_t* value)> read;  // false: empty
};

struct DmaChannelConfig {
    uintptr_t read_addr = 0;
    uintptr_t write_addr = 0;
    uint32_t count = 0;
    uint8_t size = 2;  // 0: byte, 1: half word, 2: word
    bool incr_read = true, incr_write = false;
    uint8_t dreq = 0x3F;  // 0x3F: unpaced
    uint8_t chain_to = 0xFF;
    bool bswap = false;
    bool quiet = false;
    bool enable = true;
};

class Dma {
public:
    static constexpr unsigned kChannels = 16;
    ~Dma();
    void reset();
    bool claim(unsigned ch);  // false: already claimed
    int claim_unused();
    void unclaim(unsigned ch);
    bool claimed(unsigned ch) const { return claimed_[ch]; }
    void configure(unsigned ch, const DmaChannelConfig& config, bool trigger);
    void start(unsigned ch);
    void abort(unsigned ch);
    bool busy(unsigned ch) const { return busy_[ch]; }
    uint32_t remaining(unsigned ch) const { return remaining_[ch]; }
    DmaChannelConfig& config(unsigned ch) { return config_[ch]; }

    // Interrupt lines DMA_IRQ_0..3 (10-13): per-line channel enables and the raw status.
    void set_irq_enabled(unsigned line_index, unsigned ch, bool enabled);
    bool irq_enabled(unsigned line_index, unsigned ch) const;
    uint32_t raw_status() const { return intr_; }
    void acknowledge(unsigned line_index, uint32_t mask);
    uint32_t status(unsigned line_index) const { return intr_ & inte_[line_index]; }

    void add_endpoint(uintptr_t address, DmaEndpoint endpoint);
    void remove_endpoint(uintptr_t address);
    void dreq_ready(uint8_t dreq);

    // Bytes moved per microsecond by an unpaced transfer (the bus at 150 MHz, one word a cycle).
    uint32_t bytes_per_us = 600;

private:
    void run(unsigned ch);
    void complete(unsigned ch);
    void update_irq();

    std::array<bool, kChannels> claimed_{};
    std::array<bool, kChannels> busy_{};
    std::array<DmaChannelConfig, kChannels> config_{};
    std::array<uint32_t, kChannels> remaining_{};
    std::array<uintptr_t, kChannels> cur_read_{}, cur_write_{};
    std::array<uint64_t, kChannels> event_{};
    std::array<bool, kChannels> waiting_{};
    std::array<uint32_t, kChannels> pending_value_{};
    std::array<bool, kChannels> has_pending_{};
    std::array<uint32_t, 4> inte_{};
    uint32_t intr_ = 0;
    std::map<uintptr_t, DmaEndpoint> endpoints_;
};

// ---- clocks ----
class Clocks {
public:
    void reset();
    uint32_t sys_hz = 150000000;
    uint32_t peri_hz = 150000000;
    uint32_t usb_hz = 48000000;
    uint32_t adc_hz = 48000000;
    uint32_t ref_hz = 12000000;
    uint32_t hstx_hz = 150000000;
    bool rosc_enabled = true;
    bool rosc_badwrite = false;
    uint32_t sleep_en0 = 0xFFFFFFFF, sleep_en1 = 0xFFFFFFFF;
    bool systick_enabled = false;
    uint32_t systick_csr = 0;
    uint32_t demcr = 0;
    uint32_t dwt_ctrl = 0;
    uint64_t dwt_base_us = 0;  // the cycle counter counts from here
    // Clock output on GPIO 13: the source number, integer divider and 16-bit fraction (0
    // source with integer 0: off).
    int gpout_source = -1;
    uint32_t gpout_int = 0, gpout_frac = 0;
    // Writes of the ring oscillator's control register: the enable field 0xFAB enables, 0xD1E
    // disables, anything else is refused and sets the bad-write flag.
    void rosc_write_ctrl(uint32_t value);
    uint32_t rosc_status() const;
};

// ---- the inter-core FIFOs; core 1 sits in its boot ROM and never runs firmware ----
class SioFifo {
public:
    static constexpr unsigned kDepth = 4;
    ~SioFifo();
    void reset();
    // Resets core 1: after a few microseconds its boot ROM posts the word 0.
    void reset_core1();
    bool rx_valid() const { return !rx_.empty(); }  // core 0 may read
    bool tx_ready() const { return tx_count_ < kDepth; }
    bool pop(uint32_t* word);
    bool push(uint32_t word);  // core 1's boot ROM answers each word by echoing it
    void drain() { rx_.clear(); }
    bool rx_overflow = false;
    unsigned core1_resets = 0;

private:
    void update_irq();
    std::deque<uint32_t> rx_;
    unsigned tx_count_ = 0;
    uint64_t event_ = 0;
};

}  // namespace sim
