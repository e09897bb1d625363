/*
 * Stands in for a PIO state machine running a fixed four-instruction program, working a whole word
 * at a time instead of stepping instructions. Enabling the machine or pushing to its FIFO leads to
 * next(), which takes one word, works out the time of each bit's edges and hands them to the
 * listeners and, if asked, to the pin. It then schedules an event for the word's end, and that
 * event calls next() again for the following word. The state kept in sm.model_state marks a word
 * in progress, so pushes made meanwhile simply wait in the FIFO.
 */
#include <sim/chip/pio_ws2812.h>

#include <kernel/simcore.h>
#include <sim/chip/gpio_bank.h>

#include <cmath>

namespace sim {
namespace {

// Lives as long as the state machine stays enabled. The destructor clears the shared flag and
// cancels the pending event, so an end-of-word callback cannot act on a state that is gone.
struct Ws2812SmState {
    bool busy = false;
    uint64_t end_ns = 0;  // when the word on the line ends
    uint64_t event = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~Ws2812SmState() {
        *alive = false;
        if (event) {
            simcore::cancel(event);
        }
    }
};

// The delay field of an instruction with one mandatory side-set bit.
unsigned delay_of(uint16_t instruction) { return (instruction >> 8) & 0x0F; }

}  // namespace

const std::vector<uint16_t>& PioWs2812Model::program_code() {
    static const std::vector<uint16_t> code = {0x6321, 0x1223, 0x1200, 0xa242};
    return code;
}

PioWs2812Model& PioWs2812Model::instance() {
    // The static initialiser runs once, so the program is registered a single time however often
    // instance() is called.
    static std::shared_ptr<PioWs2812Model> model = [] {
        auto m = std::make_shared<PioWs2812Model>();
        PioBlock::register_model_code(program_code(), m);
        return m;
    }();
    return *model;
}

namespace {
// Linked with the chip: the program has its behaviour before any firmware loads it.
const bool g_registered = (PioWs2812Model::instance(), true);
}  // namespace

unsigned PioWs2812Model::add_listener(Listener fn) {
    listeners_.emplace_back(next_id_, std::move(fn));
    return next_id_++;
}

void PioWs2812Model::remove_listener(unsigned id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void PioWs2812Model::enabled(PioBlock& block, PioSm& sm, bool on) {
    if (on) {
        if (!sm.model_state) {
            sm.model_state = std::make_shared<Ws2812SmState>();
        }
        block.gpio().set_function_output(sm.config.sideset_base, block.pin_function(), false,
                                         true);
        next(block, sm, false);
    } else {
        // Dropping the state abandons the word in progress; it has already left the FIFO, so
        // enabling again goes on with the next one.
        sm.model_state.reset();
    }
}

void PioWs2812Model::tx_pushed(PioBlock& block, PioSm& sm) { next(block, sm, false); }

void PioWs2812Model::set_pin_level(unsigned pin, bool on) {
    if (pin >= 64) {
        return;
    }
    pin_level_ = on ? pin_level_ | uint64_t{1} << pin : pin_level_ & ~(uint64_t{1} << pin);
}

void PioWs2812Model::next(PioBlock& block, PioSm& sm, bool chained) {
    auto* st = static_cast<Ws2812SmState*>(sm.model_state.get());
    if (!st || st->busy || sm.tx.empty() || !sm.enabled) {
        return;
    }
    const uint32_t word = sm.tx.front();
    sm.tx.pop_front();
    block.notify_tx_space(sm.index);
    st->busy = true;

    const std::vector<uint16_t>& code = program_code();
    // An instruction takes one cycle plus its delay. The delays here are 3, 2 and 2, so a bit is 4
    // cycles low, 3 high and 3 more that are high for a one and low for a zero: 10 in all.
    const unsigned low_first = delay_of(code[0]) + 1;
    const unsigned high_zero = delay_of(code[1]) + 1;
    const unsigned high_one_extra = delay_of(code[2]) + 1;
    const unsigned bit_cycles = low_first + high_zero + high_one_extra;
    const double cycle_ns = 1e9 / sm.clock_hz(block.clk_sys_hz);
    const unsigned pin = sm.config.sideset_base;
    const bool msb_first = !sm.config.out_shift_right;
    const unsigned bits = sm.config.autopull && sm.config.pull_threshold ? sm.config.pull_threshold
                                                                          : 32;

    // Back to back with the word before when the FIFO kept up; otherwise from now.
    const uint64_t now_ns = simcore::now_us() * 1000;
    // The event can only fire on a whole microsecond, so a chained word starts at the exact end of
    // the last one. If that was 30450 ns, the event runs at 31 us but the next word still starts
    // at 30450.
    const uint64_t start_ns = chained || st->end_ns > now_ns ? st->end_ns : now_ns;
    std::vector<PinEdge> edges;
    edges.reserve(bits * 2);
    for (unsigned i = 0; i < bits; i++) {
        // Shifting left sends from bit 31 down, so a 24-bit word has to sit in the top 24 bits.
        const bool one = msb_first ? (word >> (31 - i)) & 1 : (word >> i) & 1;
        // Each time is worked out from the start of the word, so rounding does not add up over the
        // bits.
        const double t = static_cast<double>(i) * bit_cycles * cycle_ns;
        const double rise = t + low_first * cycle_ns;
        const double fall = rise + (one ? high_zero + high_one_extra : high_zero) * cycle_ns;
        edges.push_back({start_ns + static_cast<uint64_t>(std::llround(rise)), true});
        edges.push_back({start_ns + static_cast<uint64_t>(std::llround(fall)), false});
    }
    st->end_ns = start_ns + static_cast<uint64_t>(std::llround(bits * bit_cycles * cycle_ns));
    // Iterating over a copy lets a listener add or remove listeners during the call.
    auto listeners = listeners_;
    for (auto& l : listeners) {
        l.second(pin, edges);
    }
    if (pin < 64 && (pin_level_ >> pin & 1)) {
        for (const PinEdge& e : edges) {
            EdgeTime edge(e.time_ns);
            block.gpio().set_function_output(pin, block.pin_function(), e.high, true);
        }
    }
    std::weak_ptr<bool> alive = st->alive;
    PioBlock* b = &block;
    PioSm* s = &sm;
    const uint64_t end_us = (st->end_ns + 999) / 1000;
    st->event = simcore::schedule_at(end_us, [this, b, s, alive]() {
        auto a = alive.lock();
        if (!a || !*a) {
            return;
        }
        auto* state = static_cast<Ws2812SmState*>(s->model_state.get());
        state->event = 0;
        state->busy = false;
        next(*b, *s, true);
    });
}

}  // namespace sim
