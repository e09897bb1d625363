// The control endpoint against the board's models: each request changes the world the way it
// says (key lines, bus faults, the USB cable), the socket answers one line per request in order,
// a misbehaving client never stops the simulation, and a reset answers before it halts the core.
#include <gtest/gtest.h>
#include <kernel/simcore.h>
#include <poll.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/screen/screen.h>
#include <sim/usb/usb_port.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::ControlEndpoint;
using sim::I2cResult;

// The world of one test: chip, board, USB port and the endpoint, made on the core.
struct World {
    // The tests that use the default path never call start(); they talk to the endpoint through
    // ask() or handle_line. Tests of the socket pass a path in a temporary directory.
    explicit World(const std::string& path = "/nonexistent/control.sock", bool with_usb = true) {
        sim::ChipConfig config;
        config.map_flash_window = false;
        chip = std::make_unique<sim::Chip>(config);
        chip->prepare_boot();
        board = sim::Board::attach(*chip, sim::BoardConfig{});
        if (with_usb) {
            sim::usb::UsbPort::Options options;
            // No pseudo-terminal is made on the host, and the cable starts out unplugged so that
            // "usb plug" has a visible effect.
            options.create_pty = false;
            options.plugged = false;
            usb = std::make_unique<sim::usb::UsbPort>(options);
        }
        endpoint = std::make_unique<ControlEndpoint>(*chip, board.get(), usb.get(), path);
    }
    // Hands the line straight to the endpoint, with no socket in between. The callback writes to a
    // local, so this only suits replies given before handle_line returns; if none came, "(no
    // reply)" shows up in the failed comparison.
    std::string ask(const std::string& line) {
        std::string reply = "(no reply)";
        endpoint->handle_line(line, [&](const std::string& r) { reply = r; });
        return reply;
    }
    // The order of these members matters: they are destroyed last to first, so the endpoint goes
    // before the USB port, the board and the chip it was given.
    std::unique_ptr<sim::Chip> chip;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::usb::UsbPort> usb;
    std::unique_ptr<ControlEndpoint> endpoint;
};

// Runs `body` as a task on the simulated core. An ASSERT that fails inside the body leaves only
// the body, and one that fails here leaves only this function, so the lines after run() in a test
// are executed either way.
void run(std::function<void()> body) {
    const simcore::TaskRun result = simcore::run_task(std::move(body));
    ASSERT_TRUE(result.finished) << result.message;
    ASSERT_FALSE(result.halted) << result.message;
}

// One transaction as master: address, then the data bytes; the first result that is not ACK.
I2cResult transact(sim::I2cBus& bus, uint8_t address, std::vector<uint8_t> data) {
    I2cResult r = bus.start();
    if (r == I2cResult::Ack) {
        r = bus.address(address, false);
    }
    // `r` is also the loop condition, so no byte follows one that was not acknowledged. With empty
    // data the address alone is sent.
    for (size_t i = 0; r == I2cResult::Ack && i < data.size(); i++) {
        r = bus.write(data[i]);
    }
    // A transaction that timed out is given up without a stop condition; a NACK still ends with a
    // regular stop.
    if (r == I2cResult::Timeout) {
        bus.abandon();
    } else {
        bus.stop();
    }
    return r;
}

// mkdtemp writes the final name into its argument, so it needs a writable array and not a literal.
// An empty result means failure, which the callers assert on; they also remove the directory.
std::string temp_dir() {
    char templ[] = "/tmp/control_endpoint_test.XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir ? dir : "";
}

// Returns a descriptor the caller must close, or -1. Connecting to a Unix stream socket completes
// as soon as the listener's queue has room, before any accept, so the test can call this on the
// same core that serves the endpoint.
int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is left out of the copy, so the path is always
    // terminated; one that is too long would be cut.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Lets the core take posted input until `count` reply lines have come on `fd` (bounded by host
