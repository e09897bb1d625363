// Determinism: a multi-task scenario with interrupts raised by device events at scheduled
// times gives the same trace of (time, task, event) on every run.
//
// Firmware statics survive a second boot in the same process, so the comparison runs this
// binary twice as child processes (the scenario test, told by KRN_DETERMINISM_OUT where to write
// its trace) and compares what they wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "krn_test_support.h"

using namespace krntest;

namespace {

// Boots a simulated firmware with three tasks, a periodic timer and two interrupt lines, and logs
// what happens as text lines stamped with microseconds since boot. make_scenario derives interrupt
// times and workloads from the seed, firmware_main sets everything up from g_scenario, and
// run_scenario returns the trace. The first test checks that trace against the schedule or, as a
// child process, writes it to a file. The second starts two such children and compares their
// files.
constexpr uint32_t kSeed = 20240611;
constexpr unsigned kLineHandler = 4;  // gives a semaphore to the handler task
constexpr unsigned kLineQueue = 5;    // posts to the queue from the interrupt
// Interrupts are scheduled before 250 ms, so the run leaves at least 50 ms for the last ones to be
// handled.
constexpr uint64_t kRunUs = 300'000;

struct Scenario {
    std::vector<uint64_t> handler_irqs;  // offsets from boot, microseconds
    std::vector<uint64_t> queue_irqs;
    std::vector<uint32_t> producer_work_us;
};

// The generator starts from the same seed on each call, so a test can call this again to get the
// expected times.
Scenario make_scenario() {
    std::mt19937 rng(kSeed);
    Scenario s;
    // Distinct milliseconds, so that no two interrupts of a line fall together.
    for (uint64_t ms = 5; ms < 250; ms += 7 + rng() % 13) {
        s.handler_irqs.push_back(ms * 1000 + rng() % 1000);
    }
    for (uint64_t ms = 8; ms < 250; ms += 11 + rng() % 17) {
        s.queue_irqs.push_back(ms * 1000 + rng() % 1000);
    }
    for (int i = 0; i < 40; i++) {
        s.producer_work_us.push_back(200 + rng() % 500);
    }
    return s;
}

Scenario g_scenario;
KrnQueue g_queue;
uint8_t g_queue_storage[4 * sizeof(uint32_t)];
KrnSemaphore g_irq_sem, g_mutex;
KrnTimer g_timer;
uint64_t g_boot_us = 0;
// Starts at 1000 to keep interrupt items apart from the producer's, which run from 0 to 39.
uint32_t g_isr_items = 1000;

// Builds lines such as "5321 isr line4"; times_of depends on this layout of time, actor and event
// with single spaces.
void record(const char* actor, const std::string& event) {
    mark(std::to_string(simcore::now_us() - g_boot_us) + " " + actor + " " + event);
}

void record_task(const std::string& event) { record(krn_task_get_name(nullptr), event); }

void handler_isr() {
    bool woken = false;
    record("isr", "line4");
    krn_semaphore_give_from_isr(&g_irq_sem, &woken);
    krn_yield_from_isr(woken);
}

void queue_isr() {
    bool woken = false;
    // The number is used up even if the queue is full, so a gap in the received items marks a
    // refused one.
    const uint32_t item = g_isr_items++;
    record("isr", krn_queue_send_from_isr(&g_queue, &item, &woken) ? "line5 sent" : "line5 full");
    krn_yield_from_isr(woken);
}

void firmware_main() {
    g_boot_us = simcore::boot_time_us();
    // The queue and semaphore must exist before the lines are enabled, because the handlers use
    // them straight away.
    krn_queue_create_static(4, sizeof(uint32_t), g_queue_storage, &g_queue);
    krn_semaphore_create_binary_static(&g_irq_sem);
    krn_mutex_create_static(&g_mutex);
    simcore::irq_set_handler(kLineHandler, handler_isr);
    simcore::irq_set_enabled(kLineHandler, true);
    simcore::irq_set_handler(kLineQueue, queue_isr);
    simcore::irq_set_enabled(kLineQueue, true);
    for (uint64_t at : g_scenario.handler_irqs) {
        simcore::schedule_at(g_boot_us + at, [] { simcore::irq_raise(kLineHandler); });
    }
    for (uint64_t at : g_scenario.queue_irqs) {
        simcore::schedule_at(g_boot_us + at, [] { simcore::irq_raise(kLineQueue); });
    }
    spawn("producer", 3, [] {
        uint32_t n = 0;
        for (uint32_t work : g_scenario.producer_work_us) {
            simcore::busy_wait_us(work);
            // The send runs before its record, and the consumer has a higher priority, so "recv 0"
            // can appear in the trace ahead of "send 0".
            record_task(krn_queue_send(&g_queue, &n, 5) ? "send " + std::to_string(n)
                                                        : "send timeout");
            n++;
            krn_delay(3);
        }
        record_task("done");
    });
    spawn("consumer", 5, [] {
        krn_timer_start(&g_timer, 0);
        for (;;) {
            uint32_t item = 0;
            if (krn_queue_receive(&g_queue, &item, 20)) {
                record_task("recv " + std::to_string(item));
                krn_semaphore_take(&g_mutex, KRN_WAIT_FOREVER);
                simcore::busy_wait_us(150);
                // Read while the mutex is still held: it shows 7 instead of the consumer's own 5
                // if the handler blocked on the mutex during the busy wait.
                record_task("prio " + std::to_string(krn_task_priority_get(nullptr)));
                krn_semaphore_give(&g_mutex);
            } else {
                record_task("recv timeout");
            }
        }
    });
    spawn("handler", 7, [] {
        for (;;) {
            krn_semaphore_take(&g_irq_sem, KRN_WAIT_FOREVER);
            // Recorded before trying the mutex, so each turn counts whether or not the lock is
            // obtained.
            record_task("irq");
            if (krn_semaphore_take(&g_mutex, 1)) {
                simcore::busy_wait_us(50);
                krn_semaphore_give(&g_mutex);
                record_task("locked");
            } else {
                record_task("lock timeout");
            }
        }
    });
    // Created after the consumer that starts it, which works because tasks run only once the
    // scheduler has started.
    krn_timer_create_static("tick7", 7, true, nullptr, [](KrnTimer*) { record("timer", "tick7"); },
                            &g_timer);
    krn_start_scheduler();
}

std::vector<std::string> run_scenario() {
    // Must be filled before boot, since firmware_main and the producer read it.
    g_scenario = make_scenario();
    simcore::init(simcore::Config{});
    simcore::boot(firmware_main);
    EXPECT_TRUE(simcore::run_until(simcore::kDefaultStartUs + kRunUs));
    EXPECT_FALSE(simcore::halted()) << simcore::halt_message();
    return trace();
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink adds no terminator, so the length comes from its result; a failure gives an empty
    // string, which the caller checks for.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(KrnDeterminism, ScenarioFollowsTheScheduledInterrupts) {
    const std::vector<std::string> events = run_scenario();
    // Child mode: write the trace and leave the checks to the parent. Failed expectations in
    // run_scenario still give the child a non-zero exit status.
    if (const char* out = std::getenv("KRN_DETERMINISM_OUT")) {
        std::ofstream file(out);
        for (const std::string& e : events) {
            file << e << "\n";
        }
        return;
    }
    // Each scheduled interrupt is taken at its time (the core is idle or busy-waiting then)
    // and each one on the handler line is followed by the handler task's turn.
    auto times_of = [&](const std::string& actor_event) {
        std::vector<uint64_t> times;
        for (const std::string& e : events) {
            const size_t space = e.find(' ');
            // Matches a prefix after the time, so "isr line5" finds both "line5 sent" and "line5
            // full". For "5321 isr line4" the space is at 4, the comparison starts at 5 and the
            // stored time is 5321.
            if (e.compare(space + 1, actor_event.size(), actor_event) == 0) {
                times.push_back(std::stoull(e.substr(0, space)));
            }
        }
        return times;
    };
    const Scenario s = make_scenario();
    EXPECT_EQ(times_of("isr line4"), s.handler_irqs);
    EXPECT_EQ(times_of("isr line5"), s.queue_irqs);
    EXPECT_EQ(times_of("handler irq").size(), s.handler_irqs.size());
    EXPECT_EQ(times_of("producer done").size(), 1u);
    // 300000 / 7000 is 42 in whole numbers; one less is accepted because the timer starts a little
    // after boot.
    EXPECT_GE(times_of("timer tick7").size(), kRunUs / 7000 - 1);
    EXPECT_FALSE(times_of("consumer recv").empty());
}

TEST(KrnDeterminism, SameScenarioTwiceGivesTheSameTrace) {
    const std::string exe = self_path();
    ASSERT_FALSE(exe.empty());
    std::vector<std::string> outputs;
    for (int run = 0; run < 2; run++) {
        // The process id and run number keep the files of parallel or repeated runs apart.
        const std::string path = ::testing::TempDir() + "krn_determinism_" +
                                 std::to_string(getpid()) + "_" + std::to_string(run) + ".txt";
        // The filter limits the child to the scenario test; without it the child would run this
        // test too and start children of its own without end.
        const std::string command = "KRN_DETERMINISM_OUT='" + path + "' '" + exe +
                                    "' --gtest_filter=KrnDeterminism.ScenarioFollowsTheScheduled"
                                    "Interrupts >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        outputs.push_back(read_file(path));
        std::remove(path.c_str());
    }
    // A missing file reads as an empty string, and two empty strings would compare equal below.
    EXPECT_GT(outputs[0].size(), 1000u);
    EXPECT_EQ(outputs[0], outputs[1]);
}
