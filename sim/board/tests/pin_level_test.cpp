// The pin-level paths of the models that also run at byte level (a logic analyser on their
// pins): the I2C masters and the slave, the UART. Each path gives the same bytes and the same
// bus log as the byte-level one; the edges on the nets, decoded here from their nanosecond
// times, are those bytes at the bus's own rate; and what a master or receiver takes from the
// bus comes from the net (a line held low shows in it).
#include <sim/board/board.h>
#include <sim/chip/i2c_wire.h>

#include <gtest/gtest.h>

#include <kernel/simcore.h>

#include <string>
#include <vector>

#include "test_slave.h"

namespace sim {
namespace {

// Edges of a pair of nets, with their times.
struct Edge {
    uint64_t t_ns;
    bool second;  // on the second net (SCL; the UART test uses one net)
    bool level;
};

class Probe {
public:
    Probe(Net& a, Net* b = nullptr) : a_(a), b_(b) {
        a_id_ = a_.watch([this](bool l) { edges.push_back({edge_time_ns(), false, l}); });
        if (b_) {
            b_id_ = b_->watch([this](bool l) { edges.push_back({edge_time_ns(), true, l}); });
        }
    }
    ~Probe() {
        a_.unwatch(a_id_);
        if (b_) {
            b_->unwatch(b_id_);
        }
    }
    std::vector<Edge> edges;

private:
    Net& a_;
    Net* b_;
    unsigned a_id_ = 0, b_id_ = 0;
};

// An I2C decoder over SDA (first) and SCL (second) edges: "S", "P", and "XX+"/"XX-" for each
// byte with its acknowledge; `rises` collects the times SCL rose.
std::string decode_i2c(const std::vector<Edge>& edges, std::vector<uint64_t>* rises) {
    bool sda = true, scl = true;
    std::string out;
    unsigned bits = 0, value = 0;
    for (const Edge& e : edges) {
        if (e.second) {
            if (e.level && !scl) {
                rises->push_back(e.t_ns);
                if (bits < 8) {
                    value = value << 1 | (sda ? 1 : 0);
                    bits++;
                } else {
                    char buf[8];
                    snprintf(buf, sizeof buf, "%02X%c ", value, sda ? '-' : '+');
                    out += buf;
                    bits = 0;
                    value = 0;
                }
            }
            scl = e.level;
        } else {
            if (scl && sda && !e.level) {
                out += "S ";
                bits = 0;
                value = 0;
            } else if (scl && !sda && e.level) {
                out += "P ";
            }
            sda = e.level;
        }
    }
    return out;
}

// The log without its times: what went over the bus.
std::string log_text(const std::vector<I2cLogEntry>& log) {
    std::string out;
    for (I2cLogEntry e : log) {
        e.time_us = 0;
        out += to_string(e) + "\n";
    }
    return out;
}

class PinLevelTest : public ::testing::Test {
protected:
    void SetUp() override {
        simcore::init({});
        chip = std::make_unique<Chip>();
        chip->prepare_boot();
        board = Board::attach(*chip, config);
        sim::testing::boot_idle_core(*chip, &slave);
    }
    // Runs `fn` in device context and waits for it.
    void device(const std::function<void()>& fn) {
        bool done = false;
        simcore::post([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(sim::testing::run_until([&] { return done; }));
    }
    BoardConfig config;
    std::unique_ptr<Chip> chip;
    std::unique_ptr<Board> board;
    sim::testing::TestSlave slave;
};

struct MasterRun {
    std::vector<int> results;
    std::vector<uint8_t> read;
    std::string log;
    uint64_t took_us = 0;
};

TEST_F(PinLevelTest, ChipMasterGivesTheSameBytesOnEitherPathAtTheBusRate) {
    // The charger's part information (0x6B, register 0x48) read back, then an address nobody
    // answers; at 400 kHz and at 1 MHz.
    auto transfers = [&](uint32_t hz) {
        MasterRun run;
        chip->bus_main.clear_log();
        device([&] {
            uint32_t frac = 0;
            const uint64_t start = simcore::now_us();
            uint8_t reg = 0x48;
            uint8_t got[2] = {0, 0};
            run.results.push_back(
                i2c_master_transfer(chip->bus_main, hz, &frac, 0x6B, &reg, 1, false, true, true, 0));
            run.results.push_back(
                i2c_master_transfer(chip->bus_main, hz, &frac, 0x6B, got, 2, true, false, true, 0));
            run.results.push_back(
                i2c_master_transfer(chip->bus_main, hz, &frac, 0x3A, &reg, 1, false, false, true, 0));
            run.read.assign(got, got + 2);
            run.took_us = simcore::now_us() - start;
        });
        run.log = log_text(chip->bus_main.log());
        return run;
    };
    for (uint32_t hz : {400000u, 1000000u}) {
        SCOPED_TRACE(hz);
        const MasterRun bytes = transfers(hz);
        chip->set_pin_level(22, true);
        Probe probe(chip->gpio.net(22), &chip->gpio.net(23));
        const MasterRun pins = transfers(hz);
        chip->set_pin_level(22, false);
        EXPECT_EQ(pins.results, bytes.results);
        EXPECT_EQ(pins.results, (std::vector<int>{1, 2, -1}));
        EXPECT_EQ(pins.read, bytes.read);
        EXPECT_EQ(pins.log, bytes.log);
        EXPECT_EQ(pins.took_us, bytes.took_us);  // the same bit times on either path

        std::vector<uint64_t> rises;
        char want[96];
        snprintf(want, sizeof want, "S D6+ 48+ S D7+ %02X+ %02X- P S 74- P ", pins.read[0],
                 pins.read[1]);
        EXPECT_EQ(decode_i2c(probe.edges, &rises), want);
        // Within a byte SCL rises once a bit time.
        ASSERT_GT(rises.size(), 9u);
        EXPECT_EQ(rises[2] - rises[1], 1000000000ull / hz);
        // Timestamps never go back.
        for (size_t i = 1; i < probe.edges.size(); i++) {
            ASSERT_LE(probe.edges[i - 1].t_ns, probe.edges[i].t_ns) << i;
        }
    }
    // Nothing is drawn at byte level.
    Probe idle(chip->gpio.net(22), &chip->gpio.net(23));
    transfers(400000);
    EXPECT_TRUE(idle.edges.empty());
}

TEST_F(PinLevelTest, ChipMasterReadsWhatTheDataLineShows) {
    // Something on the board holds SDA low: the master reads zeros and takes the address's
    // missing acknowledge for one, as a controller sampling the line would.
    chip->set_pin_level(23, true);
    Net& sda = chip->gpio.net(22);
    const Net::DriverId finger = sda.add_driver("test finger");
    sda.drive(finger, Drive::Low);
    int r = 0;
    uint8_t got[1] = {0xFF};
    device([&] {
        uint32_t frac = 0;
        r = i2c_master_transfer(chip->bus_main, 400000, &frac, 0x3A, got, 1, true, false, true, 0);
    });
    sda.drive(finger, Drive::Release);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(got[0], 0x00);
}

TEST_F(PinLevelTest, ProcessorMasterOnTheCpuBusAtOneMegahertz) {
    auto session = [&]() {
        std::vector<ApI2cMaster::Result> results;
        chip->bus_cpu.clear_log();
        for (auto segments : std::vector<std::vector<ApI2cMaster::Segment>>{
                 {{false, {0x01, 0x00, 0xAA, 0xBB}, 0}},
                 {{false, {0x01, 0x00}, 0}, {true, {}, 2}},
                 {{false, {0x00}, 0}}}) {
            bool done = false;
            const uint8_t address = segments.size() == 1 && segments[0].data.size() == 1 ? 0x42
                                                                                         : 0x69;
            simcore::post([&] {
                board->ap().master().run(ApI2cMaster::transaction(address, segments), true,
                                         [&](const auto& r) {
                                             results.push_back(r);
                                             done = true;
                                         });
            });
            EXPECT_TRUE(sim::testing::run_until([&] { return done; }));
        }
        return results;
    };
    const auto bytes = session();
    const std::string bytes_log = log_text(chip->bus_cpu.log());
    chip->set_pin_level(3, true);
    Probe probe(chip->gpio.net(2), &chip->gpio.net(3));
    const auto pins = session();
    ASSERT_EQ(pins.size(), bytes.size());
    for (size_t i = 0; i < pins.size(); i++) {
        EXPECT_EQ(pins[i].status, bytes[i].status) << i;
        ASSERT_EQ(pins[i].ops.size(), bytes[i].ops.size()) << i;
        for (size_t j = 0; j < pins[i].ops.size(); j++) {
            EXPECT_EQ(pins[i].ops[j].ack, bytes[i].ops[j].ack) << i << " " << j;
            EXPECT_EQ(pins[i].ops[j].byte, bytes[i].ops[j].byte) << i << " " << j;
        }
    }
    EXPECT_EQ(pins[1].ops[6].byte, 0xAA);
    EXPECT_EQ(log_text(chip->bus_cpu.log()), bytes_log);
    std::vector<uint64_t> rises;
    EXPECT_EQ(decode_i2c(probe.edges, &rises),
              "S D2+ 01+ 00+ AA+ BB+ P S D2+ 01+ 00+ S D3+ AA+ BB- P S 84- P ");
    EXPECT_EQ(rises[2] - rises[1], 1000u);  // 1 MHz
    // The slave stretches the clock until the firmware fills its transmit FIFO: with its
    // interrupt held back for 200 us, SCL stays low that long after the read's address.
    probe.edges.clear();
    simcore::post([] { simcore::irq_set_enabled(37, false); });
    bool done = false;
    ApI2cMaster::Result late;
    simcore::post([&] {
        board->ap().master().run(ApI2cMaster::transaction(0x69, {{true, {}, 1}}), true,
                                 [&](const auto& r) {
                                     late = r;
                                     done = true;
                                 });
    });
    const uint64_t until = simcore::now_us() + 200;
    ASSERT_TRUE(sim::testing::run_until([&] { return simcore::now_us() >= until; }));
    EXPECT_FALSE(done);
    EXPECT_FALSE(chip->gpio.net(3).level());
    simcore::post([] { simcore::irq_set_enabled(37, true); });
    ASSERT_TRUE(sim::testing::run_until([&] { return done; }));
    EXPECT_EQ(late.status, ApI2cMaster::Status::Ok);
    uint64_t longest_low = 0;
    uint64_t fell = 0;
    for (const Edge& e : probe.edges) {
        if (e.second && !e.level) {
            fell = e.t_ns;
        } else if (e.second && e.level && fell) {
            longest_low = std::max(longest_low, e.t_ns - fell);
        }
    }
    EXPECT_GE(longest_low, 190000u);
}

TEST_F(PinLevelTest, UartFramesOnTheWireAtTheConfiguredBaud) {
    using namespace uart_reg;
    Uart& u = chip->uart_1;
    std::vector<uint8_t> sent;
    u.set_tx_sink([&](uint8_t b) { sent.push_back(b); });
    device([&] {
        chip->gpio.set_function(36, kFuncUart);
        chip->gpio.set_function(37, kFuncUart);
        u.write_reg(kIbrd, 6);  // 150 MHz * 4 / (64 * 6 + 16): 1500000 baud
        u.write_reg(kFbrd, 16);
        u.write_reg(kLcrH, 0x60 | kLcrFen);
        u.write_reg(kCr, kCrUarten | kCrTxe | kCrRxe);
    });
    ASSERT_EQ(u.baud(), 1500000u);
    auto receive = [&](const std::vector<std::pair<uint8_t, uint32_t>>& line) {
        device([&] {
            for (auto [b, e] : line) {
                u.inject_rx(b, e);
            }
        });
        EXPECT_TRUE(sim::testing::run_until([&] { return u.rx_line_pending() == 0; }));
        std::vector<uint32_t> fifo;
        device([&] {
            while (u.rx_level()) {
                fifo.push_back(u.read_reg(kDr) & 0x7FF);
            }
        });
        return fifo;
    };
    const std::vector<std::pair<uint8_t, uint32_t>> line = {
        {'h', 0}, {0xA5, 0}, {0x00, 0}, {0xFF, kDrFe}};
    const auto bytes = receive(line);
    chip->set_pin_level(36, true);
    Probe rx(chip->gpio.net(37));
    const auto pins = receive(line);
    EXPECT_EQ(pins, bytes);
    EXPECT_EQ(pins, (std::vector<uint32_t>{'h', 0xA5, 0x00, 0xFF | kDrFe}));
    EXPECT_FALSE(rx.edges.empty());

    // The far end's line held low by something else: the receiver sees a framing error.
    Net& line37 = chip->gpio.net(37);
    const Net::DriverId finger = line37.add_driver("test finger");
    line37.drive(finger, Drive::Low);
    const auto held = receive({{0x5A, 0}});
    line37.drive(finger, Drive::Release);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], kDrFe);