// time only so that a broken endpoint fails instead of hanging).
std::vector<std::string> replies(int fd, size_t count) {
    std::vector<std::string> lines;
    std::string buffer;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines.size() < count && std::chrono::steady_clock::now() < limit) {
        // Posted input is handled in these two calls, on the core the test itself runs on. The
        // poll below then waits at most 1 ms of host time per round, which keeps the loop from
        // spinning.
        simcore::switch_point();
        simcore::busy_wait_us(100);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Zero means the peer closed, a negative value an error. The lines so far are
            // returned, and the caller notices the shortfall by their number.
            if (n <= 0) {
                break;
            }
            buffer.append(buf, static_cast<size_t>(n));
            size_t nl;
            // A stream keeps no message borders: one recv may bring several lines or half of one.
            // Whole lines are cut off and the rest waits in `buffer` for the next round. Lines
            // that arrive together are all returned, so there may be more than `count`.
            while ((nl = buffer.find('\n')) != std::string::npos) {
                lines.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
        }
    }
    return lines;
}

void send_text(int fd, const std::string& text) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process. The text must go out in a single call.
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(ControlEndpoint, KeysHoldAndReleaseTheirExpanderLines) {
    run([] {
        World w;
        // The lines are active low, so level() is false while a key is held. The numbers are
        // indexes in the key name table: Ok is 9, Power 2, Back 6.
        sim::Pcal6416& keys = w.board->expander_control();
        EXPECT_EQ(w.ask("key OK press"), "ok");
        EXPECT_FALSE(keys.level(9));
        EXPECT_EQ(w.ask("key 9 release"), "ok");
        EXPECT_TRUE(keys.level(9));

        // A tap holds the line for the tap time, then lets go.
        EXPECT_EQ(w.ask("key Power tap"), "ok");
        EXPECT_FALSE(keys.level(2));
        // Looks at both sides of the tap time: 1000 us before its end the line is still held, and
        // 2000 us later, 1000 us past the end, it is free.
        simcore::busy_wait_us(sim::control_protocol::kTapUs - 1000);
        EXPECT_FALSE(keys.level(2));
        simcore::busy_wait_us(2000);
        EXPECT_TRUE(keys.level(2));

        // A press during a tap is not cut short by the tap's release.
        EXPECT_EQ(w.ask("key Back tap"), "ok");
        // The press comes halfway through the tap, whose release is due half a tap time later. The
        // wait of two tap times goes well past that, so the line stays low only if the press
        // overrides the pending release.
        simcore::busy_wait_us(sim::control_protocol::kTapUs / 2);
        EXPECT_EQ(w.ask("key Back press"), "ok");
        simcore::busy_wait_us(sim::control_protocol::kTapUs * 2);
        EXPECT_FALSE(keys.level(6));
        // No other line moved.
        EXPECT_EQ(keys.levels() & 0x1FFF, 0x1FFF & ~(1u << 6));
    });
}

TEST(ControlEndpoint, TouchRequestsMoveFingersOnTheTrackpadAndResetIt) {
    run([] {
        World w;
        sim::Iqs7211e& pad = w.board->touchpad();
        simcore::busy_wait_us(5000);  // the trackpad boots
        EXPECT_EQ(w.ask("touch start 100 200"), "ok");
        EXPECT_EQ(w.ask("touch second start 300 400"), "ok");
        EXPECT_EQ(w.ask("touch move 110 210"), "ok");
        simcore::busy_wait_us(120000);  // nobody serves the windows: each waits its time-out
        // Registers 0x10 and 0x11 show the first finger's x and y, 0x14 the second finger's x. The
        // first finger must be at the moved position, 110 and 210, not where it started.
        EXPECT_EQ(pad.reg(0x10), 110);
        EXPECT_EQ(pad.reg(0x11), 210);
        EXPECT_EQ(pad.reg(0x14), 300);
        EXPECT_EQ(w.ask("touch second end"), "ok");
        EXPECT_EQ(w.ask("touch end"), "ok");
        simcore::busy_wait_us(120000);
        // 0xFFFF stands for a finger that is not on the pad.
        EXPECT_EQ(pad.reg(0x10), 0xFFFF);
        EXPECT_EQ(pad.reg(0x14), 0xFFFF);
        // Taken as a baseline, so the check holds whatever was counted while the trackpad booted.
        const unsigned resets = pad.resets();
        EXPECT_EQ(w.ask("touch reset"), "ok");
        EXPECT_EQ(pad.resets(), resets + 1);
        EXPECT_TRUE(pad.show_reset());
        // Three words where a move needs four, so this gets the usage text and not "bad position".
        EXPECT_EQ(w.ask("touch move 1"), "error usage: touch [second] start X Y|move X Y|end, or touch reset");
    });
}

