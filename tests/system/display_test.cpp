// The display as a user meets it: the firmware brings the panel up through its initialisation
// table and shows a white first image, then the home screen; without a panel it says so and carries on; tern-sim
// writes the screen as a PNG at a scripted time.
#include <system_fixture.h>

#include <display/display_jd9853_qspi.h>
#include <sim/screen/screen.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>

namespace {

// Replays the initialisation table against the commands the panel model recorded, using n as the
// index of the next expected command, then checks what follows the table.
TEST(Display, TheFirmwareBringsThePanelUpWithAWhiteImage) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    device.run_for(2'000'000);
    sim::Jd9853& panel = device.board().panel();
    const auto& got = panel.commands();
    const uint8_t* t = jd9853_init_seq_2025_04_01_normal_white_mod;
    size_t n = 0;
    // Each table record is a length, a byte not compared here, the command, then length - 1
    // parameters; a zero length ends the table. With a length of 3 the command is at i + 2, the
    // parameters at i + 3 and i + 4, and the next record at i + 5.
    for (size_t i = 0; t[i] != 0; i += t[i] + 2u, n++) {
        ASSERT_LT(n, got.size());
        EXPECT_EQ(got[n].command, t[i + 2]) << n;
        EXPECT_EQ(got[n].params, std::vector<uint8_t>(&t[i + 3], &t[i + 3] + (t[i] - 1))) << n;
    }
    // Guards the indexing below and demands at least one frame after display on.
    ASSERT_GE(got.size(), n + 3) << "the white frame, display on, then the home screen";
    EXPECT_EQ(got[n].command, 0x2C) << "the white frame";
    // One byte per pixel: 258 * 144 = 37152, a full screen.
    EXPECT_EQ(got[n].data_bytes, 37152u);
    EXPECT_EQ(got[n + 1].command, 0x29) << "display on";
    for (size_t i = n + 2; i < got.size(); i++) {
        EXPECT_EQ(got[i].command, 0x2C) << "only frames after display on: " << i;
        EXPECT_EQ(got[i].data_bytes, 37152u) << i;
    }
    EXPECT_TRUE(panel.display_on());
    EXPECT_TRUE(panel.violations().empty());
    EXPECT_NE(panel.screen(), std::vector<uint8_t>(258 * 144, 0xFF)) << "the home screen";
    EXPECT_EQ(device.log().find("Display not connected"), std::string::npos);
    EXPECT_NE(device.log().find("[GuiSrv] \033[0mClay arena: "), std::string::npos) << device.log();
}

TEST(Display, WithoutAPanelTheFirmwareSaysSoAndCarriesOn) {
    system_test::Device device;
    // Must come before the boot, since the firmware looks for the panel while starting.
    device.board().panel().set_connected(false);
    ASSERT_TRUE(device.boot_until("Display not connected")) << device.log();
    ASSERT_TRUE(device.run_until_log("Startup complete", 5'000'000)) << device.log();
    device.run_for(1'000'000);
    EXPECT_TRUE(device.board().panel().commands().empty());
    EXPECT_NE(device.log().find("Canvas 258x144"), std::string::npos) << "the GUI goes on";
    EXPECT_FALSE(device.halted());
}

std::string temp_dir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array; the result
    // is copied into the returned string before the array goes away.
    char pattern[] = "/tmp/tern-display-XXXXXX";
    const char* d = mkdtemp(pattern);
    return d ? d : "";
}

TEST(Display, TernSimWritesTheScreenAtTheScriptedTime) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string png = dir + "/shot.png";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string run = dir + "/run", state = dir + "/state";
        execl(TERN_SIM_PATH, "tern-sim", "--virtual", "--run-for", "6s", "--screenshot-at", "5s",
              png.c_str(), "--run-dir", run.c_str(), "--state", state.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 then fails the exit status check, and _exit skips the
        // exit handlers inherited from the test process.
        _exit(127);
    }
    // Real time, unlike the simulated 6 s, so a hung child cannot block the test run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie remains.
            waitpid(pid, &status, 0);
            FAIL() << "tern-sim did not end";
        }
        poll(nullptr, 0, 10);
    }
    // The exit status has a meaning only after a normal exit, so this check comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    std::string error;
    ASSERT_TRUE(sim::screen::read_png(png, pixels, w, h, &error)) << error;
    EXPECT_EQ(w, 258u);
    EXPECT_EQ(h, 144u);
    EXPECT_NE(pixels, std::vector<uint8_t>(258 * 144, 0xFF)) << "the home screen, drawn by then";
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
