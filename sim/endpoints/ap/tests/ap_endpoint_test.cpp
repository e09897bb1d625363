/*
 * Tests the line protocol that drives the application processor's I2C master, on three levels. The
 * first tests call parse_request alone. The fixture tests hand lines straight to handle_line in
 * device context, with a TestSlave answering at 0x69, and mostly compare whole reply strings. The
 * last test goes through a real Unix socket, because only there can a connection disappear in
 * mid-transaction. Changes to simulated state are mostly posted into the core, and run_until then
 * lets it run until the awaited reply is there.
 */
#include <gtest/gtest.h>

#include <kernel/simcore.h>
#include <sim/endpoints/ap_endpoint.h>
#include <sim/board/board.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "test_slave.h"

namespace sim {
namespace {

using namespace ap_protocol;

TEST(ApProtocolTest, RequestsThatParse) {
    Request r;
    std::string e;
    // The tag "7" comes first, then the command, the address in hexadecimal without a prefix, and
    // one segment per word: w0100 writes the bytes 01 00, r4 reads four.
    ASSERT_TRUE(parse_request("7 xfer 69 w0100 r4", r, e)) << e;
    EXPECT_EQ(r.tag, "7");
    const auto& x = std::get<Xfer>(r.body);
    EXPECT_EQ(x.address, 0x69);
    // ASSERT rather than EXPECT, since the next lines index the vector.
    ASSERT_EQ(x.segments.size(), 2u);
    EXPECT_EQ(x.segments[0].data, (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(x.segments[1].read_length, 4u);
    // The double space after the tag is accepted. The six words after "raw" give six ops: S, A69w,
    // W00, R, N and P.
    ASSERT_TRUE(parse_request("a-1  raw S A69w W00 R N P", r, e)) << e;
    EXPECT_EQ(std::get<Raw>(r.body).ops.size(), 6u);
    ASSERT_TRUE(parse_request("x xfer 69 w", r, e));  // address only
    ASSERT_TRUE(parse_request("1 watch on", r, e));
    EXPECT_TRUE(std::get<Watch>(r.body).on);
    for (const char* q : {"1 int", "1 id", "1 power", "1 time"}) {
        EXPECT_TRUE(parse_request(q, r, e)) << q;
    }
}

TEST(ApProtocolTest, RequestsThatDoNot) {
    // Several entries sit just past a limit: address 80 needs an eighth bit, w0 is half a byte,
    // r4000 and r100 are refused as a pair that adds up to 4100 bytes, and the long tag has 17
    // characters.
    const char* bad[] = {"",
                         "xfer 69 w00",
                         "1",
                         "1 xfer",
                         "1 xfer 80 w00",
                         "1 xfer 69",
                         "1 xfer 69 w0",
                         "1 xfer 69 wzz",
                         "1 xfer 69 r0",
                         "1 xfer 69 r4097",
                         "1 xfer 69 r4000 r100",
                         "1 raw",
                         "1 raw Q",
                         "1 raw A69x",
                         "1 raw W1",
                         "1 watch",
                         "1 int now",
                         "1 reboot",
                         "12345678901234567 int",
                         "1$ int"};
    for (const char* line : bad) {
        // Fresh for each line, so that a non-empty error text must come from this very call.
        Request r;
        std::string e;
        EXPECT_FALSE(parse_request(line, r, e)) << line;
        EXPECT_FALSE(e.empty());
    }
    Request r;
    std::string e;
    EXPECT_FALSE(parse_request(std::string(kMaxLine + 1, 'a'), r, e));
}

class ApEndpointTest : public ::testing::Test {
  protected:
    // Leaves the core unbooted: each test calls boot_idle_core itself and decides there whether a
    // slave is attached.
    void SetUp() override {
        simcore::init({});
        chip = std::make_unique<Chip>();
        chip->prepare_boot();
        board = Board::attach(*chip, config);
        // The fixture never calls start(), so this path is not opened.
        endpoint = std::make_unique<ApEndpoint>(*board, "unused");
    }
    // Sends one line from connection 1 and runs until a reply for its tag arrives.
    std::string ask(const std::string& line) {
        const std::string tag = line.substr(0, line.find(' '));
        std::string reply;
        simcore::post([&] {
            endpoint->handle_line(1, line, [&](const std::string& s) {
                // Events start with '*' and may arrive at any time while a watch is on; kept
                // apart, they cannot be mistaken for the answer to the request.
                if (s[0] == '*') {
                    events.push_back(s);
                } else {
                    reply = s;
                }
            });
        });
        // If the wait gives up, the failure names the request and ask() returns an empty string,
        // so the caller's comparison fails too.
        EXPECT_TRUE(testing::run_until([&] { return !reply.empty(); })) << line;
        return reply;
    }
    BoardConfig config;
    // The order from here to the endpoint matters: members are destroyed in reverse, so the
    // endpoint goes before the board it uses, and the board before its chip.
    std::unique_ptr<Chip> chip;
    std::unique_ptr<Board> board;
    std::unique_ptr<ApEndpoint> endpoint;
    testing::TestSlave slave;
    std::vector<std::string> events;
};

TEST_F(ApEndpointTest, TransactionsAndTheirReplies) {
    testing::boot_idle_core(*chip, &slave);
    // The first two bytes select the memory address, high byte first: aa lands at 0x0200 and bb at
    // 0x0201. A transaction that reads nothing answers "-".
    EXPECT_EQ(ask("1 xfer 69 w0200aabb"), "1 ok -");
    // Reads one byte past the two written; untouched memory gives 00.
    EXPECT_EQ(ask("2 xfer 69 w0200 r3"), "2 ok aabb00");
    EXPECT_EQ(ask("3 xfer 42 w00"), "3 nack address 0");
    // A raw reply has one word per op. N is a read too, the last one, refused with a NACK: it
    // returns bb from 0x0201.
    EXPECT_EQ(ask("4 raw S A69w W02 W01 S A69r N P"), "4 ok S ack ack ack S ack bb P");
    // A nack does not stop the remaining ops. With no device driving the bus the read gives ff.
    EXPECT_EQ(ask("5 raw S A42r R P"), "5 ok S nack ff P");
    EXPECT_EQ(ask("6 bogus"), "6 error unknown command bogus");
}

TEST_F(ApEndpointTest, ARequestWaitsWhileTheProcessorsOwnSoftwareHoldsTheMaster) {
    testing::boot_idle_core(*chip, &slave);
    bool own_done = false;
    simcore::post([&] {
        // The processor's software writes a CPU state (and more) just before the request comes.
        std::vector<uint8_t> data = {0x00, 0x40, 0x03, 0x00};
        // 40 bytes keep the master busy when the request arrives. After the two address bytes, 38
        // bytes go to 0x0040 up to 0x0065, clear of the 0x0200 that the request uses.
        data.resize(40, 0x5A);
        board->ap().master().run(ApI2cMaster::transaction(0x69, {{false, data, 0}}), true,
                                 [&](const ApI2cMaster::Result& r) {
                                     own_done = r.status == ApI2cMaster::Status::Ok;
                                 });
    });
    EXPECT_EQ(ask("1 xfer 69 w0200aabb"), "1 ok -");
    // Already set when the request's reply is in, so the software's transaction was not cut off by
    // it.
    EXPECT_TRUE(own_done);
    EXPECT_EQ(slave.memory[0x0040], 0x03);
    EXPECT_EQ(ask("2 xfer 69 w0200 r2"), "2 ok aabb");
}

TEST_F(ApEndpointTest, AnAddressOrByteWithoutAStartIsRefusedAndRunsNothing) {
    testing::boot_idle_core(*chip, &slave);
    // Empties the log, so that any entry found below would come from the refused requests.
    simcore::post([this] { chip->bus_cpu.clear_log(); });
    EXPECT_EQ(ask("1 raw A69r N P"),
              "1 error op 0 is an address outside a transaction (send S first); nothing ran");
    // Ops count from 0: S, A69w, W00, P, then W01 as op 4. The four valid ops before it do not run
    // either, as the empty log and the zero count below show.
    EXPECT_EQ(ask("2 raw S A69w W00 P W01"),
              "2 error op 4 is a write outside a transaction (send S first); nothing ran");
    EXPECT_EQ(ask("3 raw R"),
              "3 error op 0 is a read outside a transaction (send S first); nothing ran");
    EXPECT_TRUE(chip->bus_cpu.log().empty());
    EXPECT_EQ(slave.transactions, 0u);
    // Inside a transaction left open by an earlier request of the same connection, it runs.
    EXPECT_EQ(ask("4 raw S"), "4 ok S");
    EXPECT_EQ(ask("5 raw A69w W02 W00 P"), "5 ok ack ack ack P");
}

TEST_F(ApEndpointTest, FaultsStagedOnTheCpuBusActOnTheProcessorsMaster) {
    testing::boot_idle_core(*chip, &slave);
    simcore::post([this] { board->ap().master().set_stretch_timeout_us(2000); });
    EXPECT_EQ(ask("1 xfer 69 w0200aabb"), "1 ok -");
    I2cFault fault;
    // The posted lambdas read `fault` by reference when the core runs them, so it may change only
    // after the next ask() has let them run.
    fault.kind = I2cFault::Kind::Absent;
    simcore::post([&] { chip->bus_cpu.set_fault(0x69, fault); });
    EXPECT_EQ(ask("2 xfer 69 w0200 r2"), "2 nack address 0");
    fault.kind = I2cFault::Kind::NackByte;
    // Counted from 0 after the address byte: 02 and 00 pass, cc at index 2 is refused, and the
    // reply ends with that index.
    fault.byte_index = 2;
    simcore::post([&] { chip->bus_cpu.set_fault(0x69, fault); });
    EXPECT_EQ(ask("3 xfer 69 w0200ccdd"), "3 nack data 0 2");
    fault.kind = I2cFault::Kind::Timeout;
    simcore::post([&] { chip->bus_cpu.set_fault(0x69, fault); });
    EXPECT_EQ(ask("4 xfer 69 w0200 r2"), "4 timeout");
    simcore::post([&] {
        // The device's own fault is lifted first, so the timeout that follows comes from the stuck
        // bus alone.
        chip->bus_cpu.clear_fault(0x69);
        chip->bus_cpu.set_stuck(true);
    });
    EXPECT_EQ(ask("5 xfer 69 w0200 r2"), "5 timeout");
    simcore::post([&] { chip->bus_cpu.set_stuck(false); });
    // The refused byte never reached the device: the first write's value is still there.
    EXPECT_EQ(ask("6 xfer 69 w0200 r2"), "6 ok aabb");
}

TEST_F(ApEndpointTest, StaleTransmitBytesAreFlushedWhenAReadIsAddressed) {
    testing::boot_idle_core(*chip, &slave);
    EXPECT_EQ(ask("1 xfer 69 w0200aabb"), "1 ok -");
    // A byte left in the transmit FIFO (a reply written after its master had gone).
    simcore::post([this] { chip->i2c_1.write_reg(i2c_reg::kDataCmd, 0x77); });
    // Without the flush the stale 77 would be read in place of aa.
    EXPECT_EQ(ask("2 xfer 69 w0200 r2"), "2 ok aabb");
    EXPECT_EQ(slave.aborts, 1u);
    // A read that ends with a NACK leaves the FIFO alone; the next read flushes it.
    simcore::post([this] { chip->i2c_1.write_reg(i2c_reg::kDataCmd, 0x66); });
    EXPECT_EQ(ask("3 raw S A69w W02 W00 S A69r N P"), "3 ok S ack ack ack S ack aa P");
    EXPECT_EQ(slave.aborts, 2u);
}

TEST_F(ApEndpointTest, ErrorRepliesQuoteOnlyPrintableText) {
    testing::boot_idle_core(*chip, nullptr);
    EXPECT_EQ(ask(std::string("1 bog\x01us\xff\x1b[2J")),
              "1 error unknown command bog\\x01us\\xff\\x1b[2J");
    // The backslash itself is escaped as well, so a literal one in a request cannot look like an
    // escape in the reply.
    EXPECT_EQ(ask("2 xfer 69 q\\"), "2 error bad segment q\\x5c");
    const std::string reply = ask("3 raw " + std::string(500, 'Z'));
    EXPECT_LT(reply.size(), 120u) << reply;
}

TEST_F(ApEndpointTest, RequestsBeyondTheQueueAreRefusedInTheirTurn) {
    testing::boot_idle_core(*chip, &slave);
    std::vector<std::string> replies;
    // All 80 requests are handed over in one posted function, so they pile up behind the first.
    simcore::post([&] {
        for (int i = 0; i < 80; i++) {
            endpoint->handle_line(1, std::to_string(i) + " xfer 69 w0200 r2",
                                  [&](const std::string& s) { replies.push_back(s); });
        }
    });
    // ASSERT, because the loop below indexes all 80 replies.
    ASSERT_TRUE(testing::run_until([&] { return replies.size() == 80; }, 10'000'000));
    unsigned busy = 0;
    for (int i = 0; i < 80; i++) {
        const std::string tag = std::to_string(i) + " ";
        // rfind from position 0 tests for a prefix; the space in the tag keeps "1 " from matching
        // "10 ". Refused requests are answered in order as well, not ahead of those waiting.
        ASSERT_EQ(replies[i].rfind(tag, 0), 0u) << "reply " << i << ": " << replies[i];
        if (replies[i] == tag + "error busy") {
            busy++;
        } else {
            EXPECT_EQ(replies[i], tag + "ok 0000");
        }
    }
    EXPECT_EQ(busy, 80u - 65u);  // one on the bus, 64 waiting
}

TEST_F(ApEndpointTest, HeldInterruptsTimeOutTheTransaction) {
    testing::boot_idle_core(*chip, &slave);
    simcore::post([this] {
        // With this interrupt off the device side does not serve the transfer, and the wait ends
        // at the 2000 µs limit set next.
        simcore::irq_set_enabled(37, false);
        board->ap().master().set_stretch_timeout_us(2000);
    });
    EXPECT_EQ(ask("1 xfer 69 w0000 r2"), "1 timeout");
}

TEST_F(ApEndpointTest, InterruptLineLevelAndEvents) {
    testing::boot_idle_core(*chip, nullptr);
    EXPECT_EQ(ask("1 int"), "1 ok 1");
    EXPECT_EQ(ask("2 watch on"), "2 ok");
    Net& line = chip->gpio.net(board_pins::kCpuInt);
    // Nothing drives the line so far and it reads 1; this driver pulls it low and later lets go,
    // which brings the 1 back.
    const auto finger = line.add_driver("mcu");
    simcore::post([&] { line.drive(finger, Drive::Low); });
    EXPECT_EQ(ask("3 int"), "3 ok 0");
    ASSERT_EQ(events.size(), 1u);
    // Only the start is compared; what follows the level is left open.
    EXPECT_EQ(events[0].rfind("* int 0 ", 0), 0u);
    EXPECT_EQ(ask("4 watch off"), "4 ok");
    simcore::post([&] { line.drive(finger, Drive::Release); });
    EXPECT_EQ(ask("5 int"), "5 ok 1");
    // The level has changed back to 1, yet no second event came, because the watch was off by
    // then.
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ApEndpointTest, PowerAndIdentificationQueries) {
    testing::boot_idle_core(*chip, nullptr);
    // The processor counts as off here although transfers work in the other tests: the default
    // configuration does not tie the link to its power.
    EXPECT_EQ(ask("1 power"), "1 ok off 0 0");
    EXPECT_EQ(ask("2 id"), "2 ok 0 0");
}

TEST_F(ApEndpointTest, ProcessorOffRefusesTrafficWhenConfiguredSo) {
    // SetUp attached a board with the default configuration, so both are rebuilt: endpoint first,
    // as it refers to the board, then the board, before the chip gets another.
    endpoint.reset();
    board.reset();
    config.ap_link_needs_power = true;
    board = Board::attach(*chip, config);
    endpoint = std::make_unique<ApEndpoint>(*board, "unused");
    testing::boot_idle_core(*chip, &slave);
    EXPECT_EQ(ask("1 xfer 69 w0000 r2"), "1 error processor off");
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// A client of the real socket, reading replies without blocking the core.
struct SocketClient {
    // -1 means closed, which lets close() be called again by the destructor without harm.
    int fd = -1;
    explicit SocketClient(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~SocketClient() { close(); }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // Runs the core until a whole reply line has arrived.
    std::string reply() {
        std::string got;
        testing::run_until([&] {
            char c;
            // recv fails at once when nothing has arrived, and the core gets another turn while
            // `got` keeps the partial line. Reading byte by byte leaves whatever follows the line
            // feed for the next reply().
            while (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) {
                if (c == '\n') {
                    return true;
                }
                got.push_back(c);
            }
            return false;
        });
        return got;
    }
};

TEST(ApEndpointSocketTest, AConnectionThatLeavesMidTransactionDoesNotHoldTheBus) {
    simcore::init({});
    Chip chip;
    chip.prepare_boot();
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/ap-endpoint-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct Removed {
        const char* path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{dir};  // after the endpoints below have gone
    auto board = Board::attach(chip, BoardConfig{});
    const std::string path = std::string(dir) + "/ap.sock";
    ApEndpoint endpoint(*board, path);
    std::string error;
    ASSERT_TRUE(endpoint.start(&error)) << error;
    testing::TestSlave slave;
    testing::boot_idle_core(chip, &slave);
    // The destructor closes the connection at the end of each round: first with the reply
    // received, then right after sending. Neither request contains a P, so the transaction is
    // still open.
    for (bool wait_for_reply : {true, false}) {
        SocketClient leaver(path);
        leaver.send("1 raw S A69w W00");  // a transaction left open...
        if (wait_for_reply) {
            EXPECT_EQ(leaver.reply(), "1 ok S ack ack");
        }
    }  // ...by a connection that goes away, after its reply or while its request is on the bus
    SocketClient next(path);
    next.send("2 xfer 69 w0200 r2");
    // The data does not matter here, only that the transaction ran.
    EXPECT_EQ(next.reply().rfind("2 ok", 0), 0u);
    // A second simulator in the same run directory does not take the socket over.
    ApEndpoint second(*board, path);
    error.clear();
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
