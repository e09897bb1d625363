// Laying out and rendering a full menu screen (status header over a scrolled settings menu with
// its scroll bar) and the home screen under the power popup: host time per frame.
#include "screens.h"

#include <molt/core/testing/testing.h>

#include <benchmark/benchmark.h>

namespace {

void BM_MenuScreenFrame(benchmark::State& state) {
    screens::Frame f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.draw(screens::settings_menu, 7));
        screens::menu_post_layout(7);
    }
}
BENCHMARK(BM_MenuScreenFrame);

void BM_PopupScreenFrame(benchmark::State& state) {
    screens::Frame f;
    for (auto _ : state) benchmark::DoNotOptimize(f.draw(screens::desktop, 1));
}
BENCHMARK(BM_PopupScreenFrame);

}  // namespace

// The frames use the firmware heap, so the benchmarks run as a task on a booted simulated core.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    molt::testing::Run run = molt::testing::run([] { benchmark::RunSpecifiedBenchmarks(); }, 16,
                                                3'600'000'000ull);
    benchmark::Shutdown();
    return run.finished && !run.halted ? 0 : 1;
}
