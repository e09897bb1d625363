// Speed of the simulated core under the whole firmware, measured on the real simulator binary:
//  - the marginal rate of an idle firmware in virtual time: simulated seconds per wall-clock
//    second between a 10 s and a 600 s run (so start-up and boot cancel out);
//  - boot in real time: wall time from starting the process to "Startup complete" on the log
//    (with the state directory of an earlier run; the firmware's own start-up takes about 130 ms
//    of simulated time, which real time cannot shorten).
// Run with --benchmark_repetitions=N for min/median/max; pin with taskset -c 0 for the pinned
// figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
bool wait_for(const Child& c, const std::string& text) {
    std::string seen;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(c.out, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(text) != std::string::npos) {
            return true;
        }
        if (seen.size() > 2 * text.size()) {
            seen.erase(0, seen.size() - text.size());
        }
    }
}

void remove_dir(const std::string& dir) {
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
}

std::string temp_dir() {
    char tmpl[] = "/tmp/tern-core-bench-XXXXXX";
    return mkdtemp(tmpl);
}

struct RunCost {
    double wall_s = -1;  // negative: the run failed
    double cpu_s = 0;    // user + system time of the simulator process
};

// One whole virtual run of `simulated_s`.
RunCost virtual_run(int simulated_s) {
    const std::string dir = temp_dir();
    const auto start = std::chrono::steady_clock::now();
    Child c = spawn({TERN_SIM_PATH, "--virtual", "--run-for", std::to_string(simulated_s) + "s",
                     "--state", dir + "/state", "--run-dir", dir + "/run"});
    wait_for(c, "\x01never\x01");  // drain until the run ends
    int status = 0;
    rusage usage{};
    wait4(c.pid, &status, 0, &usage);
    close(c.out);
    RunCost cost;
    cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    remove_dir(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        cost.wall_s = -1;
    }
    return cost;
}

// The cheapest of a few runs: the start-up of a process varies with the host's load far more
// than the idle firmware's own cost, so each length is run kTries times.
constexpr int kTries = 3;
RunCost cheapest_run(int simulated_s) {
    RunCost best;
    for (int i = 0; i < kTries; i++) {
        const RunCost c = virtual_run(simulated_s);
        if (c.wall_s < 0) {
            return c;
        }
        if (best.wall_s < 0 || c.wall_s < best.wall_s) {
            best.wall_s = c.wall_s;
        }
        if (i == 0 || c.cpu_s < best.cpu_s) {
            best.cpu_s = c.cpu_s;
        }
    }
    return best;
}

void BM_IdleFirmwareMarginalRate(benchmark::State& state) {
    for (auto _ : state) {
        const RunCost short_run = cheapest_run(10);
        const RunCost long_run = cheapest_run(600);
        if (short_run.wall_s < 0 || long_run.wall_s < 0) {
            state.SkipWithError("the simulator did not run to the end");
            return;
        }
        // The 590 extra simulated seconds may cost less than what is left of the noise; the
        // difference is then counted as 1 ms and the rate reads as a lower bound.
        constexpr double kResolution = 0.001;
        const double extra = long_run.wall_s - short_run.wall_s;
        const double extra_cpu = long_run.cpu_s - short_run.cpu_s;
        if (extra < kResolution) {
            state.SetLabel("difference below 1 ms: rate is a lower bound");
        }
        state.SetIterationTime(extra > kResolution ? extra : kResolution);
        state.counters["sim_s_per_wall_s"] =
            (600.0 - 10.0) / (extra > kResolution ? extra : kResolution);
        state.counters["sim_s_per_cpu_s"] =
            (600.0 - 10.0) / (extra_cpu > kResolution ? extra_cpu : kResolution);
        state.counters["run_10s_wall_ms"] = short_run.wall_s * 1000;
        state.counters["run_600s_wall_ms"] = long_run.wall_s * 1000;
    }
}

// A boot of a device that has booted before: the state directory (flash, OTP, board) is made by
// a first, untimed run, as `scripts/start.sh` keeps it across runs.
void BM_BootToStartupCompleteRealTime(benchmark::State& state) {
    const std::string dir = temp_dir();
    {
        Child c = spawn({TERN_SIM_PATH, "--virtual", "--run-for", "1s", "--state",
                         dir + "/state", "--run-dir", dir + "/run"});
        wait_for(c, "\x01never\x01");
        waitpid(c.pid, nullptr, 0);
        close(c.out);
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Child c = spawn({TERN_SIM_PATH, "--run-for", "10s", "--state", dir + "/state", "--run-dir",
                         dir + "/run"});
        const bool ok = wait_for(c, "Startup complete");
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        close(c.out);
        if (!ok) {
            state.SkipWithError("no \"Startup complete\" in the log");
            break;
        }
        state.SetIterationTime(s);
    }
    remove_dir(dir);
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_IdleFirmwareMarginalRate)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);
BENCHMARK(BM_BootToStartupCompleteRealTime)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

}  // namespace

BENCHMARK_MAIN();
