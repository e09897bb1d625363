// The boot log as a user sees it on the debug serial port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system_fixture.h"

namespace {

// Index of the first line at or after `from` containing `text`, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); i++) {
        if (lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

}  // namespace

TEST(Boot, LogShowsTheStartUpInOrder) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    ASSERT_FALSE(device.halted());
    const auto lines = device.log_lines();
    const std::vector<std::string> order = {
        "[I][MoltHalLog] Logs initialized [level \"info\", output \"all\"]",
        "[I][MoltHalOs] Init OK",
        "[I][MoltHalLog] Hardware log output initialized [level \"info\", output \"all\"]",
        "[I][Main] Initializing BSP",
        "[I][Main] Init task started",
        "[I][Quarlo] ",  // the version banner
        "Firmware version:",
        "[I][Quarlo] Boot mode 0",
        "[I][Quarlo] Startup complete",
    };
    int at = 0;
    for (const auto& text : order) {
        const int found = find_line(lines, text, at);
        ASSERT_GE(found, 0) << "missing, or out of order: " << text << "\n" << device.log();
        at = found;
    }
    // Debug lines ("Starting service ...") stay out at the default level Info.
    EXPECT_EQ(find_line(lines, "Starting service"), -1);
}

TEST(Boot, BannerCarriesTheBuildInformation) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    const std::string& log = device.log();
    EXPECT_NE(log.find("\tBuild date:\t\t"), std::string::npos);
    EXPECT_NE(log.find("\tGit Commit:\t\t"), std::string::npos);
    EXPECT_NE(log.find("\tGit Branch:\t\t"), std::string::npos);
}
