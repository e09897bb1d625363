// The UART echo application and its command on the simulated UART0, bytes paced on the wire in
// simulated time.
#include <gtest/gtest.h>
#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/string.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/serial_control.h>
#include <sim/chip/chip.h>
#include <uart_echo/uart_echo.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char kIdle[] = "\r\nDetect IDLE\r\n";
constexpr const char kUsage[] =
    "Usage: uart_echo <COMMAND>\r\n"
    "Where <COMMAND> is:\r\n"
    "\tstart \tStart the UART echo application\r\n"
    "\tstop \tStop the UART echo application\r\n";
constexpr const char kAlreadyRunning[] = "UART echo application is already running\r\n";
constexpr const char kNotRunning[] = "UART echo application is not running\r\n";

void collect(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

// Runs the command as the command thread would and returns what it printed.
std::string command(const char* arguments) {
    std::string out;
    molt_thread_set_stdout_callback(&collect, &out);
    MoltString* args = molt_string_alloc_set_str(arguments);
    uart_echo_cli(nullptr, args, nullptr);
    molt_string_free(args);
    molt_thread_stdout_flush();
    molt_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// `text` without every idle announcement.
std::string without_idle(std::string text) {
    for (size_t at; (at = text.find(kIdle)) != std::string::npos;) {
        text.erase(at, sizeof(kIdle) - 1);
    }
    return text;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        count++;
    }
    return count;
}

// A simulated chip with the serial control running; the body runs in a firmware thread (so it
// has its own standard output) while the test collects what UART0 sends.
struct UartEchoTest : ::testing::Test {
    static constexpr uint64_t kTimeoutUs = 60'000'000;  // simulated

    void SetUp() override {
        simcore::init({});
        chip = std::make_unique<sim::Chip>(sim::ChipConfig{});
        chip->prepare_boot();
        chip->uart_0.set_tx_sink([this](uint8_t b) { wire.push_back(static_cast<char>(b)); });
    }

    // Lets the body run; records a failure unless it finished without a crash.
    void run(std::function<void()> body) {
        state_ = std::make_unique<State>();
        state_->body = std::move(body);
        State* state = state_.get();
        simcore::boot([state] {
            krn_task_create_static(&task_entry, "Test", 1024, state, 16, state->stack, &state->tcb);
            krn_start_scheduler();
        });
        simcore::run_until_condition([state] { return state->finished; }, kTimeoutUs);
        log = state->log;
        EXPECT_FALSE(simcore::halted()) << simcore::halt_message() << "\n" << log;
        EXPECT_TRUE(state->finished) << log;
    }

    std::unique_ptr<sim::Chip> chip;
    std::string wire;  // what UART0 sent
    std::string log;   // the log of the run

  private:
    struct State {
        std::function<void()> body;
        bool finished = false;
        std::string log;
        KrnTcb tcb{};
        uint32_t stack[1024] = {};
    };

    static void capture(const uint8_t* data, size_t size, void* context) {
        static_cast<State*>(context)->log.append(reinterpret_cast<const char*>(data), size);
    }

    static int32_t body_thread(void* context) {
        static_cast<State*>(context)->body();
        return 0;
    }

    static void task_entry(void* param) {
        auto* state = static_cast<State*>(param);
        molt_log_add_handler({&capture, state});
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_hal_serial_control_init();
        MoltThread* thread = molt_thread_alloc_ex("Body", 8192, &body_thread, state);
        molt_thread_start(thread);
        molt_thread_join(thread);
        molt_thread_free(thread);
        state->finished = true;
        krn_task_suspend(nullptr);
    }

    std::unique_ptr<State> state_;
};

TEST_F(UartEchoTest, EchoesAShortBurstThenAnnouncesTheIdleLine) {
    uint32_t baud = 0;
    unsigned frame_bits = 0;
    run([&] {
        EXPECT_EQ(command("start"), "");
        EXPECT_TRUE(molt_hal_serial_control_is_busy(MoltHalSerialIdUart0));
        baud = chip->uart_0.baud();
        frame_bits = chip->uart_0.frame_bits();
        chip->uart_0.inject_rx(bytes_of("hello"));
        molt_delay_ms(10);
        EXPECT_EQ(command("stop"), "");
    });
    EXPECT_NEAR(baud, UART_ECHO_BAUD_RATE, UART_ECHO_BAUD_RATE / 100);
    EXPECT_EQ(frame_bits, 10u);  // start, 8 data bits, no parity, 1 stop bit
    EXPECT_EQ(wire, std::string("hello") + kIdle);
}

TEST_F(UartEchoTest, EchoesALongBurstInOrder) {
    std::string sent;
    for (int i = 0; i < 700; i++) {
        sent.push_back(static_cast<char>('!' + i % 90));
    }
    run([&] {
        command("start");
        chip->uart_0.inject_rx(bytes_of(sent));
        molt_delay_ms(5);
        molt_delay_ms(100);  // about 30 ms on the line each way at 230400 baud
        command("stop");
    });
    EXPECT_EQ(without_idle(wire), sent);
    // The line goes idle once, when the burst ends (the FIFO-level interrupts carry the rest).
    EXPECT_GE(count_of(wire, kIdle), 1u);
    EXPECT_TRUE(wire.ends_with(kIdle)) << wire;
}

TEST_F(UartEchoTest, AFloodWhileTheWorkerCannotRunDropsWhatDoesNotFit) {
    std::string sent;
    for (int i = 0; i < 3000; i++) {
        sent.push_back(static_cast<char>('a' + i % 26));
    }
    run([&] {
        command("start");
        // Above the worker: the receive interrupt alone fills the buffer while the line floods.
        molt_thread_set_current_priority(MoltThreadPriorityHigh);
        chip->uart_0.inject_rx(bytes_of(sent));
        molt_delay_us(200'000);  // busy: 3000 bytes take about 130 ms
        molt_thread_set_current_priority(MoltThreadPriorityNormal);
        molt_delay_ms(200);  // the buffered bytes go back out in about 90 ms
        // Still serving the line afterwards.
        wire.clear();
        chip->uart_0.inject_rx(bytes_of("again"));
        molt_delay_ms(10);
        EXPECT_EQ(wire, std::string("again") + kIdle);
        command("stop");
    });
}

TEST_F(UartEchoTest, AFloodKeepsTheOldestBytesThatFit) {
    std::string sent;
    for (int i = 0; i < 3000; i++) {
        sent.push_back(static_cast<char>('a' + i % 26));
    }
    run([&] {
        command("start");
        molt_thread_set_current_priority(MoltThreadPriorityHigh);
        chip->uart_0.inject_rx(bytes_of(sent));
        molt_delay_us(200'000);
        molt_thread_set_current_priority(MoltThreadPriorityNormal);
        molt_delay_ms(200);
        command("stop");
    });
    EXPECT_EQ(without_idle(wire), sent.substr(0, UART_ECHO_RX_BUFFER_SIZE));
    // Sent in full chunks, the transmit FIFO filled up and drained through its trigger level: the
    // transmit interrupt reported it (once; the port keeps it off until a non-blocking send arms
    // it again).
    EXPECT_EQ(count_of(molt::testing::plain(log), "[I][UartEcho] Transmit complete\r\n"), 1u)
        << log;
}

struct LineErrorCase {
    const char* name;
    uint32_t error;  // sim::uart_reg data-register error bit; 0: overrun the FIFO
    const char* text;
};

class UartEchoLineErrorTest : public UartEchoTest,
                              public ::testing::WithParamInterface<LineErrorCase> {};

TEST_P(UartEchoLineErrorTest, IsAnnounced) {
    const LineErrorCase& c = GetParam();
    run([&] {
        command("start");
        if (c.error) {
            chip->uart_0.inject_rx('x', c.error);
        } else {
            // With interrupts masked nobody empties the 32-entry FIFO while 40 bytes arrive.
            molt::CriticalSection critical;
            chip->uart_0.inject_rx(std::vector<uint8_t>(40, 'o'));
            molt_delay_us(3000);
        }
        molt_delay_ms(10);
        command("stop");
    });
    EXPECT_EQ(count_of(wire, c.text), 1u) << wire;
    // Only the error that happened is announced.
    for (const char* other : {"ORE", "FE", "BE", "PE"}) {
        const std::string text = std::string("\r\nDetect ") + other + "\r\n";
        if (text != c.text) {
            EXPECT_EQ(wire.find(text), std::string::npos) << wire;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartEchoLineErrorTest,
    ::testing::Values(LineErrorCase{"Framing", sim::uart_reg::kDrFe, "\r\nDetect FE\r\n"},
                      LineErrorCase{"Parity", sim::uart_reg::kDrPe, "\r\nDetect PE\r\n"},
                      LineErrorCase{"Break", sim::uart_reg::kDrBe, "\r\nDetect BE\r\n"},
                      LineErrorCase{"Overrun", 0, "\r\nDetect ORE\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartEchoTest, StopGivesThePortBackAndLeavesNothingBehind) {
    run([&] {
        const size_t free_before = memmgr_get_free_heap();
        UartEchoApp* app = uart_echo_app_start();
        uart_echo_app_stop(app);
        EXPECT_FALSE(molt_hal_serial_control_is_busy(MoltHalSerialIdUart0));
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        chip->uart_0.inject_rx(bytes_of("late"));
        molt_delay_ms(10);
        EXPECT_EQ(wire, "");
        // A fresh start serves the line again.
        app = uart_echo_app_start();
        chip->uart_0.inject_rx(bytes_of("back"));
        molt_delay_ms(10);
        uart_echo_app_stop(app);
    });
    EXPECT_EQ(wire, std::string("back") + kIdle);
}

TEST_F(UartEchoTest, StopWhileTheWorkerIsSendingWaitsForIt) {
    std::string sent;
    for (int i = 0; i < 1000; i++) {
        sent.push_back(static_cast<char>('A' + i % 26));
    }
    run([&] {
        command("start");
        // Let the whole burst pile up first, so the worker then sends chunk after chunk.
        molt_thread_set_current_priority(MoltThreadPriorityHigh);
        chip->uart_0.inject_rx(bytes_of(sent));
        molt_delay_us(60'000);
        molt_thread_set_current_priority(MoltThreadPriorityNormal);
        molt_delay_ms(20);  // about half of it is back on the line
        const size_t echoed_before_stop = wire.size();
        EXPECT_EQ(command("stop"), "");
        EXPECT_GT(echoed_before_stop, 0u);
        EXPECT_LT(echoed_before_stop, sent.size());
        EXPECT_FALSE(molt_hal_serial_control_is_busy(MoltHalSerialIdUart0));
    });
    // What was taken in before the stop still goes back out.
    EXPECT_EQ(without_idle(wire), sent);
}

struct CommandCase {
    const char* name;
    std::vector<const char*> arguments;
    std::vector<std::string> outputs;
};

class UartEchoCommandTest : public UartEchoTest,
                            public ::testing::WithParamInterface<CommandCase> {};

TEST_P(UartEchoCommandTest, Prints) {
    const CommandCase& c = GetParam();
    std::vector<std::string> outputs;
    run([&] {
        for (const char* arguments : c.arguments) {
            outputs.push_back(command(arguments));
        }
    });
    EXPECT_EQ(outputs, c.outputs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartEchoCommandTest,
    ::testing::Values(CommandCase{"StartTwice", {"start", "start"}, {"", kAlreadyRunning}},
                      CommandCase{"StopWhenNotRunning", {"stop"}, {kNotRunning}},
                      CommandCase{"StopTwice", {"start", "stop", "stop"}, {"", "", kNotRunning}},
                      CommandCase{"StartAgainAfterStop", {"start", "stop", "start"}, {"", "", ""}},
                      CommandCase{"NoArguments", {""}, {kUsage}},
                      CommandCase{"UnknownCommand", {"restart"}, {kUsage}},
                      CommandCase{"WordMustMatchWhole", {"starting"}, {kUsage}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
