/*
 * Receives serial frames for one family of seven-instruction PIO programs, by two routes. On the
 * pin route, step interprets the program until it has to wait, and watchers on the nets it uses
 * call step again when a level changes. On the fast route, shift_in_bytes takes whole bytes
 * without any pin activity, and pump moves them into the receive FIFO as there is room. Each
 * enabled machine has a State, listed in running_, that holds its shift register, its watches and
 * its waiting bytes. Disabling the machine destroys the State and everything in it.
 */
#include <sim/chip/pio_frame_rx.h>

#include <sim/chip/gpio_bank.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

namespace sim {

namespace {

constexpr unsigned kProgramLength = 7;
constexpr unsigned kOpJmp = 0, kOpWait = 1, kOpIn = 2;
constexpr unsigned kJmpAlways = 0, kJmpPin = 6;
constexpr unsigned kWaitGpio = 0;
constexpr unsigned kInPins = 0;
// A machine that keeps jumping without waiting is a program this model does not know; it stops
// after this many instructions in one evaluation.
constexpr unsigned kStepLimit = 64;

}  // namespace

// Belongs to the state machine through model_state. The raw pointers are used by the destructor,
// so the model, the block and its nets must outlive it.
struct PioFrameRxModel::State {
    PioFrameRxModel* model = nullptr;
    PioBlock* block = nullptr;
    PioSm* sm = nullptr;
    std::vector<std::pair<unsigned, unsigned>> watches;  // (pin, watch id)
    uint32_t isr = 0;
    unsigned isr_count = 0;
    bool push_stalled = false;
    bool stepping = false, again = false;
    std::deque<uint8_t> pending;  // fast-path bytes waiting for FIFO room

