// A chip UART wired to a pseudo-terminal: the terminal sees what the UART sends, what it types
// reaches the UART's receive FIFO at the UART's own rate, the link name stays put, and no
// terminal (or one that comes and goes) never holds the chip up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <sim/chip/uart.h>
#include <sim/endpoints/uart_pty.h>

namespace {

using namespace sim::uart_reg;
using sim::serial::UartPty;

// The UART set up as a driver would: divisors for `baud` at 150 MHz, 8N1, FIFOs on, enabled.
void configure(sim::Uart& uart, uint32_t baud) {
    const uint32_t div = static_cast<uint32_t>(150000000ull * 4 / baud);
    uart.write_reg(kIbrd, div / 64);
    uart.write_reg(kFbrd, div % 64);
    uart.write_reg(kLcrH, (3u << 5) | kLcrFen);
    uart.write_reg(kCr, kCrUarten | kCrTxe | kCrRxe);
}

void send(sim::Uart& uart, const std::string& text) {
    for (char c : text) {
        while (uart.read_reg(kFr) & kFrTxff) {
            simcore::busy_wait_us(10);
        }
        uart.write_reg(kDr, static_cast<uint8_t>(c));
    }
}

// Opens the terminal side as a terminal program does.
int open_terminal(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

void type(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Reads from the terminal until `text` has come (or five seconds of host time passed).
std::string read_until(int fd, const std::string& text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
        }
    }
    return got;
}

// Runs the UART's receive side until `count` bytes have been taken from its FIFO (or `limit_us`
// of simulated time passed), keeping when each one was read.
struct Received {
    std::string data;
    std::vector<uint64_t> at_us;
    bool error_flags = false;
};
Received receive(sim::Uart& uart, size_t count, uint64_t limit_us) {
    Received r;
    const uint64_t end = simcore::now_us() + limit_us;
    while (r.data.size() < count && simcore::now_us() < end) {
        simcore::switch_point();  // takes posted terminal input
        while (!(uart.read_reg(kFr) & kFrRxfe)) {
            const uint32_t v = uart.read_reg(kDr);
            r.error_flags |= (v & 0xF00) != 0;
            r.data.push_back(static_cast<char>(v & 0xFF));
            r.at_us.push_back(simcore::now_us());
        }
        simcore::busy_wait_us(2);
    }
    return r;
}

void run(std::function<void()> body) {
    const simcore::TaskRun result = simcore::run_task(std::move(body));
    ASSERT_TRUE(result.finished) << result.message;
    ASSERT_FALSE(result.halted) << result.message;
}

std::string temp_dir() {
    char templ[] = "/tmp/uart_pty_test.XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir ? dir : "";
}

TEST(UartPty, TransmittedBytesReachTheTerminal) {
    run([] {
        sim::Uart uart(1);
        configure(uart, 1500000);
        UartPty pty(uart);
        ASSERT_TRUE(pty.ok());
        const int fd = open_terminal(pty.pty_path());
        ASSERT_GE(fd, 0);
        const std::string text = "control>: \r\nabcdefghijklmnopqrstuvwxyz0123456789-end\r\n";
        send(uart, text);
        simcore::busy_wait_us(1000);
        EXPECT_EQ(read_until(fd, "-end\r\n"), text);
        EXPECT_EQ(pty.output_dropped(), 0u);
        close(fd);
    });
}

// Typed bytes go onto the line no faster than the UART's frame rate and in order; a driver
// that empties its FIFO in time sees no overrun even for a burst much longer than the FIFO.
// One simulated core per process: each rate is its own test.
class UartPtyRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UartPtyRate, TypedBytesArriveAtTheConfiguredRate) {
    {
        const uint32_t baud = GetParam();
        run([baud] {
            sim::Uart uart(1);
            configure(uart, baud);
            UartPty pty(uart);
            const int fd = open_terminal(pty.pty_path());
            ASSERT_GE(fd, 0);
            std::string burst;
            for (int i = 0; i < 200; i++) {
                burst.push_back(static_cast<char>('!' + i % 90));
            }
            type(fd, burst);
            ASSERT_TRUE(pty.wait_terminal_bytes(burst.size()));
            const uint64_t start = simcore::now_us();
            const uint64_t frame_ns = 10ull * 1000000000ull / uart.baud();
            const Received r = receive(uart, burst.size(), 400 * frame_ns / 1000 + 10000);
            EXPECT_EQ(r.data, burst);
            EXPECT_FALSE(r.error_flags);
            ASSERT_EQ(r.at_us.size(), burst.size());
            // n bytes need n frame times on the wire.
            for (size_t i = 0; i < r.at_us.size(); i += 37) {
                EXPECT_GE((r.at_us[i] - start) * 1000, (i + 1) * frame_ns - 1000) << "byte " << i;
            }
            const uint64_t total_us = r.at_us.back() - start;
            EXPECT_LE(total_us * 1000, (burst.size() + 4) * frame_ns + 20000);
            EXPECT_EQ(pty.line_backlog(), 0u);
            close(fd);
        });
    }
}

