// The chip's three PIO blocks: four state machines each, 32 instruction slots, claiming, FIFOs
// (four entries each way, eight when joined), the block's IRQ flags.
//
// Instructions are not interpreted. A loaded program runs through the behaviour registered for
// it (PioProgramModel, keyed by the program's instruction array): the platform registers the
// programs it ships (the UART transmitter, the I2C master); later programs register their own.
// A state machine running a program without a model keeps its FIFOs and does nothing else.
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
class PioBlock;

struct PioSmConfig {
    uint16_t clkdiv_int = 1;
    uint8_t clkdiv_frac = 0;
    uint8_t out_base = 0, out_count = 0, set_base = 0, set_count = 0, sideset_base = 0,
            sideset_bits = 0, in_base = 0, jmp_pin = 0;
    uint8_t wrap_target = 0, wrap = 31;
    bool out_shift_right = true, autopull = false, in_shift_right = true, autopush = false;
    uint8_t pull_threshold = 32, push_threshold = 32;
    uint8_t fifo_join = 0;  // 0 none, 1 TX, 2 RX
};

struct PioSm {
    unsigned index = 0;
    bool claimed = false;
    bool enabled = false;
    PioSmConfig config;
    uint8_t pc = 0;
    int program_offset = -1;
    const uint16_t* program = nullptr;  // identity of the loaded program it runs
    std::deque<uint32_t> tx, rx;
    uint32_t pindirs = 0;  // pin directions set by the firmware (relative to GPIO 0)
    std::shared_ptr<void> model_state;

    unsigned tx_depth() const { return config.fifo_join == 1 ? 8 : config.fifo_join == 2 ? 0 : 4; }
    unsigned rx_depth() const { return config.fifo_join == 2 ? 8 : config.fifo_join == 1 ? 0 : 4; }
    // State-machine clock in Hz for a system clock of `clk_sys`.
    double clock_hz(uint32_t clk_sys) const {
        const double div = config.clkdiv_int + config.clkdiv_frac / 256.0;
        return clk_sys / (div > 0 ? div : 65536.0);
    }
};

// The behaviour of one PIO program.
class PioProgramModel {
public:
    virtual ~PioProgramModel() = default;
    virtual void enabled(PioBlock& block, PioSm& sm, bool on) {
        (void)block; (void)sm; (void)on;
    }
    // A word was put into the transmit FIFO.
    virtual void tx_pushed(PioBlock& block, PioSm& sm) { (void)block; (void)sm; }
    // A word was taken from the receive FIFO.
    virtual void rx_popped(PioBlock& block, PioSm& sm) { (void)block; (void)sm; }
    // The firmware made the machine jump (pio_sm_exec): `sm.pc` holds the new address.
    virtual void jumped(PioBlock& block, PioSm& sm) { (void)block; (void)sm; }
    // The machine was restarted: shift counters and stalls cleared (the FIFOs are not).
    virtual void restarted(PioBlock& block, PioSm& sm) { (void)block; (void)sm; }
};

class PioBlock {
public:
    PioBlock(unsigned index, GpioBank& gpio);
    void reset();
    unsigned index() const { return index_; }
    GpioBank& gpio() { return gpio_; }
    uint8_t pin_function() const { return static_cast<uint8_t>(6 + index_); }

    // Program memory.
    bool can_add(const uint16_t* instructions, unsigned length, int origin) const;
    int add(const uint16_t* instructions, unsigned length, int origin);  // offset or -1
    void remove(const uint16_t* instructions, unsigned length, unsigned offset);
    const uint16_t* program_at(unsigned offset) const;

    // State machines.
    PioSm& sm(unsigned index);
    int claim_unused() ;  // -1 when none is free
    void claim(unsigned sm);
    void unclaim(unsigned sm);
    void init_sm(unsigned sm, unsigned initial_pc, const PioSmConfig& config);
    void set_enabled(unsigned sm, bool enabled);
    void set_clkdiv(unsigned sm, uint16_t integer, uint8_t fraction);
    bool put(unsigned sm, uint32_t word);  // false when full
    bool get(unsigned sm, uint32_t* word);  // false when empty
    void clear_fifos(unsigned sm);
    void restart(unsigned sm);
    void exec_jump(unsigned sm, unsigned target);
    void set_pindirs(unsigned sm, uint32_t mask, uint32_t dirs);