    ~State() {
        for (const auto& [pin, id] : watches) {
            block->gpio().net(pin).unwatch(id);
        }
        std::erase(model->running_, this);
    }
};

// Creates the one shared model on the first call and registers its test then, so programs are
// recognised by content and not by the address of their array.
PioFrameRxModel& PioFrameRxModel::instance() {
    static std::shared_ptr<PioFrameRxModel> model = [] {
        auto m = std::make_shared<PioFrameRxModel>();
        PioBlock::register_model_test(&PioFrameRxModel::matches, m);
        return m;
    }();
    return *model;
}

// The pin numbers in the waits are free, but the third and fifth instructions must name the same
// pin as the second. In between, one bit is read from the pins. The sixth jumps to the last while
// the jump pin is high, and the last jumps to itself, which parks the machine. Delay or side-set
// bits in any instruction make the match fail.
bool PioFrameRxModel::matches(const uint16_t* c, unsigned length) {
    if (c == nullptr || length != kProgramLength) {
        return false;
    }
    const auto wait_gpio = [](uint16_t i, unsigned polarity) {
        return (i & 0xFFE0) == (0x2000 | (polarity << 7));
    };
    return wait_gpio(c[0], 0) && wait_gpio(c[1], 0) && wait_gpio(c[2], 1) &&
           (c[2] & 31) == (c[1] & 31) && c[3] == 0x4001 && c[4] == c[1] && c[5] == 0x00C6 &&
           c[6] == 0x0006;
}

void PioFrameRxModel::enabled(PioBlock& block, PioSm& sm, bool on) {
    if (!on) {
        sm.model_state.reset();
        return;
    }
    if (!sm.model_state) {
        auto st = std::make_shared<State>();
        st->model = this;
        st->block = &block;
        st->sm = &sm;
        // Every pin the program waits on or reads, and the jump pin.
        std::vector<unsigned> pins = {sm.config.jmp_pin, sm.config.in_base};
        for (unsigned i = 0; i < kProgramLength; i++) {
            const uint16_t instr = sm.program[i];
            if ((instr >> 13) == kOpWait && ((instr >> 5) & 3) == kWaitGpio) {
                pins.push_back(instr & 31);
            }
        }
        // The program waits on one pin several times; without removing duplicates, each edge of it
        // would call step more than once.
        std::sort(pins.begin(), pins.end());
        pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
        State* raw = st.get();
        // A watcher copied by a net that is settling may still run after the machine stopped.
        const std::weak_ptr<State> weak = st;
        for (unsigned pin : pins) {
            if (pin < kGpioCount) {
                const unsigned id = block.gpio().net(pin).watch([this, weak](bool) {
                    // Holding the shared pointer keeps the State alive during step, even if the
                    // machine is disabled meanwhile.
                    if (const auto live = weak.lock()) {
                        step(*live);
                    }
                });
                st->watches.emplace_back(pin, id);
            }
        }
        running_.push_back(raw);
        sm.model_state = st;
    }
    // The first wait may already be satisfied, and no edge would come to report that.
    step(*static_cast<State*>(sm.model_state.get()));
}

void PioFrameRxModel::rx_popped(PioBlock& block, PioSm& sm) {
    (void)block;
    if (auto* st = static_cast<State*>(sm.model_state.get())) {
        // Bytes from the fast route get the freed space first; step then retries a stalled push if
        // there is still room.
        pump(*st);
        step(*st);
    }
}

// Drops waiting bytes and a stalled push, then runs from the new pc. Bits already in the shift
// register stay; restarted is what clears those.
void PioFrameRxModel::jumped(PioBlock& block, PioSm& sm) {
    (void)block;
    if (auto* st = static_cast<State*>(sm.model_state.get())) {
        st->pending.clear();
        st->push_stalled = false;
        step(*st);
    }
}

void PioFrameRxModel::restarted(PioBlock& block, PioSm& sm) {
    (void)block;
    if (auto* st = static_cast<State*>(sm.model_state.get())) {
        st->isr = 0;
        st->isr_count = 0;
        st->push_stalled = false;
        st->pending.clear();
    }
}

namespace {

// A full 32-bit shift is handled apart because shifting a 32-bit value by 32 is undefined in C++.
// Shifting right brings new bits in at the top, shifting left at the bottom. The count stops at
// 32.
void shift_in(PioSm& sm, uint32_t& isr, unsigned& count, uint32_t value, unsigned bits) {
    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    value &= mask;
    if (sm.config.in_shift_right) {
        isr = bits >= 32 ? value : (isr >> bits) | (value << (32 - bits));
    } else {
        isr = bits >= 32 ? value : (isr << bits) | value;
    }
    count = std::min(32u, count + bits);
}

unsigned push_threshold(const PioSm& sm) {
    return sm.config.push_threshold == 0 ? 32 : sm.config.push_threshold;
}

// The wrap point is compared before adding, so the program can loop back without a jump
// instruction; otherwise the pc runs on modulo 32.
void advance(PioSm& sm) {
    sm.pc = sm.pc == sm.config.wrap ? sm.config.wrap_target : static_cast<uint8_t>((sm.pc + 1) & 31);
}

}  // namespace

// Executes instructions until one blocks, the machine parks or the step limit is reached. A call
// that arrives while it is running, for example from a watcher, only sets again, and the loop then
// evaluates the program once more with the new levels.
void PioFrameRxModel::step(State& st) {
    if (st.stepping) {
        st.again = true;
        return;
    }
    st.stepping = true;
    do {
        st.again = false;
        PioSm& sm = *st.sm;
        PioBlock& block = *st.block;
        GpioBank& gpio = block.gpio();
        const unsigned offset = static_cast<unsigned>(std::max(sm.program_offset, 0));
        for (unsigned n = 0; n < kStepLimit && sm.enabled; n++) {
            // The pc still points at the IN instruction here. It moves on once the word is in the
            // FIFO; with a full FIFO the machine stays put until rx_popped calls step.
            if (st.push_stalled) {
                if (sm.rx.size() >= sm.rx_depth()) {
                    break;
                }
                sm.rx.push_back(st.isr);
                st.isr = 0;
                st.isr_count = 0;
                st.push_stalled = false;
                block.notify_rx_data(sm.index);
                advance(sm);
                continue;
            }
            // Position within the program: loaded at 25, a pc of 27 is instruction 2. Anything
            // past the last instruction ends the evaluation.
            const unsigned index = (sm.pc - offset) & 31;
            if (index >= kProgramLength) {
                break;
            }
            const uint16_t instr = sm.program[index];
            const unsigned op = instr >> 13;
            if (op == kOpJmp) {
                const unsigned cond = (instr >> 5) & 7;
                // Jump targets in the array count from the start of the program: target 6 of a
                // program loaded at 25 is slot 31.
                const uint8_t target = static_cast<uint8_t>(((instr & 31) + offset) & 31);
                if (cond != kJmpAlways && cond != kJmpPin) {
                    break;
                }
                const bool taken = cond == kJmpAlways || gpio.input(sm.config.jmp_pin);
                if (!taken) {
                    advance(sm);
                } else if (target == sm.pc) {
                    break;  // parked
                } else {
                    sm.pc = target;
                }
            } else if (op == kOpWait) {
                const unsigned polarity = (instr >> 7) & 1;
                if (((instr >> 5) & 3) != kWaitGpio) {
                    break;
                }
                if (gpio.input(instr & 31) != (polarity != 0)) {
                    break;
                }
                advance(sm);
            } else if (op == kOpIn) {
                if (((instr >> 5) & 7) != kInPins) {
                    break;
                }
                // A bit count of 0 encodes 32. The pins read wrap round after pin 31.
                const unsigned bits = (instr & 31) == 0 ? 32 : instr & 31;
                uint32_t value = 0;
                for (unsigned b = 0; b < bits; b++) {
                    const unsigned pin = (sm.config.in_base + b) & 31;
                    value |= uint32_t{gpio.input(pin)} << b;
                }
                shift_in(sm, st.isr, st.isr_count, value, bits);
                pin_bits_ += bits;
                if (sm.config.autopush && st.isr_count >= push_threshold(sm)) {
                    st.push_stalled = true;  // pushed on the next turn when there is room
                    continue;
                }
                advance(sm);
            } else {
                break;
            }
        }
    } while (st.again);
    st.stepping = false;
}

// Builds each byte in a local register, so a word being collected from the pins isn't disturbed.
// Bits go in from the highest down, in the direction the machine is configured for: 0x80 becomes
// 0x00000080 when shifting left and 0x01000000 when shifting right. What doesn't fit stays in
// pending until rx_popped calls again.
void PioFrameRxModel::pump(State& st) {
    PioSm& sm = *st.sm;
    while (!st.pending.empty() && sm.enabled && sm.rx.size() < sm.rx_depth()) {
        const uint8_t byte = st.pending.front();
        st.pending.pop_front();
        uint32_t isr = 0;
        unsigned count = 0;
        for (int b = 7; b >= 0; b--) {
            shift_in(sm, isr, count, (byte >> b) & 1, 1);
        }
        sm.rx.push_back(isr);
        fast_bytes_++;
        st.block->notify_rx_data(sm.index);
    }
}

bool PioFrameRxModel::listening(unsigned cs_pin) const {
    return std::any_of(running_.begin(), running_.end(), [cs_pin](const State* st) {
        return st->sm->enabled && st->sm->config.jmp_pin == cs_pin;
    });
}

// Offers a block to the machines whose jump pin is cs_pin and returns how many took it. A machine
// takes the whole block or none of it, and on 0 nothing has changed. It must be between bytes,
// with an empty shift register, and set to push automatically every 8 bits while chip select is
// low; otherwise the bytes would mix with a partly received word or have the wrong width.
unsigned PioFrameRxModel::shift_in_bytes(unsigned cs_pin, const uint8_t* data, size_t size) {
    unsigned taken = 0;
    const auto running = running_;
    for (State* st : running) {
        PioSm& sm = *st->sm;
        if (!sm.enabled || sm.config.jmp_pin != cs_pin || st->push_stalled || st->isr_count != 0 ||
            push_threshold(sm) != 8 || !sm.config.autopush || st->block->gpio().input(cs_pin)) {
            continue;
        }
        const unsigned offset = static_cast<unsigned>(std::max(sm.program_offset, 0));
        const unsigned index = (sm.pc - offset) & 31;
        if (index >= kProgramLength) {
            continue;
        }
        const uint16_t instr = sm.program[index];
        // Between bytes: waiting for the clock, not for chip select.
        if ((instr >> 13) != kOpWait || ((instr >> 5) & 3) != kWaitGpio ||
            (instr & 31) == cs_pin) {
            continue;
        }
        // The whole block is queued behind earlier bytes, so the order holds even when the FIFO is
        // full.
        st->pending.insert(st->pending.end(), data, data + size);
        pump(*st);
        taken++;
    }
    return taken;
}

namespace {
// Linked with the chip: the program has its behaviour before any firmware loads it.
const bool g_registered = (PioFrameRxModel::instance(), true);
}  // namespace

}  // namespace sim
