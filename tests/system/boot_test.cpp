// The boot log as a user sees it on the debug serial port.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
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

// The whole log goes to the debugger channel from its first line on; the serial port carries it
// once the hardware log output is up.
TEST(Boot, LogShowsTheStartUpInOrder) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    ASSERT_FALSE(device.halted());
    const std::vector<std::string> order = {
        "[I][MoltHalLog] Logs initialized [level \"info\", output \"all\"]",
        "[I][MoltHalOs] Init OK",
        "[I][MoltHalLog] Hardware log output initialized [level \"info\", output \"all\"]",
        "[I][Main] Initializing BSP",
        "[I][Main] Init task started",
        "Firmware version:",  // the version banner
        "[I][Quarlo] Boot mode 0",
        "[I][Quarlo] Startup complete",
    };
    for (const auto& [name, lines, first] :
         {std::tuple{"rtt", device.rtt_lines(), size_t{0}},
          std::tuple{"serial", device.log_lines(), size_t{2}}}) {
        int at = 0;
        for (size_t i = first; i < order.size(); i++) {
            const int found = find_line(lines, order[i], at);
            ASSERT_GE(found, 0) << name << ": missing, or out of order: " << order[i] << "\n"
                                << (std::string(name) == "rtt" ? device.rtt() : device.log());
            at = found;
        }
        // Debug lines ("Starting service ...") stay out at the default level Info.
        EXPECT_EQ(find_line(lines, "Starting service"), -1) << name;
    }
}

TEST(Boot, BannerCarriesTheBuildInformation) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    const std::string& log = device.log();
    EXPECT_NE(log.find("\tBuild date:\t\t"), std::string::npos);
    EXPECT_NE(log.find("\tGit Commit:\t\t"), std::string::npos);
    EXPECT_NE(log.find("\tGit Branch:\t\t"), std::string::npos);
}

// Heap figures, read while the core is paused. In use after boot and after ten idle minutes:
// an idle firmware allocates nothing for good (printed for the record).
extern "C" size_t memmgr_get_free_heap(void);
extern "C" size_t memmgr_get_total_heap(void);

TEST(Boot, HeapInUseStaysFlatWhileIdle) {
    system_test::Device device;
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    // Past the backlight's 10 s time-out, which releases its PWM.
    device.run_for(12'000'000);
    const size_t total = memmgr_get_total_heap();
    const size_t after_boot = total - memmgr_get_free_heap();
    device.run_for(600'000'000);
    ASSERT_FALSE(device.halted());
    const size_t after_idle = total - memmgr_get_free_heap();
    printf("heap: total %zu, in use after boot %zu (%.1f %%), after 10 min idle %zu\n", total,
           after_boot, 100.0 * after_boot / total, after_idle);
    EXPECT_EQ(after_idle, after_boot);
}
