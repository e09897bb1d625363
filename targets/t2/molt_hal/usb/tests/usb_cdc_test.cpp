// The USB virtual serial port layer and "UsbSrv" against the simulated USB port (no terminal):
// events reaching the callbacks, data both ways, and the send and receive time-outs.
#include <molt_hal/usb_cdc.h>
#include <usb/usb_srv.h>

#include <gtest/gtest.h>

#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <sim/chip/chip.h>
#include <sim/usb/usb_port.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;
using sim::usb::UsbPort;

// What one callback set heard, in order.
struct Heard {
    std::vector<std::string> events;
    int rx = 0;
    int tx = 0;
};

void on_tx(void* ctx) { static_cast<Heard*>(ctx)->tx++; }
void on_rx(void* ctx) { static_cast<Heard*>(ctx)->rx++; }
void on_state(void* ctx, uint8_t state) {
    static_cast<Heard*>(ctx)->events.push_back("state " + std::to_string(state));
}
void on_lines(void* ctx, uint8_t state) {
    static_cast<Heard*>(ctx)->events.push_back("lines " + std::to_string(state));
}
constexpr CdcCallbacks kCallbacks = {on_tx, on_rx, on_state, on_lines, nullptr};

using Events = std::vector<std::string>;

// The board's USB side: the simulated port with a host that has no terminal, and "UsbSrv".
// Made inside the test task (the core is held there).
struct Bench {
    sim::Chip chip;
    UsbPort port{UsbPort::Options{.create_pty = false, .plugged = true}};
    Bench() {
        molt::testing::spawn("UsbSrv", 16, [] { usb_srv(nullptr); });
        molt_hal_usb_cdc_init();
    }
    // Lets the host enumerate and open its serial port.
    void connect() {
        molt_delay_ms(400);
        ASSERT_EQ(port.state(), UsbPort::State::Configured) << port.error();
        port.host_open(true);
        molt_delay_ms(10);
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

uint32_t elapsed_ms(uint32_t since) { return molt_get_tick() - since; }

TEST(UsbCdcTest, HostEventsReachTheCallbacks) {
    run_ok([] {
        Heard heard;
        Bench bench;
        molt_hal_cdc_set_callbacks(0, &kCallbacks, &heard);
        EXPECT_EQ(heard.events, (Events{"lines 0"}));  // the current lines at once
        molt_delay_ms(400);
        EXPECT_EQ(heard.events, (Events{"lines 0", "state 1"}));
        bench.port.host_open(true);
        molt_delay_ms(10);
        bench.port.host_open(false);
        molt_delay_ms(10);
        bench.port.suspend();
        molt_delay_ms(10);
        EXPECT_EQ(heard.events, (Events{"lines 0", "state 1", "lines 3", "lines 0", "state 0"}));
        bench.port.resume();  // not signalled
        molt_delay_ms(10);
        EXPECT_EQ(heard.events.size(), 5u);
    });
}

TEST(UsbCdcTest, CallbacksInstalledWhileConnectedHearStateAndLinesAtOnce) {
    run_ok([] {
        Heard first, second;
        Bench bench;
        bench.connect();
        molt_hal_cdc_set_callbacks(0, &kCallbacks, &first);
        EXPECT_EQ(first.events, (Events{"state 1", "lines 3"}));
        molt_hal_cdc_set_callbacks(0, &kCallbacks, &second);
        EXPECT_EQ(first.events, (Events{"state 1", "lines 3", "state 0"}));
        EXPECT_EQ(second.events, (Events{"state 1", "lines 3"}));
        molt_hal_cdc_set_callbacks(0, nullptr, nullptr);  // detach
        EXPECT_EQ(second.events, (Events{"state 1", "lines 3", "state 0"}));
        bench.port.host_open(false);
        molt_delay_ms(10);
        EXPECT_EQ(second.events.size(), 3u);
    });
}

TEST(UsbCdcTest, BytesTravelBothWaysWithoutLoss) {
    run_ok([] {
        Heard heard;
        Bench bench;
        molt_hal_cdc_set_callbacks(0, &kCallbacks, &heard);
        bench.connect();
        // Device to host: more than the transmit buffer holds, in one call.
        const std::vector<uint8_t> out = pattern(1500, 3);
        molt_hal_cdc_send(0, out.data(), out.size());
        molt_delay_ms(50);
        EXPECT_EQ(bench.port.host_take(), out);
        EXPECT_GT(heard.tx, 0);
        // Host to device: more than the receive buffer holds; read in pieces of 63 as the
        // command line does.
        const std::vector<uint8_t> in = pattern(1000, 11);
        bench.port.host_send(in.data(), in.size());
        std::vector<uint8_t> got;
        for (int round = 0; round < 200 && got.size() < in.size(); round++) {
            uint8_t buf[63];
            const int32_t n = molt_hal_cdc_receive(0, buf, sizeof buf);
            if (n > 0) {
                ASSERT_LE(n, 63);
                got.insert(got.end(), buf, buf + n);
            } else {
                ASSERT_EQ(n, -3);
                molt_delay_ms(1);
            }
        }
        EXPECT_EQ(got, in);
        EXPECT_GT(heard.rx, 0);
        uint8_t buf[8];
        EXPECT_EQ(molt_hal_cdc_receive(0, buf, sizeof buf), -3);  // drained
    });
}

TEST(UsbCdcTest, WithoutAHostSendDropsAndReceiveFindsNothing) {
    run_ok([] {
        Bench bench;
        uint8_t buf[8];
        EXPECT_EQ(molt_hal_cdc_receive(0, buf, sizeof buf), -3);  // not configured yet
        const uint8_t early[] = {1, 2, 3};
        const uint32_t start = molt_get_tick();
        molt_hal_cdc_send(0, early, sizeof early);
        EXPECT_EQ(elapsed_ms(start), 0u);
        bench.connect();
        const uint8_t data[] = {'o', 'k'};
        molt_hal_cdc_send(0, data, sizeof data);
        molt_delay_ms(10);
        EXPECT_EQ(bench.port.host_take(), (std::vector<uint8_t>{'o', 'k'}));
        bench.port.suspend();
        molt_delay_ms(10);
        bench.port.host_send(data, sizeof data);
        molt_delay_ms(10);
        EXPECT_EQ(molt_hal_cdc_receive(0, buf, sizeof buf), -3);  // suspended
        EXPECT_EQ(molt_hal_cdc_receive(1, buf, sizeof buf), -3);  // no such interface
    });
}

// A host that keeps the port open but never reads: the first send fills the buffers and gives
// up 500 ms after its last progress; every later send gives up 500 ms after it started.
TEST(UsbCdcTest, HostThatNeverReadsMakesEachSendGiveUpAfter500Ms) {
    run_ok([] {
        Bench bench;
        bench.connect();
        bench.port.host_set_reading(false);
        const std::vector<uint8_t> big = pattern(1024, 1);
        uint32_t start = molt_get_tick();
        molt_hal_cdc_send(0, big.data(), big.size());
        EXPECT_GE(elapsed_ms(start), 500u);
        EXPECT_LE(elapsed_ms(start), 505u);
        molt_delay_ms(2000);  // the last progress is now long ago
        const std::vector<uint8_t> small = pattern(10, 2);
        start = molt_get_tick();
        molt_hal_cdc_send(0, small.data(), small.size());
        EXPECT_GE(elapsed_ms(start), 500u);
        EXPECT_LE(elapsed_ms(start), 505u);
        EXPECT_TRUE(bench.port.host_take().empty());
    });
}

// The window is measured from the start of the call: a host that starts reading again within
// 500 ms of a send gets all of it, however long ago the last write was.
TEST(UsbCdcTest, SendLongAfterTheLastWriteStillWaitsForASlowHost) {
    run_ok([] {
        Bench bench;
        bench.connect();
        bench.port.host_set_reading(false);
        const std::vector<uint8_t> fill = pattern(1024, 1);
        molt_hal_cdc_send(0, fill.data(), fill.size());  // buffers full, the rest dropped
        molt_delay_ms(3000);
        UsbPort* port = &bench.port;
        simcore::schedule_in(300'000, [port] {
            port->host_take();
            port->host_set_reading(true);
        });
        const std::vector<uint8_t> later = pattern(200, 9);
        molt_hal_cdc_send(0, later.data(), later.size());
        molt_delay_ms(50);
        const std::vector<uint8_t> got = bench.port.host_take();
        ASSERT_GE(got.size(), later.size());
        EXPECT_TRUE(std::equal(later.begin(), later.end(), got.end() - later.size()));
    });
}

TEST(UsbCdcTest, UnplugDuringASendEndsItPromptlyAndReportsState0) {
    run_ok([] {
        Heard heard;
        Bench bench;
        molt_hal_cdc_set_callbacks(0, &kCallbacks, &heard);
        bench.connect();
        bench.port.host_set_reading(false);
        UsbPort* port = &bench.port;
        simcore::schedule_in(100'000, [port] { port->unplug(); });
        const std::vector<uint8_t> big = pattern(2048, 5);
        const uint32_t start = molt_get_tick();
        molt_hal_cdc_send(0, big.data(), big.size());
        EXPECT_LE(elapsed_ms(start), 110u);
        molt_delay_ms(50);
        EXPECT_EQ(heard.events.back(), "state 0");
        uint8_t buf[4];
        EXPECT_EQ(molt_hal_cdc_receive(0, buf, sizeof buf), -3);
        // Plugged in again: enumerated afresh and connected once more.
        bench.port.plug();
        molt_delay_ms(400);
        EXPECT_EQ(bench.port.enumerations(), 2u);
        ASSERT_GE(heard.events.size(), 2u);  // the host's port is still open: DTR follows
        EXPECT_EQ(std::vector<std::string>(heard.events.end() - 2, heard.events.end()),
                  (Events{"state 1", "lines 3"}));
    });
}

// Misuse ends in the check-failure crash.
struct MisuseCase {
    const char* name;
    void (*body)();
};

const MisuseCase kMisuse[] = {
    {"SecondInit", [] { molt_hal_usb_cdc_init(); molt_hal_usb_cdc_init(); }},
    {"DeinitWithoutInit", [] { molt_hal_usb_cdc_deinit(); }},
    {"CallbacksForInterface1", [] { molt_hal_cdc_set_callbacks(1, &kCallbacks, nullptr); }},
    {"SendWithoutInit", [] { const uint8_t b = 0; molt_hal_cdc_send(0, &b, 1); }},
    {"ReceiveWithoutInit", [] { uint8_t b; (void)molt_hal_cdc_receive(0, &b, 1); }},
    {"LineStateOfInterface1", [] { tud_cdc_line_state_cb(1, true, false); }},
    {"DataReceivedOnInterface1", [] { tud_cdc_rx_cb(1); }},
    {"TransmitDoneOnInterface1", [] { tud_cdc_tx_complete_cb(1); }},
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class UsbCdcMisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(UsbCdcMisuseTest, IsAFailedCheck) {
    auto body = GetParam().body;
    run_crash([body] { body(); }, "molt_check failed");
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbCdcMisuseTest, ::testing::ValuesIn(kMisuse),
                         [](const ::testing::TestParamInfo<MisuseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