TEST(ControlEndpoint, BusFaultsComeAndGo) {
    run([] {
        World w;
        sim::I2cBus& control = w.chip->bus_control;
        sim::I2cBus& main = w.chip->bus_main;
        // Shows that the device answers before any fault is set, so the refusals below come from
        // the requests.
        ASSERT_EQ(transact(control, 0x20, {0x02, 0x00}), I2cResult::Ack);

        EXPECT_EQ(w.ask("i2c control 20 absent"), "ok");
        EXPECT_EQ(transact(control, 0x20, {0x02, 0x00}), I2cResult::Nack);
        EXPECT_EQ(transact(main, 0x20, {0x02, 0x00}), I2cResult::Ack);  // same address, other bus
        EXPECT_EQ(w.ask("i2c control 0x20 present"), "ok");
        EXPECT_EQ(transact(control, 0x20, {0x02, 0x00}), I2cResult::Ack);

        // The index counts data bytes from 0 and leaves out the address. With "nack 1" the byte
        // 0x02 is accepted and the one after it refused, so a write of one byte still passes.
        EXPECT_EQ(w.ask("i2c main 20 nack 1"), "ok");
        EXPECT_EQ(transact(main, 0x20, {0x02}), I2cResult::Ack);
        EXPECT_EQ(transact(main, 0x20, {0x02, 0x00}), I2cResult::Nack);
        EXPECT_EQ(w.ask("i2c main 20 timeout"), "ok");
        // No data is given, so the time-out has to strike before the first data byte.
        EXPECT_EQ(transact(main, 0x20, {}), I2cResult::Timeout);
        EXPECT_EQ(w.ask("i2c main 20 clear"), "ok");
        EXPECT_EQ(transact(main, 0x20, {0x02, 0x00}), I2cResult::Ack);

        // Needs no address and hits the named bus only: the control bus must stay free, and
        // "release" must bring the main bus back to normal.
        EXPECT_EQ(w.ask("i2c main stuck"), "ok");
        EXPECT_TRUE(main.stuck());
        EXPECT_FALSE(control.stuck());
        EXPECT_EQ(transact(main, 0x20, {0x02}), I2cResult::Timeout);
        EXPECT_EQ(w.ask("i2c main release"), "ok");
        EXPECT_FALSE(main.stuck());
        EXPECT_EQ(transact(main, 0x20, {0x02, 0x00}), I2cResult::Ack);
    });
}

