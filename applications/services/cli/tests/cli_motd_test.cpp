#include <cli_service/cli_main_motd.h>
#include <gtest/gtest.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <version/version.h>

#include <string>

namespace {

// The banner goes to the calling thread's standard output; without a destination of its own
// that is the log output, which the test harness captures.
TEST(CliMainMotd, PrintsPictureAndFirmwareVersion) {
    auto run = molt::testing::run_ok([] {
        cli_main_motd(nullptr);
        molt_thread_stdout_flush();
    });
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    std::string expected = std::string("Firmware version: ") + version_get_gitbranch(v) + " " +
                           version_get_version(v) + " (" + version_get_githash(v) +
                           (version_get_dirty_flag(v) ? "-dirty" : "") + " built on " +
                           version_get_builddate(v) + ")\r\n";
    EXPECT_NE(run.log.find("Quarlo Tern"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(expected), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find('\n'), run.log.find("\r\n") + 1) << "lines end with CR LF";
}

}  // namespace
