// Host cost of one frame over the link into the receiver, on each of the sender's paths: the
// wall-clock time from chip select falling to the callback, with the simulated core running the
// firmware's receiver (virtual time). Repetitions give min, median and max.
//
// The benchmarks run inside the firmware task, so that the simulated core boots once.
#include <benchmark/benchmark.h>

#include <pio_get_frame/pio_get_frame.h>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <sim/chip/chip.h>
#include <sim/devices/frame_link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Path = sim::FrameLinkSender::Path;
// Measures how long a frame takes from the simulated sender to the receiver's callback. main
// starts the firmware task, which builds the one shared Link and then runs the registered
// benchmarks on it. Each iteration sends a frame and waits until the callback has raised the frame
// counter, so frames never overlap. The two benchmarks differ only in the sender path and the
// iteration count.
constexpr GpioPin kCs = {25}, kSck = {26}, kData = {28};

// `sender` is built from `chip.gpio`, so `chip` must stay declared before it. The receiver
// callback gets `this` as its context, so the object must stay at one address while the receiver
// runs.
struct Link {
    sim::Chip chip;
    sim::FrameLinkSender sender{chip.gpio};
    PioGetFrame* receiver = nullptr;
    volatile unsigned frames = 0;

    Link() {
        molt_thread_init();
        molt_hal_gpio_interrupt_init();
        sender.set_powered(true);
        receiver = pio_get_frame_init(&kCs, &kSck, &kData);
        pio_get_frame_set_callback_rx(
            receiver,
            [](const uint8_t*, size_t, void* context) {
                auto* l = static_cast<Link*>(context);
                l->frames = l->frames + 1;
            },
            this);
    }
};
Link* g_link = nullptr;

void one_frame(benchmark::State& state, Path path) {
    Link& link = *g_link;
    link.sender.set_path(path);
    std::vector<uint8_t> frame(PIO_GET_FRAME_SIZE);
    for (size_t i = 0; i < frame.size(); i++) {
        // The cast keeps the low eight bits: index 37 gives 259, stored as 3.
        frame[i] = static_cast<uint8_t>(i * 7);
    }
    for (auto _ : state) {
        // Read before sending, so a frame delivered early still counts as a change and the wait
        // below ends.
        const unsigned before = link.frames;
        if (!link.sender.send(frame)) {
            state.SkipWithError("sender busy");
            return;
        }
        // The delay lets the simulated core run on; the loop has no time limit, so a frame that is
        // never delivered hangs the benchmark.
        while (link.frames == before) {
            molt_delay_ms(1);
        }
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FrameBytePath(benchmark::State& state) { one_frame(state, Path::Bytes); }
void BM_FramePinPath(benchmark::State& state) { one_frame(state, Path::Pins); }

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// 20 iterations in 5 repetitions send 100 frames; the pin path below sends 15.
BENCHMARK(BM_FrameBytePath)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);
BENCHMARK(BM_FramePinPath)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

}  // namespace

int main(int argc, char** argv) {
    const molt::testing::Run run = molt::testing::run(
        [&] {
            // Built inside the task because the constructor already uses the kernel and GPIO
            // interrupts.
            g_link = new Link();
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        },
        molt::testing::kDefaultPriority, UINT64_MAX / 4);
    if (run.halted) {
        std::fprintf(stderr, "frame link bench: the firmware halted: %s\n", run.message.c_str());
        return 1;
    }
    return 0;
}
