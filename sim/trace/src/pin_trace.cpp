#include <sim/trace/pin_trace.h>

#include <sim/chip/chip.h>
#include <sim/chip/pio_ws2812.h>
#include <sim/core/simcore.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

constexpr uint64_t kI2cHalfNs = 1250;  // the waveform of a traced I2C bus: 400 kHz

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
        std::string id;      // the VCD identifier
        bool level = false;  // the level last written
        uint64_t cursor_ns = 0;  // a waveform in the making ends here
    };
    struct Edge {
        uint64_t time_ns;
        uint32_t seq;
        uint16_t signal;
        bool level;
    };

    Chip& chip;
    FILE* out = nullptr;
    std::vector<Signal> signals;
    std::map<unsigned, size_t> by_gpio;
    std::vector<Edge> edges;
    uint32_t seq = 0;
    uint64_t start_ns = 0;
    std::vector<std::pair<unsigned, unsigned>> net_watches;  // gpio, watch id
    std::vector<I2cBus*> watched_buses;
    std::vector<Uart*> watched_uarts;
    bool pio_uart_watched = false;
    unsigned ws2812_listener = 0;
    bool ws2812_listening = false;

    explicit State(Chip& c) : chip(c) {}

    Signal* signal(unsigned gpio) {
        auto it = by_gpio.find(gpio);
        return it == by_gpio.end() ? nullptr : &signals[it->second];
    }
    void edge(Signal* s, uint64_t time_ns, bool level) {
        if (!s || !out || s->level == level) {
            return;
        }
        s->level = level;
        edges.push_back({time_ns, seq++, static_cast<uint16_t>(s - signals.data()), level});
    }
    uint64_t begin(Signal* a, Signal* b, uint64_t at_ns) {
        uint64_t t = at_ns;
        for (Signal* s : {a, b}) {
            if (s && s->cursor_ns > t) {
                t = s->cursor_ns;
            }
        }
        return t;
    }
    void end(Signal* a, Signal* b, uint64_t t) {
        for (Signal* s : {a, b}) {
            if (s) {
                s->cursor_ns = t;
            }
        }
    }

    // One condition or byte of an I2C bus, as SCL and SDA show it.
    void i2c(Signal* sda, Signal* scl, const I2cLogEntry& e) {
        const uint64_t h = kI2cHalfNs;
        uint64_t t = begin(sda, scl, e.time_us * 1000);
        auto bit = [&](bool value) {
            edge(sda, t, value);
            edge(scl, t + h / 2, true);
            edge(scl, t + h / 2 + h, false);
            t += 2 * h;
        };
        auto byte = [&](uint8_t value, bool ack) {
            for (int i = 7; i >= 0; i--) {
                bit((value >> i) & 1);
            }
            bit(!ack);
            edge(sda, t, true);  // the data line let go after the acknowledge
        };
        switch (e.kind) {
        case I2cLogEntry::Kind::RepeatedStart:
            edge(sda, t, true);
            edge(scl, t + h / 2, true);
            t += h;
            [[fallthrough]];
        case I2cLogEntry::Kind::Start:
            edge(scl, t, true);
            edge(sda, t, true);
            edge(sda, t + h / 2, false);
            edge(scl, t + h, false);
            t += 2 * h;
            break;
        case I2cLogEntry::Kind::Address:
            byte(static_cast<uint8_t>(e.address << 1 | (e.read ? 1 : 0)), e.ack);
            break;
        case I2cLogEntry::Kind::Write:
        case I2cLogEntry::Kind::Read:
            byte(e.data, e.ack);
            break;
        case I2cLogEntry::Kind::Stop:
            edge(sda, t, false);
            edge(scl, t + h / 2, true);
            edge(sda, t + h, true);
            t += 2 * h;
            break;
        case I2cLogEntry::Kind::Timeout:
            edge(scl, t, false);  // the clock is held low
            break;
        }
        end(sda, scl, t);
    }

    // One UART frame (start bit, eight data bits from the least significant, stop bit) that
    // ends at `end_ns` or, when the line is still busy, as soon after as the line is free.
    void uart(Signal* line, uint8_t value, uint64_t bit_ns, uint64_t end_ns) {
        const uint64_t frame = 10 * bit_ns;
        uint64_t t = begin(line, nullptr, end_ns > frame ? end_ns - frame : 0);
        edge(line, t, false);
        for (int i = 0; i < 8; i++) {
            edge(line, t + bit_ns * static_cast<uint64_t>(i + 1), (value >> i) & 1);
        }
        edge(line, t + 9 * bit_ns, true);
        end(line, nullptr, t + frame);
    }

    void write_file() {
        if (!out) {
            return;
        }
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
            return a.time_ns != b.time_ns ? a.time_ns < b.time_ns : a.seq < b.seq;
        });
        uint64_t last = UINT64_MAX;
        for (const Edge& e : edges) {
            const uint64_t t = e.time_ns < start_ns ? start_ns : e.time_ns;
            if (t != last) {
                fprintf(out, "#%llu\n", static_cast<unsigned long long>(t));
                last = t;
            }
            fprintf(out, "%d%s\n", e.level ? 1 : 0, signals[e.signal].id.c_str());
        }
        fclose(out);
        out = nullptr;
        edges.clear();
    }

    void unhook() {
        for (auto [gpio, id] : net_watches) {
            chip.gpio.net(gpio).unwatch(id);
        }
        net_watches.clear();
        for (I2cBus* bus : watched_buses) {
            bus->set_watcher(nullptr);
        }
        watched_buses.clear();
        for (Uart* u : watched_uarts) {
            u->set_wire_watcher(nullptr);
        }
        watched_uarts.clear();
        if (pio_uart_watched) {
            chip.set_pio_uart_watcher(nullptr);
            pio_uart_watched = false;
        }
        if (ws2812_listening) {
            PioWs2812Model::instance().remove_listener(ws2812_listener);
            ws2812_listening = false;
        }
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
        s.by_gpio[p.gpio] = s.signals.size();
        s.signals.push_back(std::move(sig));
    }
    s.start_ns = simcore::now_us() * 1000;
    fprintf(s.out, "$comment tern-sim pin trace; simulated time $end\n$timescale 1ns $end\n");
    fprintf(s.out, "$scope module board $end\n");
    for (const auto& sig : s.signals) {
        fprintf(s.out, "$var wire 1 %s gpio%u%s%s $end\n", sig.id.c_str(), sig.pin.gpio,
                sig.pin.label[0] ? "_" : "", sig.pin.label);
    }
    fprintf(s.out, "$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
            static_cast<unsigned long long>(s.start_ns));

    // The buses traced from what goes over them; their lines idle high.
    std::set<unsigned> synthesized;
    struct BusPins {
        unsigned sda, scl;
        I2cBus* bus;
    };
    const BusPins buses[] = {{22, 23, &chip.bus_main}, {20, 21, &chip.bus_control},
                             {2, 3, &chip.bus_cpu}};
    for (const BusPins& b : buses) {
        State::Signal* sda = s.signal(b.sda);
        State::Signal* scl = s.signal(b.scl);
        if (!sda && !scl) {
            continue;
        }
        for (State::Signal* x : {sda, scl}) {
            if (x) {
                x->level = true;
            }
        }
        synthesized.insert(b.sda);
        synthesized.insert(b.scl);
        State* self = &s;
        b.bus->set_watcher([self, sda, scl](const I2cLogEntry& e) { self->i2c(sda, scl, e); });
        s.watched_buses.push_back(b.bus);
    }
    struct UartPins {
        unsigned tx, rx;
        Uart* uart;
    };
    const UartPins uarts[] = {{36, 37, &chip.uart_1}, {0, 1, &chip.uart_0}};
    for (const UartPins& u : uarts) {
        State::Signal* tx = s.signal(u.tx);
        State::Signal* rx = s.signal(u.rx);
        if (!tx && !rx) {
            continue;
        }
        for (State::Signal* x : {tx, rx}) {
            if (x) {
                x->level = true;
            }
        }
        synthesized.insert(u.tx);
        synthesized.insert(u.rx);
        State* self = &s;
        u.uart->set_wire_watcher([self, tx, rx](bool is_tx, uint8_t byte, uint64_t frame_ns) {
            self->uart(is_tx ? tx : rx, byte, frame_ns / 10, simcore::now_us() * 1000);
        });
        s.watched_uarts.push_back(u.uart);
    }
    if (State::Signal* debug = s.signal(Chip::kDebugLogPin)) {
        debug->level = true;
        synthesized.insert(Chip::kDebugLogPin);
        State* self = &s;
        chip.set_pio_uart_watcher([self](unsigned pin, uint8_t byte) {
            State::Signal* line = self->signal(pin);
            // The debug log's PIO UART runs at 1500000 baud.
            self->uart(line, byte, 667, simcore::now_us() * 1000 + 6670);
        });
        s.pio_uart_watched = true;
    }
    bool any_led = false;
    for (unsigned pin : {29u, 30u, 31u}) {
        if (s.signal(pin)) {
            synthesized.insert(pin);
            any_led = true;
        }
    }
    if (any_led) {
        State* self = &s;
        s.ws2812_listener = PioWs2812Model::instance().add_listener(
            [self](unsigned pin, const std::vector<PinEdge>& edges) {
                State::Signal* line = self->signal(pin);
                for (const PinEdge& e : edges) {
                    self->edge(line, e.time_ns, e.high);
                }
            });
        s.ws2812_listening = true;
    }
    // Everything else as its net changes.
    for (auto& sig : s.signals) {
        if (synthesized.count(sig.pin.gpio)) {
            continue;
        }
        Net& net = chip.gpio.net(sig.pin.gpio);
        sig.level = net.level();
        State* self = &s;
        State::Signal* target = &sig;
        s.net_watches.emplace_back(sig.pin.gpio, net.watch([self, target](bool level) {
            self->edge(target, simcore::now_us() * 1000, level);
        }));
    }
    for (const auto& sig : s.signals) {
        fprintf(s.out, "%d%s\n", sig.level ? 1 : 0, sig.id.c_str());
    }
    fprintf(s.out, "$end\n");
}

PinTrace::~PinTrace() { close(); }

void PinTrace::close() {
    state_->unhook();
    state_->write_file();
}

}  // namespace sim::trace
