// Speed of virtual time on an idle system: the only activity is a 1 ms auto-reload timer.
// Each benchmark iteration runs one simulated second; the counter sim_s_per_wall_s is how many
// simulated seconds pass per wall-clock second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <kernel/krn.h>
#include <kernel/simcore.h>

#include "bench_stats.h"

namespace {

constexpr uint64_t kSimulatedSecondUs = 1'000'000;

KrnTimer g_timer;
std::atomic<uint64_t> g_callbacks{0};

void on_timer(KrnTimer*) { g_callbacks++; }

void boot_once() {
    static bool booted = false;
    if (booted) {
        return;
    }
    booted = true;
    simcore::init(simcore::Config{});
    simcore::boot([] {
        krn_timer_create_static("1ms", 1, true, nullptr, on_timer, &g_timer);
        krn_timer_start(&g_timer, 0);
        krn_start_scheduler();
    });
}

void BM_IdleWithOneMillisecondTimer(benchmark::State& state) {
    boot_once();
    const uint64_t before = g_callbacks.load();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!simcore::run_for(kSimulatedSecondUs)) {
            state.SkipWithError(simcore::halt_message().c_str());
            break;
        }
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                        wall_start)
                              .count();
    const double simulated_s = static_cast<double>(state.iterations());
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(wall_s > 0 ? simulated_s / wall_s : 0);
    // About 1000 per simulated second: shows the timer really ran.
    state.counters["callbacks_per_sim_s"] =
        benchmark::Counter(static_cast<double>(g_callbacks.load() - before) / simulated_s);
}
BENCHMARK(BM_IdleWithOneMillisecondTimer)->UseRealTime()->Unit(benchmark::kMillisecond)
    MOLT_BENCH_MIN_MAX;

}  // namespace

BENCHMARK_MAIN();
