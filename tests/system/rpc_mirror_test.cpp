// tern-mirror against the tern-sim program, both as a user runs them: the simulator in its own
// directories, the mirror on its USB serial port until the first frame, sending a key and a touch and
// writing every frame as a PNG. The mirror checks every frame's header itself and reports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tern_sim_terminal.h"

#ifndef TERN_MIRROR_PATH
#error "TERN_MIRROR_PATH names the tern-mirror program"
#endif

namespace {

TEST(RpcMirror, ScreenKeysAndTheShellBackOnTheSimulatorsUsbPort) {
    tern_sim_testing::Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    const std::string png_dir = sim.port("frames");
    const std::string command = std::string(TERN_MIRROR_PATH) + " --quiet --frames 1 --png " +
                                png_dir + " --snapshot " + png_dir + "/last.png" +
                                " --key KEY_2 --touch MOVE:300:70:1234 " + sim.port("usb") +
                                " 2>&1";
    FILE* mirror = popen(command.c_str(), "r");
    ASSERT_NE(mirror, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, mirror)) {
        out += buffer;
    }
    const int status = pclose(mirror);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << sim.diagnostics();
    EXPECT_NE(out.find("bad headers 0, other messages 0"), std::string::npos) << out;
    EXPECT_NE(out.find("shell back"), std::string::npos) << out;
    EXPECT_EQ(out.find("frames 0,"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(png_dir + "/frame-00001.png")) << out;
    EXPECT_GT(std::filesystem::file_size(png_dir + "/last.png"), 60u) << out;
    const std::string log = sim.log();
    EXPECT_NE(log.find("Entering pipe read loop"), std::string::npos) << sim.diagnostics();
    EXPECT_NE(log.find("Pipe session ended"), std::string::npos) << sim.diagnostics();
    EXPECT_EQ(log.find("[E][Rpc"), std::string::npos) << sim.diagnostics();
    EXPECT_TRUE(sim.running()) << sim.diagnostics();
}

}  // namespace
