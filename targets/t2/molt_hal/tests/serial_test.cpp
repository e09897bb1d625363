// Serial ports, the serial arbiter and the log routed to the debug pin.
#include <molt_hal/log.h>
#include <molt_hal/serial.h>
#include <molt_hal/serial_control.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

#include "hal_fixture.h"

namespace {

using molt::testing::plain;

struct SerialTest : HalFixture {};

// Follows one log from its start on the handlers to the debug pin: messages logged before the port
// is set up never reach the wire, and the level filter applies to what comes later.
TEST_F(SerialTest, HardwareInitPutsTheLogOnThePioUart) {
    run_ok([] {
        molt_hal_log_init(MoltLogLevelInfo, MoltHalLogOutputAll);
        // The message this call logs about itself is the first one expected on the wire, which
        // places the switch to the port before that message.
        molt_hal_log_hardware_init();
        MOLT_LOG_I("Test", "on the wire");
        MOLT_LOG_D("Test", "not at level info");
    });
    const std::string wire = plain(debug_log);
    // Only what was logged after the port carried the log reaches it.
    EXPECT_EQ(wire.find("Logs initialized"), std::string::npos);
    EXPECT_NE(wire.find("[I][MoltHalLog] Hardware log output initialized [level \"info\", output "
                        "\"all\"]\r\n"),
              std::string::npos)
        << wire;
    EXPECT_NE(wire.find("[I][Test] on the wire\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("not at level info"), std::string::npos);
}

TEST_F(SerialTest, OutputWithoutSerialLeavesThePortSilent) {
    auto result = run_ok([] {
        molt_hal_log_init(MoltLogLevelDebug, MoltHalLogOutputRtt);
        // Called as in the test above, but with an output that excludes the serial port, so it
        // must not send a single byte there.
        molt_hal_log_hardware_init();
        MOLT_LOG_I("Test", "rtt only");
    });
    EXPECT_TRUE(debug_log.empty()) << debug_log;
    // The fixture adds its log handler before the body runs, so result.log holds even the messages
    // logged before the hardware setup.
    EXPECT_NE(plain(result.log).find("[I][MoltHalLog] Logs initialized [level \"debug\", output "
                                     "\"RTT\"]"),
              std::string::npos)
        << result.log;
}

TEST_F(SerialTest, AcquiringTheLogPortStopsTheLogAndReleaseResumesIt) {
    run_ok([] {
        molt_hal_log_init(MoltLogLevelInfo, MoltHalLogOutputSerial);
        molt_hal_log_hardware_init();
        MOLT_LOG_I("Test", "before");
        // Acquiring takes the port away from the log. The handle stays valid for the caller until
        // it is released below.
        MoltHalSerialHandle* handle = molt_hal_serial_control_acquire(MoltHalSerialIdUartPio);
        EXPECT_NE(handle, nullptr);
        EXPECT_TRUE(molt_hal_serial_control_is_busy(MoltHalSerialIdUartPio));
        // A second user is refused while the port is held.
        EXPECT_EQ(molt_hal_serial_control_acquire(MoltHalSerialIdUartPio), nullptr);
        // Dropped, not queued: the text must be missing from the wire even after the port goes
        // back to the log.
        MOLT_LOG_I("Test", "while held");
        // The new holder sets the port up itself before using it, although the log was already
        // sending on it.
        molt_hal_serial_init(handle, 115200);
        const uint8_t own[] = {'o', 'w', 'n', '\n'};
        molt_hal_serial_tx(handle, own, sizeof(own), 0);
        uint8_t rx[4];
        // Nothing was injected, so the call returns 0 at once instead of waiting for bytes.
        EXPECT_EQ(molt_hal_serial_rx_data_non_blocking(handle, rx, sizeof(rx)), 0u);
        EXPECT_TRUE(molt_hal_serial_tx_ready(handle));
        // Hands the port back to the log. The test makes no further call to reopen it, and the
        // next message must already appear on the wire.
        molt_hal_serial_control_release(handle);
        EXPECT_FALSE(molt_hal_serial_control_is_busy(MoltHalSerialIdUartPio));
        MOLT_LOG_I("Test", "after");
    });
    const std::string wire = plain(debug_log);
    const size_t before = wire.find("[I][Test] before");
    const size_t own = wire.find("own");
    const size_t after = wire.find("[I][Test] after");
    ASSERT_NE(before, std::string::npos) << wire;
    ASSERT_NE(own, std::string::npos) << wire;
    // Searches the raw bytes: the holder's '\n' goes out as it is, while log lines end in "\r\n".
    // An inserted '\r' would make this search fail.
    EXPECT_NE(debug_log.find("own\n"), std::string::npos);
    ASSERT_NE(after, std::string::npos) << wire;
    EXPECT_LT(before, own);
    EXPECT_LT(own, after);
    EXPECT_EQ(wire.find("while held"), std::string::npos) << wire;
}

TEST_F(SerialTest, LoggingConfigMovesAndStopsTheLog) {
    std::string uart0;
    // Installed before the run so that no byte sent on UART0 is missed. The fixture's debug_log
    // collects the other port, and together they show where each message went.
    chip->uart_0.set_tx_sink([&](uint8_t b) { uart0.push_back(static_cast<char>(b)); });
    run_ok([] {
        molt_hal_log_init(MoltLogLevelInfo, MoltHalLogOutputSerial);
        molt_hal_log_hardware_init();
        // Moves the log rather than copying it: the next message must be on UART0 and absent from
        // the debug pin.
        molt_hal_serial_control_set_logging_config(MoltHalSerialIdUart0, 115200);
        MOLT_LOG_I("Test", "on uart0");
        // MoltHalSerialIdMax stands for no port at all, so the log leaves UART0 and goes to
        // neither wire.
        molt_hal_serial_control_set_logging_config(MoltHalSerialIdMax, 115200);
        MOLT_LOG_I("Test", "nowhere");
    });
    EXPECT_NE(plain(uart0).find("[I][Test] on uart0\r\n"), std::string::npos) << uart0;
    EXPECT_EQ(debug_log.find("on uart0"), std::string::npos);
    EXPECT_EQ(uart0.find("nowhere"), std::string::npos);
    EXPECT_EQ(debug_log.find("nowhere"), std::string::npos);
}

TEST_F(SerialTest, LoggingConfigBeforeTheArbiterDoesNothing) {
    // Without the arbiter's init this call returns quietly. The baud rate is checked even so:
    // LogBaudTooLow makes the same call with 599 and crashes.
    run_ok([] { molt_hal_serial_control_set_logging_config(MoltHalSerialIdUartPio, 1500000); });
    EXPECT_TRUE(debug_log.empty());
}

// Carries its own message, because the serial port reports some misuse with a text of its own and
// the rest through molt_check.
struct Misuse {
    const char* name;
    std::function<void()> body;
    const char* message;
};

class SerialMisuseTest : public HalFixture, public ::testing::WithParamInterface<Misuse> {};

TEST_P(SerialMisuseTest, IsFatal) { run_crash(GetParam().body, GetParam().message); }

MoltHalSerialHandle* uart0_handle() {
    static bool started = false;
    if (!started) {
        molt_hal_serial_control_init();
        started = true;
    }
    return molt_hal_serial_control_acquire(MoltHalSerialIdUart0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialMisuseTest,
    ::testing::Values(
        Misuse{"NullHandle", [] { molt_hal_serial_init(nullptr, 9600); },
               "Serial: handle is NULL"},
        Misuse{"InitTwice",
               [] {
                   MoltHalSerialHandle* h = uart0_handle();
                   molt_hal_serial_init(h, 9600);
                   // The first init is valid, so the crash comes from repeating it on a port that
                   // is already set up.
                   molt_hal_serial_init(h, 9600);
               },
               kCheckFailed},
        Misuse{"BadDataBits",
               [] {
                   MoltHalSerialHandle* h = uart0_handle();
                   molt_hal_serial_init(h, 9600);
                   // The cast passes a value the port must refuse, next to valid parity and stop
                   // bits. The next two cases vary one setting each in the same way, and the
                   // message shows which of the three checks fired.
                   molt_hal_serial_set_config(h, static_cast<MoltHalSerialConfigDataBits>(4),
                                              MoltHalSerialConfigParityNone,
                                              MoltHalSerialConfigStopBits1);
               },
               "Serial: Invalid data bits"},
        Misuse{"BadParity",
               [] {
                   MoltHalSerialHandle* h = uart0_handle();
                   molt_hal_serial_init(h, 9600);
                   molt_hal_serial_set_config(h, MoltHalSerialConfigDataBits8,
                                              static_cast<MoltHalSerialConfigParity>(3),
                                              MoltHalSerialConfigStopBits1);
               },
               "Serial: Invalid parity"},
        Misuse{"BadStopBits",
               [] {
                   MoltHalSerialHandle* h = uart0_handle();
                   molt_hal_serial_init(h, 9600);
                   molt_hal_serial_set_config(h, MoltHalSerialConfigDataBits8,
                                              MoltHalSerialConfigParityNone,
                                              static_cast<MoltHalSerialConfigStopBits>(2));
               },
               "Serial: Invalid stop bits"},
        Misuse{"AsyncWithoutCallback",
               [] {
                   MoltHalSerialHandle* h = uart0_handle();
                   molt_hal_serial_init(h, 9600);
                   // No callback has been set, so received bytes would have nobody to go to.
                   molt_hal_serial_async_rx_start(h, false);
               },
               kCheckFailed},
        Misuse{"ControlInitTwice",
               [] {
                   molt_hal_serial_control_init();
                   molt_hal_serial_control_init();
               },
               kCheckFailed},
        Misuse{"LogBaudTooLow",
               [] { molt_hal_serial_control_set_logging_config(MoltHalSerialIdUartPio, 599); },
               kCheckFailed},
        Misuse{"FlowControlWithoutPins",
               [] {
                   MoltHalSerialHandle* h = uart0_handle();
                   molt_hal_serial_init(h, 9600);
                   molt_hal_serial_set_hw_flow_control(h, MoltHalSerialHwFlowControlRtsCts);
               },
               kCheckFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// UART0 through the arbiter, with bytes paced on the wire in simulated time.
struct UartTest : HalFixture {
    // An empty config drops the fixture's uart_instant, so bytes take their time on the wire. The
    // delays in the tests below depend on this.
    sim::ChipConfig chip_config() override { return {}; }
    void SetUp() override {
        HalFixture::SetUp();
        chip->uart_0.set_tx_sink([this](uint8_t b) { wire.push_back(static_cast<char>(b)); });
    }
    std::string wire;
};

// State shared between a test and on_rx. The test reads it after the run, so it has to outlive the
// body.
struct RxProbe {
    int calls = 0;
    // The events of all calls ORed together, since a test cannot rely on two conditions arriving
    // in one call.
    uint32_t events = 0;
    // When false, on_rx leaves the bytes in the port and just counts the call.
    bool consume = true;
    std::string bytes;
};

// Reads once per call, at most 64 bytes. Anything beyond that stays in the port for a later call.
void on_rx(MoltHalSerialHandle* handle, MoltHalSerialRxEvent events, void* context) {
    auto* probe = static_cast<RxProbe*>(context);
    probe->calls++;
    probe->events |= events;
    if (probe->consume) {
        uint8_t buffer[64];
        const size_t n = molt_hal_serial_rx_data_non_blocking(handle, buffer, sizeof(buffer));
        probe->bytes.append(reinterpret_cast<const char*>(buffer), n);
    }
}

// Use once per run, because a second init of the arbiter fails a check. A refused port crashes
// here, which run_ok reports, instead of handing a null handle to the calls that follow.
MoltHalSerialHandle* open_uart0(uint32_t baud) {
    molt_hal_serial_control_init();
    MoltHalSerialHandle* handle = molt_hal_serial_control_acquire(MoltHalSerialIdUart0);
    molt_check(handle);
    molt_hal_serial_init(handle, baud);
    return handle;
}

TEST_F(UartTest, ShortBurstIsDeliveredByTheReceiveTimeoutAsIdle) {
    RxProbe probe;
    run_ok([&] {
        MoltHalSerialHandle* handle = open_uart0(115200);
        // Has to come before the receive start, which crashes when no callback is set.
        molt_hal_serial_set_callback(handle, nullptr, &on_rx, &probe);
        molt_hal_serial_async_rx_start(handle, true);
        chip->uart_0.inject_rx({'h', 'e', 'l', 'l', 'o'});
        // Five bytes of 10 bits take about 0.43 ms at 115200 baud, which leaves over 4 ms of
        // silence for the receive timeout to fire.
        molt_delay_ms(5);
        molt_hal_serial_async_rx_stop(handle);
    });
    EXPECT_EQ(probe.bytes, "hello");
    EXPECT_TRUE(probe.events & MoltHalSerialRxEventIdle);
    EXPECT_FALSE(probe.events & MoltHalSerialRxEventData);  // below the half-full trigger
}

TEST_F(UartTest, LineErrorsAreReported) {
    RxProbe probe;
    run_ok([&] {
        MoltHalSerialHandle* handle = open_uart0(115200);
        molt_hal_serial_set_callback(handle, nullptr, &on_rx, &probe);
        molt_hal_serial_async_rx_start(handle, true);
        // Each byte carries one error flag, framing on 'x' and parity on 'y', so both reports must
        // come from separate bytes.
        chip->uart_0.inject_rx('x', sim::uart_reg::kDrFe);
        chip->uart_0.inject_rx('y', sim::uart_reg::kDrPe);
        molt_delay_ms(5);
    });
    EXPECT_TRUE(probe.events & MoltHalSerialRxEventFrameError);
    EXPECT_TRUE(probe.events & MoltHalSerialRxEventParityError);
}

TEST_F(UartTest, AConsumerThatCannotTakeBytesIsNotCalledOverAndOver) {
    RxProbe probe;
    probe.consume = false;  // its buffer is full
    run_ok([&] {
        MoltHalSerialHandle* handle = open_uart0(115200);
        molt_hal_serial_set_callback(handle, nullptr, &on_rx, &probe);
        molt_hal_serial_async_rx_start(handle, false);
        chip->uart_0.inject_rx(std::vector<uint8_t>(20, 'z'));
        // The 20 bytes arrive within about 1.7 ms. An interrupt that kept firing for unread bytes
        // would have the remaining 18 ms to run up the call count.
        molt_delay_ms(20);
        // The bytes wait in the FIFO for the consumer.
        uint8_t buffer[32];
        EXPECT_EQ(molt_hal_serial_rx_data_non_blocking(handle, buffer, sizeof(buffer)), 20u);
    });
    // At least one call proves that the consumer was told. The upper limit leaves room for a few
    // separate triggers but not for a loop.
    EXPECT_GE(probe.calls, 1);
    EXPECT_LE(probe.calls, 4);
}

// State shared by the task, which sends the first bytes, and on_tx, which sends the rest.
struct TxProbe {
    MoltHalSerialHandle* handle = nullptr;
    const std::string* text = nullptr;
    size_t next = 0;
    int completions = 0;
};

// Sends until the port has no room or the text ends, and leaves `next` at the first unsent byte so
// that the following call carries on from there. Once the text is used up it sends nothing.
void feed(TxProbe& probe) {
    while (probe.next < probe.text->size() && molt_hal_serial_tx_ready(probe.handle)) {
        molt_hal_serial_tx_non_blocking(probe.handle,
                                        static_cast<uint8_t>((*probe.text)[probe.next++]));
    }
}

// The transmit-complete interrupt refills the FIFO, as the command line's UART transport does.
void on_tx(MoltHalSerialHandle*, MoltHalSerialTxEvent, void* context) {
    auto* probe = static_cast<TxProbe*>(context);
    probe->completions++;
    feed(*probe);
}

TEST_F(UartTest, TransmitInterruptKeepsOutputFlowingPastAFullFifo) {
    const std::string text(200, 'q');
    TxProbe probe;
    probe.text = &text;
    run_ok([&] {
        // The handle is stored before the callback is installed, because on_tx passes it on
        // through feed().
        probe.handle = open_uart0(115200);
        molt_hal_serial_set_callback(probe.handle, &on_tx, nullptr, &probe);
        // A transmit callback is enough to pass the check that AsyncWithoutCallback trips; the
        // receive callback is null here.
        molt_hal_serial_async_rx_start(probe.handle, false);
        {
            // feed() reads and advances `next` here and in on_tx. An interrupt in the middle could
            // send a byte twice or skip one. The block ends before the delay, so the interrupts
            // can then do the rest.
            molt::CriticalSection critical;
            feed(probe);
        }
        molt_delay_ms(40);  // 200 bytes take about 17 ms at 115200 baud
    });
    EXPECT_EQ(wire, text);
    // The first fill cannot hold all 200 bytes, and neither can a single refill, so the output
    // must have been restarted at least twice.
    EXPECT_GE(probe.completions, 2);
}

}  // namespace