    // Pins (bit per GPIO of the block's window) whose input synchronisers are bypassed. The
    // model samples nets when they settle either way; the mask is kept for what reads it back.
    uint32_t input_sync_bypass() const { return sync_bypass_; }
    void set_input_sync_bypass(uint32_t mask, bool bypass);

    // The block's interrupt flags (eight), raised by models and cleared by the firmware.
    uint8_t irq_flags() const { return irq_; }
    void set_irq_flags(uint8_t flags);
    void clear_irq_flags(uint8_t flags);

    // Programs with behaviour, shared by all blocks.
    static void register_model(const uint16_t* instructions, std::shared_ptr<PioProgramModel> m);
    // Programs known by their instructions: a program the firmware assembles itself finds its
    // behaviour by the code it loads.
    static void register_model_code(std::vector<uint16_t> code, std::shared_ptr<PioProgramModel> m);
    // Programs known by their shape (pin numbers assembled into the code): the first model
    // whose test accepts the loaded code runs it.
    using CodeTest = std::function<bool(const uint16_t* code, unsigned length)>;
    static void register_model_test(CodeTest test, std::shared_ptr<PioProgramModel> m);

    uint32_t clk_sys_hz = 150000000;
    // Models call these when a FIFO gains room (TX) or data (RX); they pace DMA.
    void notify_tx_space(unsigned sm) { if (dreq_ready) dreq_ready(index_ * 8 + sm); }
    void notify_rx_data(unsigned sm) { if (dreq_ready) dreq_ready(index_ * 8 + 4 + sm); }
    std::function<void(unsigned dreq)> dreq_ready;

private:
    PioProgramModel* model_of(const PioSm& sm) const;
    PioProgramModel* find_model(const PioSm& sm) const;

    unsigned index_;
    GpioBank& gpio_;
    std::array<PioSm, 4> sms_{};
    std::array<const uint16_t*, 32> slot_program_{};  // which program occupies each slot
    std::map<const uint16_t*, unsigned> program_length_;  // of every program added
    // model_of for each state machine, looked up once (every FIFO access asks): valid while its
    // program, the programs added and the models registered stay the same.
    struct ModelCache {
        const uint16_t* program = nullptr;
        uint64_t programs = 0;
        uint64_t registered = 0;
        PioProgramModel* model = nullptr;
    };
    mutable std::array<ModelCache, 4> model_cache_{};
    uint64_t programs_changed_ = 1;
    static uint64_t& models_registered();
    uint8_t irq_ = 0;
    uint32_t sync_bypass_ = 0;
    static std::vector<std::pair<CodeTest, std::shared_ptr<PioProgramModel>>>& test_models();
    static std::map<const uint16_t*, std::shared_ptr<PioProgramModel>>& models();
    static std::vector<std::pair<std::vector<uint16_t>, std::shared_ptr<PioProgramModel>>>&
    code_models();
};

// The standard UART transmit program's behaviour: eight state-machine cycles per bit, 8N1,
// least significant bit first, on the state machine's side-set/out pin. Each byte becomes a
// waveform on the pin and is handed to the block's byte sink for that pin.
class PioUartTxModel : public PioProgramModel {
public:
    using Sink = std::function<void(unsigned pin, uint8_t byte)>;
    explicit PioUartTxModel(Sink sink) : sink_(std::move(sink)) {}
    void enabled(PioBlock& block, PioSm& sm, bool on) override;
    void tx_pushed(PioBlock& block, PioSm& sm) override;

private:
    void next(PioBlock& block, PioSm& sm);
    Sink sink_;
};

}  // namespace sim
