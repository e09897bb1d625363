// The tern-sim program across a watchdog reset, as a user sees it: one run, two boot logs, the
// run directory's endpoints still in place, and the state directory handed over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// One request on the control socket; the reply line, or empty.
std::string control(const std::string& path, const std::string& request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "";
    }
    const std::string line = request + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return "";
    }
    std::string reply;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(fd, &c, 1) == 1 && c != '\n') {
        reply.push_back(c);
    }
    close(fd);
    return reply;
}

struct Simulator {
    pid_t pid = -1;
    int out = -1;  // standard output and error together
    std::string seen;

    explicit Simulator(const std::string& dir) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            execl(TERN_SIM_PATH, "tern-sim", "--virtual", "--state", (dir + "/state").c_str(),
                  "--run-dir", (dir + "/run").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~Simulator() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(out);
    }
    // Reads output until `text` has appeared `times` times, for at most `seconds` of wall time
    // (a guard against a hang, not a measurement).
    bool wait_for(const std::string& text, size_t times, int seconds) {
        const auto limit = Clock::now() + std::chrono::seconds(seconds);
        char buf[4096];
        while (count(seen, text) < times) {
            pollfd p{out, POLLIN, 0};
            if (Clock::now() > limit || poll(&p, 1, 200) < 0) {
                return false;
            }
            if (p.revents & (POLLIN | POLLHUP)) {
                const ssize_t n = read(out, buf, sizeof buf);
                if (n <= 0) {
                    return false;
                }
                seen.append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }
};

}  // namespace

TEST(Restart, WatchdogResetRestartsTheFirmwareInTheSameRun) {
    char tmpl[] = "/tmp/tern-restart-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    {
        Simulator sim(dir);
        ASSERT_TRUE(sim.wait_for("Startup complete", 1, 60)) << sim.seen;
        const std::string socket = dir + "/run/control.sock";
        ASSERT_TRUE(sim.wait_for("tern-sim: running", 1, 60)) << sim.seen;
        EXPECT_EQ(control(socket, "reset watchdog"), "ok");
        ASSERT_TRUE(sim.wait_for("Startup complete", 2, 60)) << sim.seen;
        EXPECT_NE(sim.seen.find("tern-sim: watchdog reboot reset, restarting the firmware"),
                  std::string::npos)
            << sim.seen;
        // The endpoints are back in the same run directory, and the board state was handed over.
        EXPECT_EQ(control(socket, "time").rfind("ok ", 0), 0u);
        EXPECT_TRUE(std::filesystem::exists(dir + "/state/board.state"));
    }
    std::filesystem::remove_all(dir);
}
