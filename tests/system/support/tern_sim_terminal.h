// A developer's view of the simulator's command line, for tests that run the real tern-sim:
// the program as a child process in virtual time with its own run and state directories, and a
// terminal program on one of its pseudo-terminals whose screen is a terminal emulator's
// (libvterm), so that what a user would see is checked rather than raw bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cli/testing/cli_testing.h>

#ifndef TERN_SIM_PATH
#error "TERN_SIM_PATH names the tern-sim program"
#endif

namespace tern_sim_testing {

using cli_testing::Screen;
using Clock = std::chrono::steady_clock;

// A bound on how long a step may take on a slow machine; a step that needs it has failed.
constexpr auto kStepLimit = std::chrono::seconds(30);
constexpr int kRows = 60;
constexpr int kColumns = 132;
constexpr int kRed = 1;
constexpr int kGreen = 2;

// tern-sim as a child process, in virtual time, with its own run and state directories.
class Simulator {
public:
    Simulator() {
        char templ[] = "/tmp/tern-cli-pty.XXXXXX";
        const char* dir = mkdtemp(templ);
        if (!dir) {
            return;
        }
        dir_ = dir;
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed on its time-out takes it along
            const int out = open((dir_ + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err[1], 2);
            const std::string run = dir_ + "/run";
            const std::string state = dir_ + "/state";
            execl(TERN_SIM_PATH, "tern-sim", "--virtual", "--run-dir", run.c_str(), "--state",
                  state.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
        read_stderr_until("tern-sim: running\n");
    }

    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                pollfd p{err_, POLLIN, 0};
                poll(&p, 1, 20);
                drain_stderr();
            }
        }
        if (err_ >= 0) {
            close(err_);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool started() const { return stderr_.find("tern-sim: running\n") != std::string::npos; }
    bool running() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    std::string port(const std::string& name) const { return dir_ + "/run/" + name; }
    const std::string& where() {
        drain_stderr();
        return stderr_;
    }
    // The debug log so far.
    std::string log() const {
        std::string text;
        if (FILE* f = fopen((dir_ + "/log.txt").c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
                text.append(buf, n);
            }
            fclose(f);
        }
        return text;
    }
    std::string diagnostics() { return "--- tern-sim stderr:\n" + where() + "--- log:\n" + log(); }

private:
    void drain_stderr() {
        char buf[4096];
        ssize_t n;
        while (err_ >= 0 && (n = read(err_, buf, sizeof buf)) > 0) {
            stderr_.append(buf, static_cast<size_t>(n));
        }
    }
    void read_stderr_until(const std::string& text) {
        const auto deadline = Clock::now() + kStepLimit;
        while (stderr_.find(text) == std::string::npos && Clock::now() < deadline && running()) {
            pollfd p{err_, POLLIN, 0};
            poll(&p, 1, 50);
            drain_stderr();
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
    int err_ = -1;
    std::string stderr_;
};

// A terminal program on a serial port: raw mode at the port's rate, every byte it receives
// drawn on a terminal emulator's screen.
class Terminal {
public:
    explicit Terminal(const std::string& path) : screen_(kRows, kColumns) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            termios tio{};
            tcgetattr(fd_, &tio);
            cfmakeraw(&tio);
            cfsetspeed(&tio, B1500000);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~Terminal() { close_port(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool is_open() const { return fd_ >= 0; }
    void close_port() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    void type(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = write(fd_, keys.data() + done, keys.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 50);
            }
        }
    }

    // Reads and draws until `condition` holds on the screen; false if it never did.
    bool wait(const std::function<bool()>& condition) {
        const auto deadline = Clock::now() + kStepLimit;
        for (;;) {
            if (condition()) {
                return true;
            }
            if (Clock::now() > deadline) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    const std::string bytes(buf, static_cast<size_t>(n));
                    received_ += bytes;
                    screen_.feed(bytes);
                }
            }
        }
    }

    // The row the cursor is on, without trailing blanks.
    std::string cursor_line() const { return screen_.row(screen_.cursor_row()); }
    bool wait_cursor_line(const std::string& text) {
        return wait([&] { return cursor_line() == text; });
    }
    // Waits for a prompt on the cursor row, after `count` rows containing `text` are on screen.
    bool wait_prompt_after(const std::string& text, int count) {
        return wait([&] { return rows_with(text) >= count && cursor_line() == "control>:"; });
    }
    int rows_with(const std::string& text) const {
        int n = 0;
        for (int r = 0; r < kRows; r++) {
            n += screen_.row(r).find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Row index of the last row containing `text`, or -1.
    int last_row_with(const std::string& text) const {
        for (int r = kRows - 1; r >= 0; r--) {
            if (screen_.row(r).find(text) != std::string::npos) {
                return r;
            }
        }
        return -1;
    }

    const Screen& screen() const { return screen_; }
    std::string shown() const { return "--- screen:\n" + screen_.text() + "\n"; }

private:
    int fd_ = -1;
    Screen screen_;
    std::string received_;
};

// The banner and the prompt, with the cursor just after it.
inline void expect_banner(Terminal& term, Simulator& sim) {
    ASSERT_TRUE(term.wait([&] {
        return term.rows_with("Firmware version: ") == 1 && term.cursor_line() == "control>:";
    })) << term.shown() << sim.diagnostics();
    EXPECT_GE(term.rows_with("Quarlo Tern"), 1) << term.shown();
    EXPECT_LT(term.last_row_with("Firmware version: "), term.screen().cursor_row());
    EXPECT_EQ(term.screen().cursor_column(), 10);  // after "control>: "
}

// The list "help" prints: every command in green, three to a row, then the documentation.
inline void expect_help_listing(Terminal& term, int listings) {
    ASSERT_TRUE(term.wait_prompt_after("Find out more: ", listings)) << term.shown();
    const int header = term.last_row_with("Available commands:");
    ASSERT_GE(header, 0) << term.shown();
    EXPECT_EQ(term.screen().foreground(header + 1, 0), kGreen) << term.shown();
    std::string listed;
    for (int r = header + 1; r < term.last_row_with("Find out more: "); r++) {
        listed += term.screen().row(r) + "\n";
    }
    for (const char* name : {"help", "?", "exit"}) {
        EXPECT_NE(listed.find(name), std::string::npos) << name << "\n" << term.shown();
    }
}

}  // namespace tern_sim_testing