// A firmware that gets to its FIFO late (in real time: its thread held up while the clock runs
// on) loses nothing the terminal typed: the line waits while the FIFO is full and goes on as
// soon as entries are taken out.
TEST(UartPty, TypedBytesWaitWhileTheFifoIsFull) {
    run([] {
        sim::Uart uart(1);
        configure(uart, 1500000);
        UartPty pty(uart);
        const int fd = open_terminal(pty.pty_path());
        ASSERT_GE(fd, 0);
        std::string burst;
        for (int i = 0; i < 300; i++) {
            burst.push_back(static_cast<char>('0' + i % 75));
        }
        type(fd, burst);
        ASSERT_TRUE(pty.wait_terminal_bytes(burst.size()));
        // Nobody reads for ten times as long as the burst takes on the wire.
        for (int i = 0; i < 200; i++) {
            simcore::switch_point();
            simcore::busy_wait_us(100);
        }
        EXPECT_EQ(uart.rx_level(), kFifoDepth);
        EXPECT_EQ(uart.raw_interrupts() & kIntOe, 0u) << "overrun";
        EXPECT_EQ(pty.line_backlog() + uart.rx_line_pending(), burst.size() - kFifoDepth);
        // Now the firmware reads, a few entries at a time with pauses.
        std::string got;
        bool errors = false;
        const uint64_t end = simcore::now_us() + 1'000'000;
        while (got.size() < burst.size() && simcore::now_us() < end) {
            for (int k = 0; k < 5 && !(uart.read_reg(kFr) & kFrRxfe); k++) {
                const uint32_t v = uart.read_reg(kDr);
                errors |= (v & 0xF00) != 0;
                got.push_back(static_cast<char>(v & 0xFF));
            }
            simcore::busy_wait_us(300);
        }
        EXPECT_EQ(got, burst);
        EXPECT_FALSE(errors);
        EXPECT_EQ(uart.raw_interrupts() & kIntOe, 0u) << "overrun";
        close(fd);
    });
}

INSTANTIATE_TEST_SUITE_P(Rates, UartPtyRate, ::testing::Values(1500000u, 115200u, 9600u),
                         [](const auto& info) { return std::to_string(info.param); });

// Bytes typed while the UART is not set up are lost on the line, as on a real one, and do not
// disturb it once it is.
TEST(UartPty, BytesBeforeTheUartIsSetUpAreLostHarmlessly) {
    run([] {
        sim::Uart uart(1);
        UartPty pty(uart);
        const int fd = open_terminal(pty.pty_path());
        type(fd, "early bytes");
        ASSERT_TRUE(pty.wait_terminal_bytes(11));
        simcore::switch_point();
        simcore::busy_wait_us(100);
        EXPECT_EQ(uart.rx_level(), 0u);
        configure(uart, 1500000);
        type(fd, "late");
        ASSERT_TRUE(pty.wait_terminal_bytes(15));
        const Received r = receive(uart, 4, 10000);
        EXPECT_EQ(r.data, "late");
        close(fd);
    });
}

// The line stays while terminals come and go: what the UART sends before the first one opens
// waits for it, typing works on every session, and a later session gets later output.
TEST(UartPty, TerminalsMayComeAndGo) {
    run([] {
        sim::Uart uart(1);
        configure(uart, 1500000);
        UartPty pty(uart);
        send(uart, "banner\r\ncontrol>: ");
        simcore::busy_wait_us(500);
        for (int session = 0; session < 3; session++) {
            SCOPED_TRACE(session);
            const int fd = open_terminal(pty.pty_path());
            ASSERT_GE(fd, 0);
            if (session == 0) {
                EXPECT_EQ(read_until(fd, "control>: "), "banner\r\ncontrol>: ");
            }
            const std::string typed = "cmd" + std::to_string(session);
            const uint64_t before = pty.terminal_bytes();
            type(fd, typed);
            ASSERT_TRUE(pty.wait_terminal_bytes(before + typed.size()));
            EXPECT_EQ(receive(uart, typed.size(), 10000).data, typed);
            const std::string reply = "reply" + std::to_string(session) + "\r\n";
            send(uart, reply);
            simcore::busy_wait_us(500);
            EXPECT_EQ(read_until(fd, reply), reply);
            close(fd);
        }
    });
}

