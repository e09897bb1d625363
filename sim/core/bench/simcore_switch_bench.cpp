// Host cost of the bare context switch of the simulated core (no kernel): two contexts hand the
// core to each other kRounds times per benchmark iteration. Compare krn_switch_bench, which adds
// the kernel's semaphores and scheduler to each switch.
#include <benchmark/benchmark.h>

#include <sim/core/simcore.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kRounds = 100'000;

simcore::Context* g_harness = nullptr;
simcore::Context* g_a = nullptr;
simcore::Context* g_b = nullptr;

void a_body(void*) {
    for (;;) {
        for (uint32_t i = 0; i < kRounds; i++) {
            simcore::context_switch(g_b);
        }
        simcore::context_switch(g_harness);
    }
}

void b_body(void*) {
    for (;;) {
        simcore::context_switch(g_a);
    }
}

void BM_BareContextSwitch(benchmark::State& state) {
    static bool ready = false;
    if (!ready) {
        ready = true;
        simcore::init({});
        g_harness = simcore::context_current();
        g_a = simcore::context_create("a", a_body, nullptr);
        g_b = simcore::context_create("b", b_body, nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        simcore::context_switch(g_a);
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double switches = 2.0 * kRounds * static_cast<double>(state.iterations());
    state.counters["ns_per_switch"] = benchmark::Counter(ns / switches);
}
BENCHMARK(BM_BareContextSwitch)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                            return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    });

}  // namespace

BENCHMARK_MAIN();