TEST(ControlEndpoint, UsbCableTimeHelpAndWhatIsNotSimulated) {
    run([] {
        World w;
        using State = sim::usb::UsbPort::State;
        EXPECT_EQ(w.usb->state(), State::Detached);
        EXPECT_EQ(w.ask("usb plug"), "ok");
        EXPECT_EQ(w.usb->state(), State::Attached);
        EXPECT_EQ(w.ask("usb unplug"), "ok");
        EXPECT_EQ(w.usb->state(), State::Detached);

        simcore::busy_wait_us(12345);
        // An exact match is possible because simulated time stands still between the request and
        // now_us(); the test holds whichever of the two is evaluated first.
        EXPECT_EQ(w.ask("time"), "ok " + std::to_string(simcore::now_us()));
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        // The later checks of long replies use it the same way.
        EXPECT_EQ(w.ask("help").rfind("ok key NAME|BIT press|release|tap; usb ", 0), 0u);
        const std::string leds = w.ask("leds");
        EXPECT_EQ(leds.rfind("ok led 0 Net 000000 off; led 1 WiFi 000000 off; ", 0), 0u) << leds;
        EXPECT_NE(leds.find("; led 16 BatteryCenter 000000 off; backlight 0/1 0.0% off"),
                  std::string::npos)
            << leds;
        EXPECT_EQ(w.ask("key OK jump"), "error usage: key NAME|BIT press|release|tap");
        EXPECT_EQ(w.ask("frobnicate"), "error unknown command frobnicate");
        // The panel has not been woken: its screen is dark.
        std::vector<uint8_t> pixels;
        uint32_t width = 0, height = 0;
        const std::string screen = w.ask("screen");
        // The reply holds the whole picture, so a failure prints only its first 40 characters.
        ASSERT_EQ(screen.rfind("ok ", 0), 0u) << screen.substr(0, 40);
        // substr(3) drops "ok " and leaves the picture in its text form. It unpacks to one byte
        // per pixel, 258 * 144 = 37152 of them, all zero on a dark panel.
        ASSERT_TRUE(sim::screen::from_text(screen.substr(3), pixels, width, height));
        EXPECT_EQ(width, 258u);
        EXPECT_EQ(height, 144u);
        EXPECT_EQ(pixels, std::vector<uint8_t>(258 * 144, 0));
    });
}

TEST(ControlEndpoint, ThePowerWorld) {
    run([] {
        World w;
        sim::PowerWorld& p = w.board->power();
        // One request acts on two models: the power world gets a supply that can give 3 A, and the
        // USB port sees a cable attached.
        EXPECT_EQ(w.ask("usb plug 5V 3A"), "ok");
        EXPECT_TRUE(p.usb().present);
        EXPECT_EQ(p.usb().amps, 3.0);
        EXPECT_EQ(w.usb->state(), sim::usb::UsbPort::State::Attached);
        EXPECT_EQ(w.ask("battery charge 40%"), "ok");
        // The charge is a fraction here while the request is in percent; the tolerance allows for
        // rounding.
        EXPECT_NEAR(p.battery().soc(), 0.40, 1e-9);
        EXPECT_EQ(w.ask("battery temp 50C"), "ok");
        EXPECT_EQ(p.battery().temperature_c, 50);
        EXPECT_EQ(w.ask("load ap on"), "ok");
        EXPECT_TRUE(p.ap_load());
        // The request is well formed, so the parser accepts it; the refusal comes from the state
        // of the world. The same line succeeds once a headset is in.
        EXPECT_EQ(w.ask("headset key 1"), "error no headset inserted");
        EXPECT_EQ(w.ask("headset insert"), "ok");
        EXPECT_EQ(w.ask("headset key 1"), "ok");
        EXPECT_EQ(p.headset().key(), 1u);
        const std::string world = w.ask("world");
        // 40% of the 5000 mAh capacity is 2000 mAh. The reply is taken once, after all the
        // changes, and searched piece by piece.
        EXPECT_EQ(world.rfind("ok battery 40.0% 2000/5000 mAh", 0), 0u) << world;
        EXPECT_NE(world.find("usb 5.00V 3.00A"), std::string::npos) << world;
        EXPECT_NE(world.find("load ap on 6.6 W"), std::string::npos) << world;
        EXPECT_NE(world.find("headset in (microphone) key 1"), std::string::npos) << world;
        EXPECT_EQ(w.ask("headset remove"), "ok");
        EXPECT_FALSE(p.headset().inserted());
        EXPECT_EQ(w.ask("usb unplug"), "ok");
        EXPECT_FALSE(p.usb().present);
        EXPECT_NE(w.ask("world").find("usb unplugged"), std::string::npos);
    });
}

