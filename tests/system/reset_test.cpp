// Reset and the state that outlives it, as a user of the simulator meets them:
// - the state directory keeps flash and OTP from one run of tern-sim to the next, and the
//   firmware of the next run reads what is there;
// - a watchdog reset asked for on the control endpoint restarts the firmware (a second boot log
//   follows the first) while the board keeps its state (an expander output the application
//   processor's supply hangs on stays up across the restart).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kernel/simcore.h>
#include <poll.h>
#include <signal.h>
#include <sim/board/board.h>
#include <sim/chip/boot_rom.h>
#include <sim/chip/chip.h>
#include <sim/endpoints/ap_endpoint.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/usb/usb_port.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" void molt_firmware_main(void);

namespace {

using Clock = std::chrono::steady_clock;
// A bound on how long one step may take on a slow machine; a step that needs it has failed.
constexpr auto kStepLimit = std::chrono::seconds(60);

class TempDir {
  public:
    TempDir() {
        char templ[] = "/tmp/tern-reset-test.XXXXXX";
        const char* dir = mkdtemp(templ);
        path_ = dir ? dir : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// ---------------------------------------------------------------- tern-sim, twice

// One run of tern-sim in virtual time for `run_for`; returns its exit status (-1: it had to be
// killed) and leaves its debug log in `log_path`.
int run_tern_sim(const std::string& dir, const std::string& run_for, const std::string& log_path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(null, 2);
        const std::string run = dir + "/run", state = dir + "/state";
        execl(TERN_SIM_PATH, "tern-sim", "--virtual", "--run-for", run_for.c_str(), "--run-dir",
              run.c_str(), "--state", state.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto limit = Clock::now() + kStepLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The settings store's on-flash format (lib/kvstore/README.md): CRC-32 (IEEE, reflected).
uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

uint32_t storage_base() {
    for (const sim::Partition& p : sim::BootRom::default_table()) {
        if ((p.id & 0xFFFFFFFF) == 2) {
            return p.base();
        }
    }
    return 0;
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The first page of a settings store sector in the store's format (lib/kvstore/README.md): a
// committed sector header with sequence number `seq`, then one value record of 4 bytes for
// `key`; the rest stays erased.
std::vector<uint8_t> store_sector(uint32_t seq, const std::string& key, uint32_t value) {
    std::vector<uint8_t> page(sim::kFlashPageSize, 0xFF);
    put32(page, 0, 0x31564B51);      // "QKV1"
    put32(page, 4, 1u | 32u << 16);  // version 1, header size 32
    put32(page, 8, seq);
    put32(page, 12, 1);           // erase count
    put32(page, 16, 0xFFFFFFFF);  // retire seq: none
    put32(page, 20, crc32(page.data(), 20));
    put32(page, 24, 0);  // committed
    // Sized up front: GCC 12 at -O2 misreads growing inserts here (-Warray-bounds).
    std::vector<uint8_t> record(8 + key.size() + 4, 0);
    record[0] = 0xA1;
    record[1] = static_cast<uint8_t>(key.size());
    record[2] = 4;
    std::copy(key.begin(), key.end(), record.begin() + 8);
    put32(record, 8 + key.size(), value);
    std::vector<uint8_t> covered(record.size() - 4);
    std::copy(record.begin(), record.begin() + 4, covered.begin());
    std::copy(record.begin() + 8, record.end(), covered.begin() + 4);
    put32(record, 4, crc32(covered.data(), covered.size()));
    std::copy(record.begin(), record.end(), page.begin() + 32);
    return page;
}

// The state directory opened through the simulated chip, as the simulator opens it.
struct StateDir {
    explicit StateDir(const std::string& dir) {
        // The chip models want a core; nothing runs on it here (one per process).
        static const bool initialised = [] {
            simcore::init({});
            return true;
        }();
        (void)initialised;
        sim::ChipConfig config;
        config.state_dir = dir;
        config.map_flash_window = false;
        chip = std::make_unique<sim::Chip>(config);
    }
    const uint8_t* storage() const { return chip->flash->data() + storage_base(); }
    std::unique_ptr<sim::Chip> chip;
};

TEST(Reset, StateDirectoryKeepsFlashAndOtpAcrossRuns) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string state = dir.path() + "/state";

    ASSERT_EQ(run_tern_sim(dir.path(), "2s", dir.path() + "/log1.txt"), 0);
    const std::string log1 = read_file(dir.path() + "/log1.txt");
    ASSERT_NE(log1.find("Startup complete"), std::string::npos) << log1;
    // A blank OTP: no white label, no BOOTSEL LED flag.
    EXPECT_NE(log1.find("USB white label is not valid"), std::string::npos) << log1;
    EXPECT_NE(log1.find("BOOTSEL LED is not valid"), std::string::npos) << log1;

    // Between the runs, through the simulated chip on the same state directory: the storage
    // partition (where run 1's services stored their defaults) is replaced by a settings store
    // sector holding one setting, and the OTP rows the firmware checks at start are programmed.
    const std::vector<uint8_t> sector = store_sector(7, "ut_uint32", 0x5EED);
    {
        StateDir s(state);
        ASSERT_EQ(s.chip->flash->size(), 16u << 20);
        ASSERT_EQ(s.chip->flash->erase(storage_base(), 64 * sim::kFlashSectorSize),
                  sim::Flash::Result::Ok);
        ASSERT_EQ(s.chip->flash->program(storage_base(), sector.data(), sector.size()),
                  sim::Flash::Result::Ok);
        for (unsigned row : {0x59u, 0x5Au, 0x5Bu}) {
            ASSERT_EQ(s.chip->otp->write_raw(row, 0x40FFBF), sim::Otp::Result::Ok);
        }
        ASSERT_EQ(s.chip->otp->write_raw(0x48, 0x000002), sim::Otp::Result::Ok);
    }

    ASSERT_EQ(run_tern_sim(dir.path(), "2s", dir.path() + "/log2.txt"), 0);
    const std::string log2 = read_file(dir.path() + "/log2.txt");
    ASSERT_NE(log2.find("Startup complete"), std::string::npos) << log2;
    // The firmware of run 2 read the OTP rows written after run 1.
    EXPECT_EQ(log2.find("USB white label is not valid"), std::string::npos) << log2;
    EXPECT_EQ(log2.find("BOOTSEL LED is not valid"), std::string::npos) << log2;
    // Run 2 started from the flash in the state directory (not from a blank one written over
    // it) and its firmware mounted the store without disturbing it: the sector's header and
    // record are as written (the services may append their own settings after them).
    {
        StateDir s(state);
        size_t used = sector.size();
        while (used > 0 && sector[used - 1] == 0xFF) {
            used--;
        }
        EXPECT_TRUE(std::equal(sector.begin(), sector.begin() + used, s.storage()));
    }
}

// ---------------------------------------------------------------- a watchdog reset in one run

// What one boot of the firmware saw, written by the process that ran it.
using Report = std::map<std::string, std::string>;

void write_report(const std::string& path, const Report& report) {
    std::ofstream out(path);
    for (const auto& [key, value] : report) {
        out << key << ' ' << value << '\n';
    }
}

Report read_report(const std::string& path) {
    Report report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return report;
}

// A client on one of the simulator's sockets that lets the core run while it waits.
class SocketClient {
  public:
    explicit SocketClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SocketClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Sends `line` and runs the core until the reply line has come or the core halted.
    std::string ask(const std::string& line) {
        if (fd_ < 0) {
            return "(no connection)";
        }
        const std::string data = line + "\n";
        if (send(fd_, data.data(), data.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(data.size())) {
            return "(send failed)";
        }
        std::string got;
        const auto limit = Clock::now() + kStepLimit;
        while (got.find('\n') == std::string::npos && Clock::now() < limit) {
            const bool running = !simcore::halted() && simcore::run_for(1000);
            pollfd p{fd_, POLLIN, 0};
            while (poll(&p, 1, running ? 0 : 100) > 0) {
                char buf[512];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                got.append(buf, static_cast<size_t>(n));
            }
            if (!running) {
                break;
            }
        }
        const size_t nl = got.find('\n');
        return nl == std::string::npos ? "(no reply: " + got + ")" : got.substr(0, nl);
    }

  private:
    int fd_ = -1;
};

// One boot of the firmware on the simulated board with the control endpoint, as tern-sim does
// it, in a process of its own (the firmware's memory is fresh in every boot; the board's state
// and the flash are handed over through the state directory). `steps` runs after
// "Startup complete" with the core paused; the boot's debug log goes to `log_path`.
struct BootSetUp {
    std::string state_dir, run_dir;
    sim::ResetKind cause = sim::ResetKind::PowerOn;
    bool restore_board = false;
};

struct Booted {
    sim::Chip& chip;
    sim::Board& board;
    const std::string& log;
    Report& report;
};

bool boot_in_child(const BootSetUp& setup, const std::string& log_path,
                   const std::string& report_path, const std::function<void(Booted&)>& steps) {
    const pid_t pid = fork();
    if (pid == 0) {
        Report report;
        std::string log;
        {
            simcore::Config config;
            config.mode = simcore::TimeMode::Virtual;
            simcore::init(config);
            sim::ChipConfig chip_config;
            chip_config.state_dir = setup.state_dir;
            chip_config.uart_instant = true;
            sim::Chip chip(chip_config);
            chip.set_debug_log_sink([&log](uint8_t b) { log.push_back(static_cast<char>(b)); });
            chip.prepare_boot(setup.cause);
            sim::BoardConfig board_config;
            board_config.run_dir = setup.run_dir;
            board_config.state_dir = setup.state_dir;
            board_config.restore_state = setup.restore_board;
            std::unique_ptr<sim::Board> board = sim::Board::attach(chip, board_config);
            sim::ApEndpoint ap_endpoint(*board, setup.run_dir + "/ap.sock");
            sim::usb::UsbPort::Options usb_options;
            usb_options.create_pty = false;
            sim::usb::UsbPort usb(usb_options);
            sim::ControlEndpoint control(chip, board.get(), &usb, setup.run_dir + "/control.sock");
            std::string error;
            report["ap"] = ap_endpoint.start(&error) ? "started" : error;
            report["control"] = control.start(&error) ? "started" : error;
            simcore::boot([] { molt_firmware_main(); });
            const bool up = simcore::run_until_condition(
                [&log] {
                    // Started, and the host link answers (once its register map is complete).
                    return log.find("Startup complete") != std::string::npos &&
                           log.find("enabling I2C slave mode") != std::string::npos;
                },
                10'000'000,
                10'000);
            report["startup"] = up ? "yes" : "no";
            if (up) {
                Booted booted{chip, *board, log, report};
                steps(booted);
            }
            std::ofstream(log_path, std::ios::binary) << log;
            write_report(report_path, report);
        }
        _exit(0);  // the parked firmware threads go with the process
    }
    int status = 0;
    const auto limit = Clock::now() + kStepLimit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        poll(nullptr, 0, 10);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string hex16(unsigned value) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", value & 0xFFFF);
    return buf;
}

constexpr unsigned kSysS5En = 0x1000;     // VCC5V0_SYS_S5_EN: the application processor's supply
constexpr unsigned kDeviceS0En = 0x0800;  // VCC5V0_DEVICE_S0_EN: switched on at every start

TEST(Reset, WatchdogResetFromTheControlEndpointRestartsTheFirmwareAndKeepsTheBoard) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    BootSetUp setup{dir.path() + "/state", dir.path() + "/run", sim::ResetKind::PowerOn, false};
    std::filesystem::create_directories(setup.state_dir);
    std::filesystem::create_directories(setup.run_dir);

    // First boot: the application processor's supply is switched on (the main expander's
    // output register written on the main bus, as the power sequence does), then a watchdog
    // reset is asked for on the control endpoint.
    ASSERT_TRUE(
        boot_in_child(setup, dir.path() + "/log1.txt", dir.path() + "/report1.txt", [](Booted& b) {
            sim::I2cBus& bus = b.chip.bus_main;
            for (int i = 0; i < 1000 && bus.in_transaction(); i++) {
                simcore::run_for(100);
            }
            const uint8_t port1 = b.board.expander_main().reg(0x03);
            bus.start();
            bus.address(0x20, false);
            bus.write(0x03);
            bus.write(static_cast<uint8_t>(port1 | (kSysS5En >> 8)));
            bus.stop();
            simcore::run_for(10'000);
            b.report["outputs_before"] = hex16(b.board.main_outputs());
            SocketClient ap(b.board.config().run_dir + "/ap.sock");
            b.report["ap_before"] = ap.ask("1 power");

            SocketClient control(b.board.config().run_dir + "/control.sock");
            b.report["reset_reply"] = control.ask("reset watchdog");
            b.report["halted"] = simcore::halted() ? simcore::halt_message() : "no";
            b.report["reset_request"] = sim::to_string(b.chip.reset_request());
            // What the simulator does before it restarts: hand the board's state over.
            b.report["saved"] = b.board.save_state() ? "yes" : "no";
        }));
    const Report first = read_report(dir.path() + "/report1.txt");
    EXPECT_EQ(first.at("ap"), "started");
    EXPECT_EQ(first.at("control"), "started");
    ASSERT_EQ(first.at("startup"), "yes") << read_file(dir.path() + "/log1.txt");
    EXPECT_EQ(std::stoul(first.at("outputs_before"), nullptr, 16) & (kSysS5En | kDeviceS0En),
              kSysS5En | kDeviceS0En);
    EXPECT_EQ(first.at("ap_before"), "1 ok on 0 0");
    EXPECT_EQ(first.at("reset_reply"), "ok");
    EXPECT_EQ(first.at("halted"), "reset: watchdog reboot");
    EXPECT_EQ(first.at("reset_request"), "watchdog reboot");
    ASSERT_EQ(first.at("saved"), "yes");

    // Second boot, after the watchdog reset, with the board as it was.
    setup.cause = sim::ResetKind::Watchdog;
    setup.restore_board = true;
    ASSERT_TRUE(
        boot_in_child(setup, dir.path() + "/log2.txt", dir.path() + "/report2.txt", [](Booted& b) {
            b.report["outputs_after"] = hex16(b.board.main_outputs());
            SocketClient ap(b.board.config().run_dir + "/ap.sock");
            b.report["ap_after"] = ap.ask("2 power");
            SocketClient control(b.board.config().run_dir + "/control.sock");
            b.report["time_reply"] = control.ask("time");
        }));
    const Report second = read_report(dir.path() + "/report2.txt");
    EXPECT_EQ(second.at("control"), "started");

    // The debug log of the whole run: two boots, one after the other.
    const std::string log =
        read_file(dir.path() + "/log1.txt") + read_file(dir.path() + "/log2.txt");
    ASSERT_EQ(second.at("startup"), "yes") << log;
    EXPECT_EQ(count(log, "Startup complete"), 2u) << log;
    EXPECT_EQ(count(log, "Initializing Main Expander"), 2u) << log;
    // The supply stayed on through the restart, and the firmware kept it on at its start.
    EXPECT_EQ(std::stoul(second.at("outputs_after"), nullptr, 16) & (kSysS5En | kDeviceS0En),
              kSysS5En | kDeviceS0En);
    EXPECT_EQ(second.at("ap_after"), "2 ok on 0 0");
    EXPECT_EQ(second.at("time_reply").rfind("ok ", 0), 0u) << second.at("time_reply");
}

// Staged bus faults are board state: a chip made absent before a watchdog reset is still absent
// when the firmware starts again (so "a chip missing at start-up" can be staged), and a fault
// on the CPU bus is in force for the application processor; only a request or a power cut
// clears them.
TEST(Reset, FaultsStagedBeforeAResetAreInForceAfterIt) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    BootSetUp setup{dir.path() + "/state", dir.path() + "/run", sim::ResetKind::PowerOn, false};
    std::filesystem::create_directories(setup.state_dir);
    std::filesystem::create_directories(setup.run_dir);

    ASSERT_TRUE(
        boot_in_child(setup, dir.path() + "/log1.txt", dir.path() + "/report1.txt", [](Booted& b) {
            SocketClient control(b.board.config().run_dir + "/control.sock");
            SocketClient ap(b.board.config().run_dir + "/ap.sock");
            b.report["read_before"] = ap.ask("1 xfer 69 w0080 r2");
            b.report["stage_control"] = control.ask("i2c control 20 absent");
            b.report["stage_cpu"] = control.ask("i2c cpu 69 absent");
            b.report["read_staged"] = ap.ask("2 xfer 69 w0080 r2");
            b.report["reset_reply"] = control.ask("reset watchdog");
            b.report["saved"] = b.board.save_state() ? "yes" : "no";
        }));
    const Report first = read_report(dir.path() + "/report1.txt");
    ASSERT_EQ(first.at("startup"), "yes") << read_file(dir.path() + "/log1.txt");
    EXPECT_EQ(first.at("read_before"), "1 ok 0100");
    EXPECT_EQ(first.at("stage_control"), "ok");
    EXPECT_EQ(first.at("stage_cpu"), "ok");
    EXPECT_EQ(first.at("read_staged"), "2 nack address 0");
    EXPECT_EQ(first.at("reset_reply"), "ok");
    ASSERT_EQ(first.at("saved"), "yes");
    const std::string log1 = read_file(dir.path() + "/log1.txt");
    EXPECT_EQ(count(log1, "Failed to initialize Control Expander"), 0u) << log1;

    // After the watchdog reset the control expander is missing from the start, and the
    // companion still does not answer the application processor until the fault is cleared.
    setup.cause = sim::ResetKind::Watchdog;
    setup.restore_board = true;
    ASSERT_TRUE(
        boot_in_child(setup, dir.path() + "/log2.txt", dir.path() + "/report2.txt", [](Booted& b) {
            SocketClient control(b.board.config().run_dir + "/control.sock");
            SocketClient ap(b.board.config().run_dir + "/ap.sock");
            b.report["read_after"] = ap.ask("3 xfer 69 w0080 r2");
            b.report["clear_cpu"] = control.ask("i2c cpu 69 clear");
            b.report["read_cleared"] = ap.ask("4 xfer 69 w0080 r2");
            b.report["cut_reply"] = control.ask("power cut");
        }));
    const Report second = read_report(dir.path() + "/report2.txt");
    const std::string log2 = read_file(dir.path() + "/log2.txt");
    ASSERT_EQ(second.at("startup"), "yes") << log2;
    EXPECT_GE(count(log2, "Failed to initialize Control Expander"), 1u) << log2;
    EXPECT_EQ(second.at("read_after"), "3 nack address 0");
    EXPECT_EQ(second.at("clear_cpu"), "ok");
    EXPECT_EQ(second.at("read_cleared"), "4 ok 0100");
    EXPECT_EQ(second.at("cut_reply"), "ok");

    // A power cut clears them: the board starts from its power-on state.
    setup.cause = sim::ResetKind::PowerCut;
    setup.restore_board = false;
    ASSERT_TRUE(
        boot_in_child(setup, dir.path() + "/log3.txt", dir.path() + "/report3.txt", [](Booted&) {}));
    const std::string log3 = read_file(dir.path() + "/log3.txt");
    EXPECT_EQ(read_report(dir.path() + "/report3.txt").at("startup"), "yes") << log3;
    EXPECT_EQ(count(log3, "Failed to initialize Control Expander"), 0u) << log3;
}

}  // namespace
