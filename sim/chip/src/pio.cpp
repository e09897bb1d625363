/*
 * Models a PIO block by behaviour instead of by running instructions: each loaded program is
 * matched to a registered model object, which acts for the state machine. PioBlock keeps the
 * instruction slots, FIFOs and claims, and calls the model when a machine is enabled, restarted or
 * jumped, or when its FIFOs are used. A program without a model still loads, but its machine does
 * nothing. The UART transmitter at the end is one such model; it turns FIFO words into timed pin
 * edges and hands finished bytes to a sink.
 */
#include <sim/chip/pio.h>

#include <sim/core/simcore.h>
#include <sim/chip/gpio_bank.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {

// Goes up with each registration so that cached lookups expire, including cached misses. It starts
// at 1, so a count of 0 never looks current.
uint64_t& PioBlock::models_registered() {
    static uint64_t n = 1;
    return n;
}

// The registries are function-local statics, created on first use, so other files can register
// models from their own static initialisers whatever the order.
std::map<const uint16_t*, std::shared_ptr<PioProgramModel>>& PioBlock::models() {
    static std::map<const uint16_t*, std::shared_ptr<PioProgramModel>> m;
    return m;
}

// Registering the same address again replaces the model and may free the old one; raising the
// counter keeps model_of from returning the stale pointer.
void PioBlock::register_model(const uint16_t* instructions, std::shared_ptr<PioProgramModel> m) {
    models()[instructions] = std::move(m);
    models_registered()++;
}

std::vector<std::pair<std::vector<uint16_t>, std::shared_ptr<PioProgramModel>>>&
PioBlock::code_models() {
    static std::vector<std::pair<std::vector<uint16_t>, std::shared_ptr<PioProgramModel>>> m;
    return m;
}

void PioBlock::register_model_code(std::vector<uint16_t> code,
                                   std::shared_ptr<PioProgramModel> m) {
    code_models().emplace_back(std::move(code), std::move(m));
    models_registered()++;
}

std::vector<std::pair<PioBlock::CodeTest, std::shared_ptr<PioProgramModel>>>&
PioBlock::test_models() {
    static std::vector<std::pair<CodeTest, std::shared_ptr<PioProgramModel>>> m;
    return m;
}

void PioBlock::register_model_test(CodeTest test, std::shared_ptr<PioProgramModel> m) {
    test_models().emplace_back(std::move(test), std::move(m));
    models_registered()++;
}

PioBlock::PioBlock(unsigned index, GpioBank& gpio) : index_(index), gpio_(gpio) { reset(); }

void PioBlock::reset() {
    for (unsigned i = 0; i < sms_.size(); i++) {
        sms_[i] = PioSm{};
        sms_[i].index = i;
    }
    slot_program_.fill(nullptr);
    program_length_.clear();
    programs_changed_++;
    irq_ = 0;
    sync_bypass_ = 0;
}

// The cached answer holds as long as the program pointer, the load counter and the registration
// counter are all unchanged. A null result is cached too, so unknown programs aren't searched for
// on every FIFO access.
PioProgramModel* PioBlock::model_of(const PioSm& sm) const {
    if (!sm.program) {
        return nullptr;
    }
    ModelCache& cache = model_cache_[sm.index % model_cache_.size()];
    if (cache.program == sm.program && cache.programs == programs_changed_ &&
        cache.registered == models_registered()) {
        return cache.model;
    }
    PioProgramModel* const model = find_model(sm);
    cache = {sm.program, programs_changed_, models_registered(), model};
    return model;
}

// Tries the cheapest and most exact match first: the address of the instruction array, then
// identical code, then the test functions. The first hit wins, so within a list the earlier
// registration takes precedence.
PioProgramModel* PioBlock::find_model(const PioSm& sm) const {
    auto it = models().find(sm.program);
    if (it != models().end()) {
        return it->second.get();
    }
    const auto length_it = program_length_.find(sm.program);
    const unsigned length = length_it == program_length_.end() ? 0 : length_it->second;
    for (const auto& [code, model] : code_models()) {
        if (code.size() == length &&
            std::equal(code.begin(), code.end(), sm.program)) {
            return model.get();
        }
    }
    for (const auto& [test, model] : test_models()) {
        if (length > 0 && test(sm.program, length)) {
            return model.get();
        }
    }
    return nullptr;
}