TEST(ControlEndpoint, WithoutBoardOrUsbPortTheirRequestsAreNotSimulated) {
    run([] {
        sim::ChipConfig config;
        config.map_flash_window = false;
        sim::Chip chip(config);
        ControlEndpoint endpoint(chip, nullptr, nullptr, "/nonexistent/control.sock");
        std::vector<std::string> got;
        // The i2c request is answered "ok" because the buses belong to the chip; the others depend
        // on the board or the USB port, which are null here.
        for (const char* line : {"key OK tap", "usb plug", "i2c main 20 absent", "screen"}) {
            endpoint.handle_line(line, [&](const std::string& r) { got.push_back(r); });
        }
        EXPECT_EQ(got,
                  (std::vector<std::string>{"error not simulated", "error not simulated", "ok",
                                            "error not simulated"}));
    });
}

// Over the socket: replies in request order, one line each; an over-long line is refused and
// the connection keeps working; empty lines are skipped; a client that vanishes mid-line or
// never reads changes nothing for the others.
TEST(ControlEndpoint, SocketAnswersEachLineInOrder) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/control.sock";
    run([path] {
        World w(path);
        std::string error;
        // start() creates the socket, so it has to come before the first connect_to.
        ASSERT_TRUE(w.endpoint->start(&error)) << error;

        const int quitter = connect_to(path);
        ASSERT_GE(quitter, 0);
        send_text(quitter, "key OK pre");  // no line end, then gone
        close(quitter);
        const int mute = connect_to(path);  // sends requests and never reads the replies
        ASSERT_GE(mute, 0);
        std::string many;
        // Each reply to "help" is more than 500 bytes long, so 2000 of them make about a megabyte
        // that nobody reads. An endpoint that waited for this client would never get to the next
        // one.
        for (int i = 0; i < 2000; i++) {
            many += "help\n";
        }
        send_text(mute, many);

        const int fd = connect_to(path);
        ASSERT_GE(fd, 0);
        // Seven lines but five replies: the empty line and the one with only blanks get none.
        // "time\r\n" shows that a carriage return before the line end is accepted, and the 5000
        // characters are the over-long line.
        send_text(fd, "key OK press\n\n  \r\ntime\r\n" + std::string(5000, 'x') +
                          "\nkey Up tap\nbogus\n");
        const std::vector<std::string> got = replies(fd, 5);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0], "ok");
        EXPECT_EQ(got[1].rfind("ok ", 0), 0u);
        EXPECT_EQ(got[2], "error line too long");
        EXPECT_EQ(got[3], "ok");
        EXPECT_EQ(got[4], "error unknown command bogus");
        EXPECT_FALSE(w.board->expander_control().level(9));
        EXPECT_FALSE(w.board->expander_control().level(11));
        close(fd);
        close(mute);
    });
    // The endpoint removed its socket when it went.
    struct stat st {};
    // The World was destroyed when the body given to run() ended, so lstat must no longer find the
    // path. rmdir below also works only on an empty directory.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    rmdir(dir.c_str());
}

// Connections are bounded; one too many is told so and closed, and the others keep working.
TEST(ControlEndpoint, OneConnectionTooManyIsRefused) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/control.sock";
    run([path] {
        World w(path);
        std::string error;
        ASSERT_TRUE(w.endpoint->start(&error)) << error;
        std::vector<int> open;
        for (int i = 0; i < 64; i++) {
            const int fd = connect_to(path);
            ASSERT_GE(fd, 0);
            send_text(fd, "time\n");
            // Waiting for the reply proves that this connection has been taken and is served
            // before the next one is opened, so all 64 count when the extra one arrives.
            ASSERT_EQ(replies(fd, 1).size(), 1u) << "connection " << i;
            open.push_back(fd);
        }
        // Connecting still succeeds for number 65; the refusal comes afterwards, as an ordinary
        // reply line, without the client having sent anything.
        const int extra = connect_to(path);
        ASSERT_GE(extra, 0);
        EXPECT_EQ(replies(extra, 1), std::vector<std::string>{"error too many connections"});
        close(extra);
        send_text(open.back(), "key Sw press\n");
        EXPECT_EQ(replies(open.back(), 1), std::vector<std::string>{"ok"});
        EXPECT_FALSE(w.board->expander_control().level(5));
        for (int fd : open) {
            close(fd);
        }
    });
    rmdir(dir.c_str());
}

