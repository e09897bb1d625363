// Speed of virtual time on a busy system: ten tasks exchange messages, driven by a 1 kHz
// interrupt. A device event raises the line every millisecond; its handler sends a message to
// the next task of the ring (round robin), which passes it on along the ring for `hops` more
// task-to-task messages. With hops = 1 the ten tasks exchange a thousand messages per simulated
// second; with hops = 10 ten thousand. Each iteration runs one simulated second; the counter
// sim_s_per_wall_s is how many simulated seconds pass per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include <kernel/krn.h>
#include <kernel/simcore.h>

#include "bench_stats.h"

namespace {

constexpr uint64_t kSimulatedSecondUs = 1'000'000;
constexpr unsigned kTasks = 10;
constexpr uint32_t kStackWords = 1024;
constexpr unsigned kLine = 7;

struct Message {
    uint32_t hops_left;
    uint32_t serial;
};

KrnQueue g_queues[kTasks];
uint8_t g_queue_storage[kTasks][8 * sizeof(Message)];
KrnTcb g_tcbs[kTasks];
uint32_t g_stacks[kTasks][kStackWords];
uint32_t g_hops = 1;
uint64_t g_irqs = 0;
uint64_t g_exchanges = 0;
uint32_t g_next_target = 0;

void on_line() {
    g_irqs++;
    const Message m{g_hops, static_cast<uint32_t>(g_irqs)};
    bool woken = false;
    krn_queue_send_from_isr(&g_queues[g_next_target], &m, &woken);
    g_next_target = (g_next_target + 1) % kTasks;
    krn_yield_from_isr(woken);
}

void raise_every_millisecond() {
    simcore::irq_raise(kLine);
    simcore::schedule_in(1000, raise_every_millisecond);
}

void ring_task(void* param) {
    const auto index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(param));
    for (;;) {
        Message m{};
        krn_queue_receive(&g_queues[index], &m, KRN_WAIT_FOREVER);
        if (m.hops_left > 0) {
            m.hops_left--;
            krn_queue_send(&g_queues[(index + 1) % kTasks], &m, KRN_WAIT_FOREVER);
            g_exchanges++;
        }
    }
}

void boot(uint32_t hops) {
    static bool booted = false;
    g_hops = hops;
    if (booted) {
        return;
    }
    booted = true;
    simcore::init(simcore::Config{});
    simcore::boot([] {
        for (unsigned i = 0; i < kTasks; i++) {
            krn_queue_create_static(8, sizeof(Message), g_queue_storage[i], &g_queues[i]);
        }
        for (unsigned i = 0; i < kTasks; i++) {
            const char* names[kTasks] = {"r0", "r1", "r2", "r3", "r4",
                                         "r5", "r6", "r7", "r8", "r9"};
            krn_task_create_static(ring_task, names[i], kStackWords,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 5 + i % 3,
                                   g_stacks[i], &g_tcbs[i]);
        }
        simcore::irq_set_handler(kLine, on_line);
        simcore::irq_set_enabled(kLine, true);
        // Half a tick off the kernel's tick, so the two interrupts do not coincide.
        simcore::schedule_in(500, raise_every_millisecond);
        krn_start_scheduler();
    });
}

void BM_TenTasksExchangingMessagesWithA1kHzInterrupt(benchmark::State& state) {
    boot(static_cast<uint32_t>(state.range(0)));
    const uint64_t irqs_before = g_irqs;
    const uint64_t exchanges_before = g_exchanges;
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!simcore::run_for(kSimulatedSecondUs)) {
            state.SkipWithError(simcore::halt_message().c_str());
            break;
        }
    }
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double simulated_s = static_cast<double>(state.iterations());
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(wall_s > 0 ? simulated_s / wall_s : 0);
    // Show that the load really ran: 1000 interrupts and 1000 x hops messages per second.
    state.counters["irqs_per_sim_s"] =
        benchmark::Counter(static_cast<double>(g_irqs - irqs_before) / simulated_s);
    state.counters["exchanges_per_sim_s"] =
        benchmark::Counter(static_cast<double>(g_exchanges - exchanges_before) / simulated_s);
}
BENCHMARK(BM_TenTasksExchangingMessagesWithA1kHzInterrupt)
    ->Arg(1)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    MOLT_BENCH_MIN_MAX;

}  // namespace

BENCHMARK_MAIN();
