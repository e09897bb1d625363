// tern-ctl against a control endpoint on a simulated board: the arguments become one request,
// the reply is printed, and the exit status tells ok, error and no answer apart.
#include <gtest/gtest.h>
#include <kernel/simcore.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/screen/screen.h>
#include <stdlib.h>
#include <tern_ctl/client.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// -1 is none of the statuses that run returns, so an outcome that was never filled in cannot pass
// for a real one.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs tern-ctl on a host thread while the core takes the requests it posts.
Outcome tern_ctl(const std::vector<std::string>& args) {
    Outcome o;
    // Set last by the client thread, after the outcome is filled. The outcome itself is read only
    // after the join.
    std::atomic<bool> done{false};
    std::thread client([&] {
        std::ostringstream out, err;
        o.status = tern_ctl::run(args, out, err);
        o.out = out.str();
        o.err = err.str();
        done = true;
    });
    // Longer than the 10 seconds the client waits for a reply by default, so a missing reply
    // normally shows up as status 2 from the client and not as this limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < limit) {
        simcore::switch_point();
        simcore::busy_wait_us(100);
        std::this_thread::yield();  // leaves the host CPU to the client thread
    }
    // Needed on both ways out of the loop: the thread refers to locals of this function, and
    // destroying a joinable thread ends the process.
    client.join();
    return o;
}

TEST(TernCtl, SendsOneRequestAndPrintsTheReply) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/tern_ctl_test.XXXXXX";
    const std::string dir = mkdtemp(templ);
    const simcore::TaskRun result = simcore::run_task([dir] {
        sim::ChipConfig config;
        config.map_flash_window = false;
        sim::Chip chip(config);
        chip.prepare_boot();
        auto board = sim::Board::attach(chip, sim::BoardConfig{});
        // The same path that run builds from "--sim" and the directory.
        sim::ControlEndpoint endpoint(chip, board.get(), nullptr, dir + "/control.sock");
        std::string error;
        ASSERT_TRUE(endpoint.start(&error)) << error;

        Outcome o = tern_ctl({"--sim", dir, "key", "OK", "press"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "ok\n");
        // A pressed OK reads as a low level on input 9. The key stays pressed for the line-break
        // check further down.
        EXPECT_FALSE(board->expander_control().level(9));

        o = tern_ctl({"--sim", dir, "time"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.rfind("ok ", 0), 0u) << o.out;

        // The LEDs: one line each, then the backlight.
        o = tern_ctl({"--sim", dir, "leds"});
        EXPECT_EQ(o.status, 0) << o.err;
        // The output starts with the first LED and not with "ok ", since run strips that prefix
        // for "leds".
        EXPECT_EQ(o.out.rfind("led 0 Net 000000 off\nled 1 WiFi 000000 off\n", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("\nled 16 BatteryCenter 000000 off\nbacklight 0/1 0.0% off\n"),
                  std::string::npos)
            << o.out;

        o = tern_ctl({"--sim", dir, "battery", "3700"});
        // The simulator answered, so this is status 1 with the text on `out`; status 2 would mean
        // no answer.
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out.rfind("error usage: battery", 0), 0u) << o.out;

        o = tern_ctl({"--sim", dir, "battery", "charge", "40%"});
        EXPECT_EQ(o.status, 0) << o.err;
        // Reads the charge back through a second request, which shows that the first one changed
        // the board and was not just acknowledged.
        o = tern_ctl({"--sim", dir, "world"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.rfind("ok battery 40.0%", 0), 0u) << o.out;

        // A line break inside an argument never becomes a second request.
        o = tern_ctl({"--sim", dir, "key OK release\nkey Up press"});
        // The request is refused before anything is sent. Input 9 is therefore still low from the
        // earlier press, and input 11 is still high because the second line pressed nothing.
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("one line"), std::string::npos) << o.err;
        EXPECT_FALSE(board->expander_control().level(9));
        EXPECT_TRUE(board->expander_control().level(11));

        // The panel's screen, written here as a PNG.
        const std::string png = dir + "/screen.png";
        o = tern_ctl({"--sim", dir, "screen", png});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "ok " + png + "\n");
        std::vector<uint8_t> pixels;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(sim::screen::read_png(png, pixels, w, h, &error)) << error;
        EXPECT_EQ(w, 258u);
        EXPECT_EQ(h, 144u);
        // Compares the decoded file with the panel's own pixels, so the text form and the PNG must
        // both keep each value.
        EXPECT_EQ(pixels, board->panel().screen());
        o = tern_ctl({"--sim", dir, "screen", dir + "/no/such/dir/x.png"});
        // The simulator's reply was good here; the local write failed, which also counts as status
        // 2.
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("cannot write"), std::string::npos) << o.err;

        // The processor's PNG frames from a directory named relative to tern-ctl's own.
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // The working directory belongs to the whole process, so the client thread resolves "."
        // against it too. It is put back below.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        o = tern_ctl({"--sim", ".", "ap", "frames", "png", "."});
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_EQ(board->ap().frames(), sim::ApProcessor::Frames::Png);
        ASSERT_EQ(chdir("/"), 0);
        // Run from "/", the relative name must reach the simulator as "/no-such-dir", which the
        // error text confirms.
        o = tern_ctl({"--sim", dir, "ap", "frames", "png", "no-such-dir"});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.out.find("error cannot read directory /no-such-dir"), std::string::npos)
            << o.out;
        ASSERT_EQ(chdir(here), 0);
        o = tern_ctl({"--sim", dir, "ap", "info"});
        EXPECT_EQ(o.status, 0) << o.err;
        // Still "frames png": the request refused just before did not change the setting.
        EXPECT_EQ(o.out.rfind("ok power off stage off state 0 frames png fps 20", 0), 0u) << o.out;
        // rmdir at the end removes only an empty directory, so the picture has to go first.
        unlink(png.c_str());
    });
    // An ASSERT inside the lambda leaves only the lambda; this checks separately that the task ran
    // to its end.
    EXPECT_TRUE(result.finished) << result.message;
    rmdir(dir.c_str());
}

// Covers three ways to status 2: no request, an unknown option, and a run directory without a
// socket. In the last case the message goes to `err` and `out` stays empty, so a script reading
// the output gets no false reply.
TEST(TernCtl, UsageAndNoSimulatorAreStatusTwo) {
    std::ostringstream out, err;
    EXPECT_EQ(tern_ctl::run({}, out, err), 2);
    EXPECT_NE(err.str().find("usage: tern-ctl"), std::string::npos);
    EXPECT_EQ(tern_ctl::run({"--frob", "time"}, out, err), 2);
    std::ostringstream out2, err2;
    EXPECT_EQ(tern_ctl::run({"--sim", "/nonexistent-run-dir", "time"}, out2, err2), 2);
    EXPECT_EQ(out2.str(), "");
    EXPECT_NE(err2.str().find("/nonexistent-run-dir/control.sock"), std::string::npos)
        << err2.str();
}

}  // namespace