bool PioBlock::can_add(const uint16_t* instructions, unsigned length, int origin) const {
    (void)instructions;
    if (length == 0 || length > 32) {
        return false;
    }
    // Answers whether add would find room. The search runs upwards here and downwards there, but
    // both try the same starts, so they agree. A negative origin accepts any start.
    for (unsigned start = 0; start + length <= 32; start++) {
        if (origin >= 0 && start != static_cast<unsigned>(origin)) {
            continue;
        }
        bool free = true;
        for (unsigned i = 0; i < length && free; i++) {
            free = slot_program_[start + i] == nullptr;
        }
        if (free) {
            return true;
        }
    }
    return false;
}

// In an empty memory a program of length 7 goes to offset 25 and fills slots 25 to 31; a following
// one of length 4 goes to 21. Returns the offset, or -1 if nothing fits. The slots store the
// caller's pointer, not a copy, so the array must outlive its use here.
int PioBlock::add(const uint16_t* instructions, unsigned length, int origin) {
    if (length == 0 || length > 32) {
        return -1;
    }
    // Programs are placed from the top of the memory down, as the chip's tools do.
    for (int start = 32 - static_cast<int>(length); start >= 0; start--) {
        if (origin >= 0 && start != origin) {
            continue;
        }
        bool free = true;
        for (unsigned i = 0; i < length && free; i++) {
            free = slot_program_[start + i] == nullptr;
        }
        if (free) {
            for (unsigned i = 0; i < length; i++) {
                slot_program_[start + i] = instructions;
            }
            program_length_[instructions] = length;
            programs_changed_++;
            return start;
        }
    }
    return -1;
}

void PioBlock::remove(const uint16_t* instructions, unsigned length, unsigned offset) {
    for (unsigned i = 0; i < length && offset + i < 32; i++) {
        // Slots that now belong to another program are left alone.
        if (slot_program_[offset + i] == instructions) {
            slot_program_[offset + i] = nullptr;
        }
    }
}

const uint16_t* PioBlock::program_at(unsigned offset) const {
    return offset < 32 ? slot_program_[offset] : nullptr;
}

PioSm& PioBlock::sm(unsigned index) {
    if (index >= sms_.size()) {
        throw std::out_of_range("PIO state machine out of range");
    }
    return sms_[index];
}

int PioBlock::claim_unused() {
    for (auto& s : sms_) {
        if (!s.claimed) {
            s.claimed = true;
            return static_cast<int>(s.index);
        }
    }
    return -1;
}

void PioBlock::claim(unsigned index) { sm(index).claimed = true; }

// Disabling comes first, so the model can stop its work before the machine is given up.
void PioBlock::unclaim(unsigned index) {
    set_enabled(index, false);
    sm(index).claimed = false;
}

void PioBlock::init_sm(unsigned index, unsigned initial_pc, const PioSmConfig& config) {
    PioSm& s = sm(index);
    // Must come before the program changes: the model is found through s.program, and the one that
    // has been running has to get the stop call.
    set_enabled(index, false);
    s.config = config;
    s.tx.clear();
    s.rx.clear();
    s.pc = static_cast<uint8_t>(initial_pc & 31);
    s.program = program_at(s.pc);
    // Where that program was loaded (the machine may start anywhere inside it).
    s.program_offset = s.pc;
    const auto length_it = program_length_.find(s.program);
    const int length = length_it == program_length_.end() ? 1 : static_cast<int>(length_it->second);
    // Walks down while the slots belong to the same program. With 7 instructions at offset 25 and
    // a start at 27, it passes 26 and stops at 25. The length check keeps the offset at most
    // length - 1 below the pc.
    while (s.program && s.program_offset > 0 && s.pc - s.program_offset + 1 < length &&
           program_at(s.program_offset - 1) == s.program) {
        s.program_offset--;
    }
    s.model_state.reset();
}

