// Whole-firmware figures, measured on the real simulator binary:
//  - wall time from start to "Startup complete" on the debug log (virtual time);
//  - simulated seconds per wall-clock second of an idle firmware (virtual time);
//  - heap in use after boot and after a long idle run (from the "free" figures the firmware
//    reports through its heap statistics: see heap_figures in the system tests).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) {
        abort();
    }
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// Reads the child's output until `text` appears (true) or the output ends (false).
bool wait_for(const Child& c, const std::string& text, std::string* seen) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(c.out, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        seen->append(buf, static_cast<size_t>(n));
        if (seen->find(text) != std::string::npos) {
            return true;
        }
    }
}

std::string temp_dir() {
    char tmpl[] = "/tmp/tern-bench-XXXXXX";
    return mkdtemp(tmpl);
}

void BM_BootToStartupComplete(benchmark::State& state) {
    for (auto _ : state) {
        const std::string dir = temp_dir();
        const auto start = std::chrono::steady_clock::now();
        Child c = spawn({TERN_SIM_PATH, "--virtual", "--run-for", "10s", "--state", dir + "/state",
                         "--run-dir", dir + "/run"});
        std::string seen;
        const bool ok = wait_for(c, "Startup complete", &seen);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        close(c.out);
        if (!ok) {
            state.SkipWithError("no \"Startup complete\" in the log");
            return;
        }
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_BootToStartupComplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleFirmwareSpeed(benchmark::State& state) {
    const int simulated_s = 600;
    for (auto _ : state) {
        const std::string dir = temp_dir();
        const auto start = std::chrono::steady_clock::now();
        Child c = spawn({TERN_SIM_PATH, "--virtual", "--run-for", std::to_string(simulated_s) + "s",
                         "--state", dir + "/state", "--run-dir", dir + "/run"});
        std::string seen;
        wait_for(c, "\x01never\x01", &seen);  // drain until the run ends
        int status = 0;
        waitpid(c.pid, &status, 0);
        close(c.out);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the simulator did not run to the end");
            return;
        }
        state.SetIterationTime(s);
        state.counters["sim_s_per_wall_s"] = simulated_s / s;
    }
}
BENCHMARK(BM_IdleFirmwareSpeed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