    // Transmit: the TX net decodes, sampled in the middle of each 667 ns bit, to what the
    // sink got.
    Probe tx(chip->gpio.net(36));
    sent.clear();
    device([&] {
        for (uint8_t b : {uint8_t{'o'}, uint8_t{'k'}, uint8_t{'\r'}, uint8_t{0x80}}) {
            u.write_reg(kDr, b);
        }
    });
    ASSERT_TRUE(sim::testing::run_until([&] { return sent.size() == 4; }));
    std::vector<uint8_t> decoded;
    bool level = true;
    size_t i = 0;
    auto level_at = [&](uint64_t t) {
        bool l = level;
        for (const Edge& e : tx.edges) {
            if (e.t_ns > t) {
                break;
            }
            l = e.level;
        }
        return l;
    };
    const double bit_ns = 1e9 / 1500000;
    while (i < tx.edges.size()) {
        if (tx.edges[i].level) {
            i++;
            continue;
        }
        const uint64_t start = tx.edges[i].t_ns;
        uint8_t b = 0;
        for (int k = 0; k < 8; k++) {
            if (level_at(start + static_cast<uint64_t>((k + 1.5) * bit_ns))) {
                b |= static_cast<uint8_t>(1u << k);
            }
        }
        EXPECT_TRUE(level_at(start + static_cast<uint64_t>(9.5 * bit_ns)));
        decoded.push_back(b);
        while (i < tx.edges.size() && tx.edges[i].t_ns < start + static_cast<uint64_t>(9.5 * bit_ns)) {
            i++;
        }
    }
    EXPECT_EQ(decoded, sent);
}

TEST_F(PinLevelTest, PwmPinCarriesItsWaveformPeriodByPeriod) {
    const unsigned pin = 6;  // slice 3, channel A
    device([&] {
        chip->gpio.set_function(pin, kFuncPwm);
        PwmSlice& s = chip->pwm.slice(Pwm::slice_of_pin(pin));
        s.top = 999;  // 1000 counts of 150 MHz: 6667 ns
        s.level_a = 250;
        s.enabled = true;
        chip->pwm.update_pins(Pwm::slice_of_pin(pin));
    });
    Probe probe(chip->gpio.net(pin));
    chip->set_pin_level(pin, true);
    const uint64_t start_ns = simcore::now_us() * 1000;
    auto run_for = [&](uint64_t us) {
        const uint64_t until = simcore::now_us() + us;
        ASSERT_TRUE(sim::testing::run_until([&] { return simcore::now_us() >= until; }));
        chip->pwm.catch_up();
    };
    run_for(100);
    // Rises one period apart, high for a quarter of it; drawn up to the current time.
    auto pulses = [&](uint64_t from_ns) {
        std::vector<std::pair<uint64_t, uint64_t>> out;  // rise, high time
        for (size_t i = 0; i + 1 < probe.edges.size(); i++) {
            if (probe.edges[i].level && !probe.edges[i + 1].level && probe.edges[i].t_ns >= from_ns) {
                out.emplace_back(probe.edges[i].t_ns, probe.edges[i + 1].t_ns - probe.edges[i].t_ns);
            }
        }
        return out;
    };
    auto first = pulses(start_ns);
    ASSERT_GE(first.size(), 14u);
    for (size_t i = 1; i < first.size(); i++) {
        EXPECT_NEAR(double(first[i].first - first[i - 1].first), 6666.7, 1.0) << i;
        EXPECT_NEAR(double(first[i].second), 1666.7, 1.0) << i;
    }
    EXPECT_LE(first.back().first, simcore::now_us() * 1000);

    // A new compare level takes over from the change on.
    const uint64_t change_ns = simcore::now_us() * 1000;
    device([&] {
        chip->pwm.slice(3).level_a = 750;
        chip->pwm.update_pins(3);
    });
    run_for(50);
    auto second = pulses(change_ns);
    ASSERT_GE(second.size(), 6u);
    for (const auto& p : second) {
        EXPECT_NEAR(double(p.second), 5000.0, 1.0);
    }
    // Off at full duty: a steady high, no more edges.
    device([&] {
        chip->pwm.slice(3).level_a = 1000;
        chip->pwm.update_pins(3);
    });
    const size_t edges = probe.edges.size();
    run_for(50);
    EXPECT_TRUE(chip->gpio.net(pin).level());
    EXPECT_LE(probe.edges.size(), edges + 1);
    // In time order the last edge is that rise, after the old waveform's last fall.
    for (size_t i = 1; i < probe.edges.size(); i++) {
        ASSERT_LE(probe.edges[i - 1].t_ns, probe.edges[i].t_ns) << i;
    }
    EXPECT_TRUE(probe.edges.back().level);

    // Not traced: the pad shows the level of a period's start, and nothing is drawn.
    chip->set_pin_level(pin, false);
    device([&] {
        chip->pwm.slice(3).level_a = 250;
        chip->pwm.update_pins(3);
    });
    const size_t before = probe.edges.size();
    run_for(50);
    EXPECT_LE(probe.edges.size(), before + 1);
    EXPECT_TRUE(chip->gpio.net(pin).level());
}

}  // namespace
}  // namespace sim