// Nobody reading: the UART keeps sending at its own pace, the bridge drops what no buffer can
// hold, and a terminal that opens later catches up and then gets new output.
TEST(UartPty, NoReaderNeverHoldsTheUartUp) {
    run([] {
        sim::Uart uart(1);
        configure(uart, 1500000);
        UartPty pty(uart);
        const std::string block(1000, 'x');
        const uint64_t start = simcore::now_us();
        for (int i = 0; i < 300; i++) {
            send(uart, block);
        }
        simcore::busy_wait_us(1000);
        // 300000 bytes of ten bits at 1.5 Mbit/s: 2 s on the wire, nothing more.
        EXPECT_LE(simcore::now_us() - start, 2'100'000u);
        const int fd = open_terminal(pty.pty_path());
        ASSERT_GE(fd, 0);
        // Catch up with whatever was kept.
        size_t caught_up = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (caught_up + pty.output_dropped() < 300000u &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(fd, buf, sizeof buf);
                caught_up += n > 0 ? static_cast<size_t>(n) : 0;
            }
        }
        EXPECT_GT(caught_up, 0u);
        EXPECT_EQ(caught_up + pty.output_dropped(), 300000u);
        send(uart, "after\r\n");
        simcore::busy_wait_us(500);
        EXPECT_EQ(read_until(fd, "after\r\n"), "after\r\n");
        close(fd);
    });
}

TEST(UartPty, KeepsAStableLink) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/uart";
    const std::string file = dir + "/plain";
    run([&] {
        sim::Uart uart(1);
        configure(uart, 1500000);
        std::string first_path;
        {
            UartPty first(uart);
            ASSERT_TRUE(first.set_link_path(link));
            first_path = first.pty_path();
            char target[PATH_MAX] = {};
            ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(std::string(target), first.pty_path());
            // The link opens the terminal.
            const int fd = open_terminal(link);
            ASSERT_GE(fd, 0);
            send(uart, "via link");
            simcore::busy_wait_us(200);
            EXPECT_EQ(read_until(fd, "via link"), "via link");
            close(fd);
        }
        // Gone with its bridge.
        struct stat st {};
        EXPECT_NE(lstat(link.c_str(), &st), 0);

        // A stale link is replaced; a file that is not a link is never touched.
        ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
        const int f = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(f, 0);
        close(f);
        UartPty second(uart);
        EXPECT_TRUE(second.set_link_path(link));
        EXPECT_FALSE(second.set_link_path(file));
        EXPECT_TRUE(lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        {
            // A bridge whose link another one took over leaves it alone when it goes.
            UartPty third(uart);
            ASSERT_TRUE(third.set_link_path(dir + "/other"));
            ASSERT_TRUE(second.set_link_path(dir + "/other"));
        }
        char target[PATH_MAX] = {};
        ASSERT_GT(readlink((dir + "/other").c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), second.pty_path());
    });
    unlink(file.c_str());
    unlink(link.c_str());
    rmdir(dir.c_str());
}

}  // namespace

namespace {

// A terminal connected before the bridge hands its line over (as the simulator does when it
// re-executes itself at a chip reset) keeps working with the bridge that adopts it.
TEST(UartPty, HandedOverLineKeepsItsTerminal) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/uart";
    run([&] {
        sim::Uart uart(1);
        configure(uart, 1500000);
        auto first = std::make_unique<UartPty>(uart);
        ASSERT_TRUE(first->set_link_path(link));
        const std::string path = first->pty_path();
        const int fd = open_terminal(link);
        ASSERT_GE(fd, 0);
        const int handed = first->release();
        ASSERT_GE(handed, 0);
        EXPECT_EQ(fcntl(handed, F_GETFD) & FD_CLOEXEC, 0);  // survives exec
        first.reset();
        struct stat st {};
        EXPECT_EQ(lstat(link.c_str(), &st), 0);  // the released bridge left the link

        UartPty second(uart, handed);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(second.pty_path(), path);
        EXPECT_TRUE(second.set_link_path(link));
        type(fd, "still here");
        ASSERT_TRUE(second.wait_terminal_bytes(10));
        EXPECT_EQ(receive(uart, 10, 10000).data, "still here");
        send(uart, "and back\r\n");
        simcore::busy_wait_us(500);
        EXPECT_EQ(read_until(fd, "and back\r\n"), "and back\r\n");
        close(fd);
    });
    rmdir(dir.c_str());
}

}  // namespace
