// Host cost of one task switch: two tasks ping-pong through two semaphores. Each benchmark
// iteration runs one simulated millisecond, in which the ping task does kRoundTrips round trips
// (two switches each) and then sleeps until the next tick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <kernel/krn.h>
#include <kernel/simcore.h>

#include "bench_stats.h"

namespace {

constexpr uint32_t kRoundTrips = 1000;
constexpr uint32_t kStackWords = 1024;

KrnSemaphore g_ping, g_pong;
KrnTcb g_ping_tcb, g_pong_tcb;
uint32_t g_ping_stack[kStackWords], g_pong_stack[kStackWords];
std::atomic<uint64_t> g_round_trips{0};

// Both tasks have priority 5, so a give readies the other task without preempting the giver; the
// switch comes when the giver blocks on its own empty semaphore.
void ping_task(void*) {
    for (;;) {
        for (uint32_t i = 0; i < kRoundTrips; i++) {
            krn_semaphore_give(&g_ping);
            krn_semaphore_take(&g_pong, KRN_WAIT_FOREVER);
        }
        // Added once per batch, so round trips of an unfinished batch are not counted yet.
        g_round_trips += kRoundTrips;
        // With pong already blocked on g_ping, this leaves neither task ready until the next tick.
        krn_delay(1);
    }
}

void pong_task(void*) {
    for (;;) {
        krn_semaphore_take(&g_ping, KRN_WAIT_FOREVER);
        krn_semaphore_give(&g_pong);
    }
}

void boot_once() {
    // Google Benchmark calls the benchmark function repeatedly, but the kernel and its static
    // objects may be set up only once per process.
    static bool booted = false;
    if (booted) {
        return;
    }
    booted = true;
    simcore::init(simcore::Config{});
    simcore::boot([] {
        // Both semaphores start empty and must exist before the scheduler runs the tasks that use
        // them.
        krn_semaphore_create_binary_static(&g_ping);
        krn_semaphore_create_binary_static(&g_pong);
        krn_task_create_static(ping_task, "ping", kStackWords, nullptr, 5, g_ping_stack,
                               &g_ping_tcb);
        krn_task_create_static(pong_task, "pong", kStackWords, nullptr, 5, g_pong_stack,
                               &g_pong_tcb);
        krn_start_scheduler();
    });
}

void BM_SemaphorePingPongSwitch(benchmark::State& state) {
    boot_once();
    // The total carries over between calls, so only the difference belongs to this run.
    const uint64_t before = g_round_trips.load();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!simcore::run_for(simcore::kTickPeriodUs)) {
            state.SkipWithError(simcore::halt_message().c_str());
            break;
        }
    }
    // Five full batches give 5000 round trips, hence 10000 switches; 2 ms of wall time would then
    // be 200 ns per switch, tick and idle overhead included.
    const uint64_t switches = 2 * (g_round_trips.load() - before);
    const double wall_ns = std::chrono::duration<double, std::nano>(
                               std::chrono::steady_clock::now() - wall_start)
                               .count();
    state.SetItemsProcessed(static_cast<int64_t>(switches));
    state.counters["switches"] = benchmark::Counter(static_cast<double>(switches));
    state.counters["ns_per_switch"] =
        benchmark::Counter(switches ? wall_ns / static_cast<double>(switches) : 0.0);
}
BENCHMARK(BM_SemaphorePingPongSwitch)->UseRealTime()->Unit(benchmark::kMillisecond)
    MOLT_BENCH_MIN_MAX;

}  // namespace

BENCHMARK_MAIN();