TEST(ControlEndpoint, StartReplacesAStaleSocketButNeverAFile) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    run([dir] {
        World w(dir + "/control.sock");
        {
            // A socket left behind by an earlier run.
            const int old = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, (dir + "/control.sock").c_str(), sizeof addr.sun_path - 1);
            ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            // Closing a bound Unix socket leaves its name in the file system, just as a process
            // that was killed would. A plain bind to that path would then fail, so start() has to
            // replace it.
            close(old);
        }
        std::string error;
        ASSERT_TRUE(w.endpoint->start(&error)) << error;
        const int fd = connect_to(dir + "/control.sock");
        ASSERT_GE(fd, 0);
        send_text(fd, "time\n");
        EXPECT_EQ(replies(fd, 1).size(), 1u);
        close(fd);

        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before start() looks at it.
        std::ofstream(dir + "/file") << "keep me\n";
        ControlEndpoint other(*w.chip, w.board.get(), nullptr, dir + "/file");
        EXPECT_FALSE(other.start(&error));
        EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    });
    // Read only after run(), when both endpoints are gone: neither the failed start nor the
    // destructor may have touched the file.
    std::ifstream kept(dir + "/file");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
}

// A reset answers first, then halts the core with its cause recorded. A halted core stays
// halted, so each case has its own test (and process).
struct ResetCase {
    const char* line;
    sim::ResetKind kind;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResetCase. Failures then show the request line instead of the raw bytes of the struct.
void PrintTo(const ResetCase& c, std::ostream* out) {
    *out << c.line;
}

class ControlEndpointReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ControlEndpointReset, AnswersThenHaltsWithItsCause) {
    const ResetCase c = GetParam();
    // The core halts inside handle_line, so the task's lambda never runs to its end. What the test
    // inspects afterwards is therefore held by shared pointers, which the lambda captures by
    // value.
    auto reply = std::make_shared<std::string>();
    // The extra unique_ptr lets the World be built inside the task, on the core, and still be
    // reached from out here.
    auto world = std::make_shared<std::unique_ptr<World>>();
    const simcore::TaskRun result = simcore::run_task([c, reply, world] {
        *world = std::make_unique<World>();
        (*world)->endpoint->handle_line(c.line, [reply](const std::string& r) { *reply = r; });
        *reply += " and returned";  // never reached
    });
    EXPECT_TRUE(result.halted);
    EXPECT_FALSE(result.finished);
    // Proves two things at once: the reply came before the halt, and handle_line did not return,
    // or the text would end in " and returned".
    EXPECT_EQ(*reply, "ok");
    EXPECT_EQ(result.message, std::string("reset: ") + sim::to_string(c.kind));
    ASSERT_TRUE(*world);
    EXPECT_EQ((*world)->chip->reset_request(), c.kind);
}

// Picks the name by position, so the array must keep the order of the Values list below, and a new
// case needs a new name or the index runs past the end. The request lines cannot serve as names,
// since googletest allows no spaces in them.
std::string reset_case_name(const ::testing::TestParamInfo<ResetCase>& info) {
    static const char* const names[] = {"Watchdog", "Pin", "UsbBoot", "PowerCut"};
    return names[info.index];
}

// The last case uses another command but takes the same route, as "power cut" is parsed into the
// same Reset request. "reset pin" is expected to be recorded as PowerOn.
INSTANTIATE_TEST_SUITE_P(Kinds, ControlEndpointReset,
                         ::testing::Values(ResetCase{"reset watchdog", sim::ResetKind::Watchdog},
                                           ResetCase{"reset pin", sim::ResetKind::PowerOn},
                                           ResetCase{"reset usbboot", sim::ResetKind::UsbBoot},
                                           ResetCase{"power cut", sim::ResetKind::PowerCut}),
                         reset_case_name);

}  // namespace