// Models hear of real changes only; setting the same state again does nothing. The flag is stored
// before the call because models test sm.enabled while they handle it.
void PioBlock::set_enabled(unsigned index, bool enabled) {
    PioSm& s = sm(index);
    if (s.enabled == enabled) {
        return;
    }
    s.enabled = enabled;
    if (PioProgramModel* m = model_of(s)) {
        m->enabled(*this, s, enabled);
    }
}

void PioBlock::set_clkdiv(unsigned index, uint16_t integer, uint8_t fraction) {
    sm(index).config.clkdiv_int = integer;
    sm(index).config.clkdiv_frac = fraction;
}

// Returns false when the FIFO is full, and the word is not stored. Words put into a disabled
// machine just wait; the model can look for them when it is enabled.
bool PioBlock::put(unsigned index, uint32_t word) {
    PioSm& s = sm(index);
    if (s.tx.size() >= s.tx_depth()) {
        return false;
    }
    s.tx.push_back(word);
    if (s.enabled) {
        if (PioProgramModel* m = model_of(s)) {
            m->tx_pushed(*this, s);
        }
    }
    return true;
}

bool PioBlock::get(unsigned index, uint32_t* word) {
    PioSm& s = sm(index);
    if (s.rx.empty()) {
        return false;
    }
    *word = s.rx.front();
    s.rx.pop_front();
    // The call comes after the pop, so the model sees the freed space and can fill it at once.
    if (PioProgramModel* m = model_of(s)) {
        m->rx_popped(*this, s);
    }
    return true;
}

void PioBlock::clear_fifos(unsigned index) {
    sm(index).tx.clear();
    sm(index).rx.clear();
}

void PioBlock::restart(unsigned index) {
    PioSm& s = sm(index);
    if (PioProgramModel* m = model_of(s)) {
        m->restarted(*this, s);
    }
}

void PioBlock::exec_jump(unsigned index, unsigned target) {
    PioSm& s = sm(index);
    // The new pc must be stored first, since the model may go on from it within the call.
    s.pc = static_cast<uint8_t>(target & 31);
    if (PioProgramModel* m = model_of(s)) {
        m->jumped(*this, s);
    }
}

void PioBlock::set_input_sync_bypass(uint32_t mask, bool bypass) {
    sync_bypass_ = bypass ? (sync_bypass_ | mask) : (sync_bypass_ & ~mask);
}

// Changes the direction of the masked pins only. Each keeps the level this block last gave it, so
// turning a pin into an output doesn't alter the value it drives.
void PioBlock::set_pindirs(unsigned index, uint32_t mask, uint32_t dirs) {
    PioSm& s = sm(index);
    s.pindirs = (s.pindirs & ~mask) | (dirs & mask);
    for (unsigned p = 0; p < 32 && p < kGpioCount; p++) {
        if (mask & (1u << p)) {
            const auto& st = gpio_.pin(p);
            gpio_.set_function_output(p, pin_function(), st.fn_out[pin_function()],
                                      (dirs >> p) & 1);
        }
    }
}

void PioBlock::set_irq_flags(uint8_t flags) { irq_ |= flags; }
void PioBlock::clear_irq_flags(uint8_t flags) { irq_ &= static_cast<uint8_t>(~flags); }

// ---- the UART transmitter ----

namespace {
// State of one running transmitter, dropped when the machine is disabled. Only the end-of-byte
// event is kept for cancelling; the edge events stay queued and check alive, which the destructor
// turns false, before they touch the block or the pin.
struct UartTxState {
    bool busy = false;
    uint64_t event = 0;
    double frac_us = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~UartTxState() {
        *alive = false;
        if (event) {
            simcore::cancel(event);
        }
    }
};
}  // namespace

