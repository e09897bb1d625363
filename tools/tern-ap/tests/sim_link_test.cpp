// tern-ap through the simulator's endpoint socket: the board with a stand-in register slave on
// I2C1, the tool on its own thread, the simulated core on this one.
#include <tern_ap/cli.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <kernel/simcore.h>
#include <sim/board/board.h>
#include <sim/endpoints/ap_endpoint.h>

#include "test_slave.h"

namespace tern_ap {
namespace {

// Each test gets its own directory, chip, board and endpoint. The tool blocks on the socket until
// the simulated side answers, so the two have to run at the same time.
class SimLinkTest : public ::testing::Test {
protected:
    // The order matters: the socket path lies in the new directory, the board is attached to the
    // chip, and the endpoint is built on the board and started before the core boots.
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        simcore::init({});
        chip = std::make_unique<sim::Chip>();
        chip->prepare_boot();
        board = sim::Board::attach(*chip, sim::BoardConfig{});
        endpoint = std::make_unique<sim::ApEndpoint>(*board, std::string(dir) + "/ap.sock");
        std::string error;
        ASSERT_TRUE(endpoint->start(&error)) << error;
        sim::testing::boot_idle_core(*chip, &slave);
    }
    // Taken down in reverse, the endpoint before the board it refers to. rmdir removes only an
    // empty directory, so it comes last.
    void TearDown() override {
        endpoint.reset();
        board.reset();
        rmdir(dir);
    }
    // Runs the tool on a thread while the core runs here.
    int tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--sim", dir});
        out.str("");
        err.str("");
        // Atomic because the tool's thread sets it while this one polls it. status is a plain int,
        // and is read only after join.
        std::atomic<bool> done{false};
        int status = -1;
        std::thread t([&] {
            status = run(args, out, err);
            done = true;
        });
        sim::testing::run_until([&] { return done.load(); }, 1'000'000'000'000ull);
        t.join();
        return status;
    }
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir[32] = "/tmp/ap_link_XXXXXX";
    std::unique_ptr<sim::Chip> chip;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::ApEndpoint> endpoint;
    sim::testing::TestSlave slave;
    std::ostringstream out, err;
};

TEST_F(SimLinkTest, ReadWriteDumpAndRawThroughTheSocket) {
    slave.memory[0x0080] = 0x01;
    EXPECT_EQ(tool({"read", "0x0080"}), 0) << err.str();
    EXPECT_EQ(out.str(), "0x0080: 0x0001\n");
    EXPECT_EQ(tool({"write", "0x0300", "0xBEEF"}), 0) << err.str();
    EXPECT_EQ(slave.memory[0x0300], 0xEF);
    EXPECT_EQ(slave.memory[0x0301], 0xBE);
    EXPECT_EQ(tool({"dump", "0x0300", "0x0302"}), 0);
    EXPECT_EQ(out.str(), "0x0300: BEEF 0000\n");
    EXPECT_EQ(tool({"raw", "w0300", "r1"}), 0);
    EXPECT_EQ(out.str(), "ef\n");
    // Writes the address 0x0301 byte by byte, then reads one byte after a repeated start. The
    // result is be, the high byte of the 0xBEEF written above.
    EXPECT_EQ(tool({"ops", "S", "A69w", "W03", "W01", "S", "A69r", "N", "P"}), 0);
    EXPECT_EQ(out.str(), "S ack ack ack S ack be P\n");
    EXPECT_EQ(tool({"--address", "0x42", "read", "0"}), 1);
}

TEST_F(SimLinkTest, WaitsForTheInterruptLine) {
    sim::Net& line = chip->gpio.net(sim::board_pins::kCpuInt);
    const auto finger = line.add_driver("mcu");
    // The line is active low, so driving it low raises the interrupt. The change is posted and
    // takes effect while tool runs the core.
    simcore::post([&] { line.drive(finger, sim::Drive::Low); });
    // Bit 0 of the status leads the service command to the register at 0x0100.
    slave.memory[0x0000] = 0x01;
    slave.memory[0x0100] = 0x04;
    EXPECT_EQ(tool({"service", "1000"}), 0) << err.str();
    EXPECT_EQ(out.str(), "0x0000: 0x0001\n0x0100: 0x0004\n");
}

TEST_F(SimLinkTest, MissingEndpointIsReported) {
    std::ostringstream o, e;
    // Called directly, without the helper thread: the connection fails at once, so the core does
    // not need to run.
    EXPECT_EQ(run({"--sim", "/nonexistent-run-dir", "read", "0"}, o, e), 1);
    EXPECT_NE(e.str().find("ap.sock"), std::string::npos);
}

}  // namespace
}  // namespace tern_ap
