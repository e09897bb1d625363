// The simulated core's contexts: every firmware context runs on the core thread, each on its own
// stack; a switch keeps each context's processor state; overflowing a stack or faulting is a
// crash of the firmware, named, and the process survives it; an idle core thread in real time
// sleeps until outside input wakes it.
#include <sim/core/simcore.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A core of bare contexts (no kernel): a round robin driven by the contexts themselves.
struct Ring {
    std::vector<simcore::Context*> contexts;
    std::vector<std::string> trace;
    std::vector<uintptr_t> stack_addresses;
    std::vector<pthread_t> threads;
};
Ring* g_ring = nullptr;

void ring_body(void* arg) {
    const auto index = reinterpret_cast<uintptr_t>(arg);
    int local = 0;
    g_ring->stack_addresses.push_back(reinterpret_cast<uintptr_t>(&local));
    g_ring->threads.push_back(pthread_self());
    // Each context leaves its own mark on the processor state and must find it again.
    for (uint32_t i = 0; i < index + 1; i++) {
        simcore::cpu_mask_nest();
    }
    for (int round = 0; round < 3; round++) {
        g_ring->trace.push_back(std::to_string(index) + ":" + std::to_string(round) + ":" +
                                std::to_string(simcore::cpu_nesting()));
        const size_t next = (index + 1) % g_ring->contexts.size();
        simcore::context_switch(g_ring->contexts[next]);
    }
    for (uint32_t i = 0; i < index + 1; i++) {
        simcore::cpu_unmask_nest();
    }
    simcore::halt("ring done");
}

TEST(SimcoreContexts, SwitchesRunEveryContextOnTheCoreThreadWithItsOwnState) {
    static Ring ring;
    g_ring = &ring;
    simcore::init({});
    simcore::boot([] {
        for (uintptr_t i = 0; i < 3; i++) {
            g_ring->contexts.push_back(simcore::context_create(
                ("ctx" + std::to_string(i)).c_str(), ring_body, reinterpret_cast<void*>(i)));
        }
        simcore::context_switch(g_ring->contexts[0]);
    });
    const pthread_t harness = pthread_self();
    EXPECT_FALSE(simcore::run_for(1000));
    EXPECT_EQ(simcore::halt_message(), "ring done");
    const std::vector<std::string> expected = {"0:0:1", "1:0:2", "2:0:3", "0:1:1", "1:1:2",
                                               "2:1:3", "0:2:1", "1:2:2", "2:2:3"};
    EXPECT_EQ(ring.trace, expected);
    ASSERT_EQ(ring.threads.size(), 3u);
    for (pthread_t t : ring.threads) {
        EXPECT_TRUE(pthread_equal(t, harness));
    }
    // Three stacks, none of them the harness's, at least a stack apart.
    ASSERT_EQ(ring.stack_addresses.size(), 3u);
    int here = 0;
    for (size_t i = 0; i < 3; i++) {
        const uintptr_t a = ring.stack_addresses[i];
        const uintptr_t h = reinterpret_cast<uintptr_t>(&here);
        EXPECT_GT(a > h ? a - h : h - a, 64u << 10);
        for (size_t j = 0; j < i; j++) {
            const uintptr_t b = ring.stack_addresses[j];
            EXPECT_GT(a > b ? a - b : b - a, 64u << 10);
        }
    }
    // The harness's own state was kept apart from theirs.
    EXPECT_EQ(simcore::cpu_nesting(), 0u);
}

// ---- stack overflow and host faults ----

std::atomic<int> g_depth{0};
std::string g_overflow_name;

// Recurses until `limit` (never reached: the stack ends long before).
__attribute__((noinline)) int recurse(int n, int limit) {
    volatile char frame[512];
    frame[0] = static_cast<char>(n);
    g_depth = n;
    if (n >= limit) {
        return frame[0];
    }
    return recurse(n + 1, limit) + frame[0];
}
volatile int g_limit = 1 << 30;

TEST(SimcoreFaults, StackOverflowHaltsNamingTheTaskAndTheProcessSurvives) {
    simcore::Config config;
    config.host_stack_bytes = 256u << 10;
    simcore::init(config);
    simcore::set_stack_overflow_handler([](const char* name) { g_overflow_name = name; });
    simcore::boot([] {
        static simcore::Context* deep =
            simcore::context_create("Deep", [](void*) { recurse(0, g_limit); }, nullptr);
        simcore::context_switch(deep);
    });
    EXPECT_FALSE(simcore::run_for(1000));
    EXPECT_EQ(simcore::halt_message(), "stack overflow in task Deep");
    EXPECT_EQ(g_overflow_name, "Deep");
    EXPECT_GT(g_depth.load(), 100);  // it really ran out, a long way down
    simcore::set_stack_overflow_handler(nullptr);
}

int g_fault_signal = 0;
void* g_fault_address = nullptr;
std::string g_fault_context;

TEST(SimcoreFaults, HostFaultInFirmwareGoesToTheFaultHandlerInTheFaultingContext) {
    simcore::init({});
    simcore::set_fault_handler([](int signo, void* address) {
        g_fault_signal = signo;
        g_fault_address = address;
        // It runs as the processor's fault exception would: in the faulting context, as
        // ordinary code (not inside a signal handler), so it may do what a report does.
        g_fault_context = simcore::context_name(simcore::context_current());
    });
    simcore::boot([] {
        static volatile uintptr_t where = 16;
        *reinterpret_cast<volatile int*>(where) = 1;
    });
    EXPECT_FALSE(simcore::run_for(1000));
    EXPECT_EQ(simcore::halt_message(), "HardFault");
    EXPECT_EQ(g_fault_signal, SIGSEGV);
    EXPECT_EQ(g_fault_address, reinterpret_cast<void*>(uintptr_t{16}));
    EXPECT_EQ(g_fault_context, "reset");
    simcore::set_fault_handler(nullptr);
}

// ---- the idle core thread in real time ----

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(SimcoreRealTime, IdleCoreSleepsAndOutsideInputWakesIt) {
    simcore::Config config;
    config.mode = simcore::TimeMode::Real;
    simcore::init(config);
    static std::atomic<uint64_t> taken_at{0};
    static std::atomic<bool> done{false};
    simcore::boot([] {
        // A firmware that only waits: no events of its own, so only a post can wake it.
        while (!done.load()) {
            simcore::take_interrupts();
            if (!done.load()) {
                simcore::wait_for_interrupt(UINT64_MAX);
            }
        }
        for (;;) {
            simcore::wait_for_interrupt(UINT64_MAX);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    std::thread poster([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        simcore::post([] {
            taken_at = simcore::now_us();
            done = true;
        });
    });
    const double cpu_before = thread_cpu_seconds();
    const uint64_t sim_start = simcore::now_us();
    EXPECT_TRUE(simcore::run_until_condition([] { return done.load(); }, 10'000'000, 50'000));
    const double cpu_used = thread_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
    poster.join();
    // The input was taken when it came, simulated time having followed the wall clock (it
    // stands still only while the harness has the core paused between its polls) ...
    EXPECT_GT(taken_at.load(), sim_start + 100'000);
    EXPECT_GE(wall, 0.29);
    // ... and the core thread slept meanwhile instead of spinning (a spinning one would use the
    // whole of the wall time, less only what a loaded host takes away).
    EXPECT_LT(cpu_used, wall / 3) << "core thread used " << cpu_used << " s of CPU in " << wall
                                  << " s";
}

}  // namespace
