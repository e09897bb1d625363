// The white label across a restart: the "otp" command is there while the label is unprogrammed;
// once a developer has programmed it and the device starts again (flash and OTP kept in the
// state directory), the command is gone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "system_fixture.h"
#include "usb_terminal.h"

namespace {

// One power-on of the device on `state`: boots, opens the USB terminal and runs `session`.
template <typename Session>
void power_on(const std::string& state, Session&& session) {
    system_test::Device device(state);
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    device.run_for(500'000);
    device.usb().host_open(true);
    system_test::UsbTerminal term{device, {}};
    ASSERT_TRUE(term.wait_for("control>: ", 3'000'000)) << term.text;
    session(term);
    EXPECT_FALSE(device.halted()) << device.log();
}

bool lists_otp(const std::string& help) {
    return help.find("otp") != std::string::npos;
}

TEST(OtpWhiteLabel, TheCommandIsGoneAfterProgrammingAndARestart) {
    char pattern[] = "/tmp/tern-otp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string state = pattern;

    // The first power-on, in a child process (one simulated device per process): programs it.
    const pid_t pid = fork();
    if (pid == 0) {
        power_on(state, [](system_test::UsbTerminal& term) {
            EXPECT_TRUE(lists_otp(term.run("help")));
            EXPECT_EQ(term.run("otp whitelabel 1 2 3"),
                      "Programming USB white label in OTP with F1B2C3\r\n"
                      "USB white label written to OTP successfully\r\n");
            // Still there until the device starts again.
            EXPECT_TRUE(lists_otp(term.run("help")));
        });
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first power-on failed";

    power_on(state, [](system_test::UsbTerminal& term) {
        EXPECT_FALSE(lists_otp(term.run("help")));
        EXPECT_EQ(term.run("otp whitelabel 1 2 3"),
                  "\033[31mcould not find command `otp`, try `help`\033[0m");
    });
    std::filesystem::remove_all(state);
}

}  // namespace
