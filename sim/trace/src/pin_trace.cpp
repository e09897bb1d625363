#include <sim/trace/pin_trace.h>

#include <sim/chip/chip.h>
#include <sim/core/simcore.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace sim::trace {

namespace {

struct Group {
    const char* name;
    std::vector<PinName> pins;
};

const std::vector<Group>& groups() {
    static const std::vector<Group> table = {
        {"control-i2c", {{20, "control_sda"}, {21, "control_scl"}}},
        {"main-i2c", {{22, "main_sda"}, {23, "main_scl"}}},
        {"cpu-i2c", {{2, "cpu_sda"}, {3, "cpu_scl"}}},
        {"uart1", {{36, "uart1_tx"}, {37, "uart1_rx"}}},
        {"debug-uart", {{41, "debug_tx"}}},
        {"ws2812", {{29, "led_string1"}, {30, "led_string2"}, {31, "led_string3"}}},
        {"backlight", {{6, "backlight_pwm"}}},
        {"touch-rdy", {{9, "touch_rdy"}}},
        {"cpu-int", {{35, "cpu_int"}}},
        {"ap-link", {{25, "ap_link_cs"}, {26, "ap_link_sck"}, {28, "ap_link_data"}}},
        {"frame",
         {{12, "frame0"}, {13, "frame1"}, {14, "frame2"}, {15, "frame3"}, {16, "frame4"},
          {17, "frame5"}, {18, "frame6"}, {19, "frame7"}}},
    };
    return table;
}

const char* label_of(unsigned gpio) {
    for (const Group& g : groups()) {
        for (const PinName& p : g.pins) {
            if (p.gpio == gpio) {
                return p.label;
            }
        }
    }
    return "";
}

}  // namespace

std::vector<PinName> pins_for(const std::string& name) {
    for (const Group& g : groups()) {
        if (name == g.name) {
            return g.pins;
        }
    }
    if (!name.empty() && name.size() <= 2 &&
        name.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned gpio = static_cast<unsigned>(std::strtoul(name.c_str(), nullptr, 10));
        if (gpio < kGpioCount) {
            return {{gpio, label_of(gpio)}};
        }
    }
    return {};
}

std::vector<std::string> pin_group_names() {
    std::vector<std::string> names;
    for (const Group& g : groups()) {
        names.push_back(g.name);
    }
    return names;
}

bool parse_pin_list(const std::string& list, std::vector<PinName>* pins, std::string* error) {
    pins->clear();
    std::set<unsigned> seen;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string name = list.substr(at, comma - at);
        const std::vector<PinName> found = pins_for(name);
        if (found.empty()) {
            *error = "not a pin or a pin name: \"" + name + "\"";
            return false;
        }
        for (const PinName& p : found) {
            if (seen.insert(p.gpio).second) {
                pins->push_back(p);
            }
        }
        at = comma + 1;
    }
    return true;
}

struct PinTrace::State {
    struct Signal {
        PinName pin;
        std::string id;  // the VCD identifier
        unsigned watch = 0;
    };
    struct Edge {
        uint64_t time_ns;
        uint64_t seq;
        uint16_t signal;
        bool level;
        bool operator<(const Edge& o) const {
            return time_ns != o.time_ns ? time_ns < o.time_ns : seq < o.seq;
        }
    };
    // Models with sub-microsecond waveforms drive each edge when its bit, byte or word starts,
    // stamped with its own time: an edge may come in up to a frame ahead of the clock, and
    // (a word chained to the one before) up to a microsecond behind it. Edges wait here until
    // the clock has passed them by more than that, then go to the file in time order.
    static constexpr uint64_t kLateNs = 1000;

    Chip& chip;
    FILE* out = nullptr;
    std::vector<Signal> signals;
    std::set<Edge> pending;
    uint64_t seq = 0;
    uint64_t start_ns = 0;
    uint64_t written_ns = 0;  // the time of the last edge written
    bool time_open = false;

