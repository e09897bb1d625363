// Whole-firmware figures, measured on the real simulator binary:
//  - real time from the start of the simulator process to "Startup complete" on the debug log
//    (real-time mode, as the device boots);
//  - heap in use after boot (the simulator stopped right after "Startup complete") and after ten
//    simulated minutes of idling, from the heap figures tern-sim reports when a run ends;
//  - simulated seconds per wall-clock second of an idle firmware in virtual time, over all
//    iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // the debug log (standard output)
    int err = -1;  // the simulator's own messages (standard error)
};

Child spawn(const std::vector<std::string>& args) {
    int fds[2], err_fds[2];
    if (pipe(fds) != 0 || pipe(err_fds) != 0) {
        abort();
    }
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 1);
        dup2(err_fds[1], 2);
        close(fds[0]);
        close(err_fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    close(err_fds[1]);
    c.out = fds[0];
    c.err = err_fds[0];
    return c;
}

// Drains the debug log while waiting for the child to end; returns its standard error.
std::string finish(Child& c, int* status) {
    char buf[4096];
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string err;
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, -1) > 0) {
        for (pollfd& p : fds) {
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP))) {
                const ssize_t n = read(p.fd, buf, sizeof(buf));
                if (n <= 0) {
                    p.fd = -1;
                    open_fds--;
                } else if (&p == &fds[1]) {
                    err.append(buf, static_cast<size_t>(n));
                }
            }
        }
    }
    waitpid(c.pid, status, 0);
    close(c.out);
    close(c.err);
    return err;
}

// The bytes in use from tern-sim's "firmware heap: N of M bytes in use" line, or -1.
double heap_in_use(const std::string& err) {
    const size_t at = err.find("firmware heap: ");
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtod(err.c_str() + at + 15, nullptr);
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

// A fresh state and run directory, removed again when the iteration ends.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tern-bench-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Real time, from the start of the simulator process (fork) to "Startup complete" on its debug
// log; then the simulator is stopped and reports the heap in use after boot.
void BM_BootToStartupComplete(benchmark::State& state) {
    double heap_sum = 0;
    int heap_runs = 0;
    for (auto _ : state) {
        TempDir dir;
        const auto start = std::chrono::steady_clock::now();
        Child c = spawn({TERN_SIM_PATH, "--run-for", "60s", "--state", dir.path + "/state",
                         "--run-dir", dir.path + "/run"});
        std::string seen;
        const bool ok = wait_for(c, "Startup complete", &seen);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(c.pid, SIGTERM);  // the simulator reports its heap figures and exits
        int status = 0;
        const double heap = heap_in_use(finish(c, &status));
        if (!ok) {
            state.SkipWithError("no \"Startup complete\" in the log");
            return;
        }
        if (heap >= 0) {
            heap_sum += heap;
            heap_runs++;
        }
        state.SetIterationTime(s);
    }
    if (heap_runs > 0) {
        state.counters["heap_in_use_after_boot_bytes"] = heap_sum / heap_runs;
    }
}
BENCHMARK(BM_BootToStartupComplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Ten simulated minutes of an idle firmware in virtual time: the speed over all iterations, and
// the heap in use at the end.
void BM_IdleFirmwareSpeed(benchmark::State& state) {
    const int simulated_s = 600;
    double total_wall_s = 0;
    int runs = 0;
    double heap = -1;
    for (auto _ : state) {
        TempDir dir;
        const auto start = std::chrono::steady_clock::now();
        Child c = spawn({TERN_SIM_PATH, "--virtual", "--run-for", std::to_string(simulated_s) + "s",
                         "--state", dir.path + "/state", "--run-dir", dir.path + "/run"});
        int status = 0;
        const std::string err = finish(c, &status);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the simulator did not run to the end");
            return;
        }
        heap = heap_in_use(err);
        total_wall_s += s;
        runs++;
        state.SetIterationTime(s);
    }
    if (runs > 0) {
        state.counters["sim_s_per_wall_s"] = simulated_s * runs / total_wall_s;
    }
    if (heap >= 0) {
        state.counters["heap_in_use_after_10min_bytes"] = heap;
    }
}
BENCHMARK(BM_IdleFirmwareSpeed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