void PioUartTxModel::enabled(PioBlock& block, PioSm& sm, bool on) {
    const unsigned pin = sm.config.out_base;
    if (on) {
        if (!sm.model_state) {
            sm.model_state = std::make_shared<UartTxState>();
        }
        // The line idles high.
        block.gpio().set_function_output(pin, block.pin_function(), true, true);
        // Words put before the machine was enabled are sent from here.
        next(block, sm);
    } else {
        sm.model_state.reset();
    }
}

void PioUartTxModel::tx_pushed(PioBlock& block, PioSm& sm) { next(block, sm); }

// Starts one byte if the line is free and a word is waiting, else does nothing, so it can be
// called at any time. The event at the end of the byte calls it again, which drains the FIFO byte
// by byte.
void PioUartTxModel::next(PioBlock& block, PioSm& sm) {
    auto* st = static_cast<UartTxState*>(sm.model_state.get());
    if (!st || st->busy || sm.tx.empty() || !sm.enabled) {
        return;
    }
    const uint8_t byte = static_cast<uint8_t>(sm.tx.front());
    sm.tx.pop_front();
    block.notify_tx_space(sm.index);
    st->busy = true;
    const unsigned pin = sm.config.out_base;
    // A bit lasts eight machine cycles: at 921600 Hz that is about 8.68 microseconds, or 115200
    // bits per second.
    const double bit_us = 8.0 * 1e6 / sm.clock_hz(block.clk_sys_hz);
    // Bit times as the program runs them: its "pull side 1 [7]" is the stop bit (or, after an
    // idle line, one bit time high), then the start bit (0) and eight data bits LSB first. Each
    // change of level is an event.
    std::array<bool, 10> bits{};
    bits[0] = true;
    bits[1] = false;
    for (unsigned i = 0; i < 8; i++) {
        bits[2 + i] = (byte >> i) & 1;
    }
    std::weak_ptr<bool> alive = st->alive;
    PioBlock* b = &block;
    PioSm* s = &sm;
    const uint64_t t0 = simcore::now_us();
    // Starts from the fraction of a microsecond left by the previous byte. Ten bits of 8.68 take
    // about 86.8 microseconds, so the next byte begins 0.8 into its microsecond and the rounding
    // doesn't add up over a long stream.
    double t = st->frac_us;
    for (unsigned i = 0; i < 10; i++) {
        // For byte 0x0F this gives four events: high at bit 0, low at the start bit, high at the
        // first data bit and low at the fifth.
        if (i == 0 || bits[i] != bits[i - 1]) {
            const bool level = bits[i];
            // The event falls in the microsecond of the edge; the edge keeps its nanosecond.
            const uint64_t at_ns = t0 * 1000 + static_cast<uint64_t>(std::llround(t * 1000.0));
            simcore::schedule_at(t0 + static_cast<uint64_t>(t), [b, pin, level, alive, at_ns]() {
                if (auto a = alive.lock(); a && *a) {
                    EdgeTime edge(at_ns);
                    b->gpio().set_function_output(pin, b->pin_function(), level, true);
                }
            });
        }
        t += bit_us;
    }
    const uint64_t end = t0 + static_cast<uint64_t>(t);
    const uint64_t end_ns = t0 * 1000 + static_cast<uint64_t>(std::llround(t * 1000.0));
    st->frac_us = t - static_cast<double>(static_cast<uint64_t>(t));
    st->event = simcore::schedule_at(end, [this, b, s, pin, byte, alive, end_ns]() {
        auto a = alive.lock();
        if (!a || !*a) {
            return;
        }
        auto* state = static_cast<UartTxState*>(s->model_state.get());
        state->event = 0;
        // Must be cleared before next runs, or the following byte would never start.
        state->busy = false;
        {
            // Back at the "pull side 1": the stop bit, and the idle line after it.
            EdgeTime edge(end_ns);
            b->gpio().set_function_output(pin, b->pin_function(), true, true);
        }
        if (sink_) {
            sink_(pin, byte);
        }
        // The sink may have disabled the machine; next then finds no state and returns.
        next(*b, *s);
    });
}

}  // namespace sim