    explicit State(Chip& c) : chip(c) {}

    void edge(size_t signal, bool level) {
        if (!out) {
            return;
        }
        pending.insert({edge_time_ns(), seq++, static_cast<uint16_t>(signal), level});
        chip.pwm.catch_up();  // the PWM waveforms up to now (they make no events of their own)
        const uint64_t now = simcore::now_us() * 1000;
        flush(now > kLateNs ? now - kLateNs : 0);
    }

    // Writes the edges up to `horizon_ns`; an edge older than one already written (it came in
    // later than any model's waveform can) is written at the time written last.
    void flush(uint64_t horizon_ns) {
        while (!pending.empty() && pending.begin()->time_ns <= horizon_ns) {
            const Edge e = *pending.begin();
            pending.erase(pending.begin());
            uint64_t t = std::max(e.time_ns, start_ns);
            if (t < written_ns) {
                t = written_ns;
            }
            if (t != written_ns || !time_open) {
                fprintf(out, "#%llu\n", static_cast<unsigned long long>(t));
                written_ns = t;
                time_open = true;
            }
            fprintf(out, "%d%s\n", e.level ? 1 : 0, signals[e.signal].id.c_str());
        }
    }

    void unhook() {
        for (Signal& sig : signals) {
            if (sig.watch) {
                chip.gpio.net(sig.pin.gpio).unwatch(sig.watch);
                sig.watch = 0;
                chip.set_pin_level(sig.pin.gpio, false);
            }
        }
    }

    void write_rest() {
        if (!out) {
            return;
        }
        flush(UINT64_MAX);
        fclose(out);
        out = nullptr;
    }
};

PinTrace::PinTrace(Chip& chip, const std::string& path, std::vector<PinName> pins)
    : state_(std::make_unique<State>(chip)) {
    State& s = *state_;
    s.out = fopen(path.c_str(), "w");
    if (!s.out) {
        throw std::runtime_error("cannot write " + path);
    }
    for (const PinName& p : pins) {
        State::Signal sig;
        sig.pin = p;
        // Identifiers from the printable range, as short as they can be.
        const size_t n = s.signals.size();
        sig.id = std::string(1, static_cast<char>('!' + n % 90));
        if (n >= 90) {
            sig.id += static_cast<char>('!' + n / 90);
        }
        s.signals.push_back(std::move(sig));
    }
    s.start_ns = simcore::now_us() * 1000;
    s.written_ns = s.start_ns;
    fprintf(s.out, "$comment tern-sim pin trace; simulated time $end\n$timescale 1ns $end\n");
    fprintf(s.out, "$scope module board $end\n");
    for (const auto& sig : s.signals) {
        fprintf(s.out, "$var wire 1 %s gpio%u%s%s $end\n", sig.id.c_str(), sig.pin.gpio,
                sig.pin.label[0] ? "_" : "", sig.pin.label);
    }
    fprintf(s.out, "$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
            static_cast<unsigned long long>(s.start_ns));
    // The models with a byte-level path switch to their pin-level one for the chosen pins
    // only; every chosen pin is then traced as its net changes.
    for (const auto& sig : s.signals) {
        chip.set_pin_level(sig.pin.gpio, true);
    }
    for (size_t i = 0; i < s.signals.size(); i++) {
        State::Signal& sig = s.signals[i];
        Net& net = chip.gpio.net(sig.pin.gpio);
        fprintf(s.out, "%d%s\n", net.level() ? 1 : 0, sig.id.c_str());
        State* self = &s;
        sig.watch = net.watch([self, i](bool level) { self->edge(i, level); });
    }
    fprintf(s.out, "$end\n");
    s.time_open = true;
}

PinTrace::~PinTrace() { close(); }

void PinTrace::close() {
    if (state_->out) {
        state_->chip.pwm.catch_up();
    }
    state_->unhook();
    state_->write_rest();
}

}  // namespace sim::trace
