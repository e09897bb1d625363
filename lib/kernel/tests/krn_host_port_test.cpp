// The kernel's host port: tasks are contexts of the simulated core on one host thread; a task
// that overflows its stack is a named crash; the sanitizers still see the firmware's errors
// (AddressSanitizer a bad access on a task's stack, ThreadSanitizer a race between a host thread
// and a task) although every task runs on its own stack of the one core thread.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "krn_test_support.h"

using namespace krntest;

namespace {

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs one test of this binary in a child process; returns its exit status and standard error.
struct Child {
    int status = -1;
    std::string err;
};
Child run_child(const std::string& test) {
    const std::string path = ::testing::TempDir() + "krn_host_port_" + std::to_string(getpid()) +
                             ".err";
    const std::string command = "KRN_HOST_PORT_CHILD=1 '" + self_path() +
                                "' --gtest_filter=" + test + " >/dev/null 2>'" + path + "'";
    Child child;
    child.status = std::system(command.c_str());
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    child.err = s.str();
    std::remove(path.c_str());
    return child;
}

bool in_child() { return std::getenv("KRN_HOST_PORT_CHILD") != nullptr; }

}  // namespace

TEST(KrnHostPort, EveryTaskRunsOnTheCoreThreadOnItsOwnStack) {
    static pthread_t threads[3];
    static uintptr_t stacks[3];
    static std::atomic<int> ran{0};
    const simcore::TaskRun run = simcore::run_task([] {
        for (int i = 0; i < 3; i++) {
            spawn(("t" + std::to_string(i)).c_str(), 20, [i] {
                int local = 0;
                threads[i] = pthread_self();
                stacks[i] = reinterpret_cast<uintptr_t>(&local);
                krn_delay(1);  // all three are alive at once
                ran++;
            });
        }
        krn_delay(5);
    });
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
    ASSERT_EQ(ran.load(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(pthread_equal(threads[i], pthread_self())) << i;
        for (int j = 0; j < i; j++) {
            const uintptr_t d = stacks[i] > stacks[j] ? stacks[i] - stacks[j] : stacks[j] - stacks[i];
            EXPECT_GT(d, 64u << 10) << i << " and " << j << " share a stack";
        }
    }
}

namespace {
std::atomic<int> g_depth{0};
volatile int g_limit = 1 << 30;
__attribute__((noinline)) int recurse(int n) {
    volatile char frame[256];
    frame[0] = static_cast<char>(n);
    g_depth = n;
    if (n >= g_limit) {
        return frame[0];
    }
    return recurse(n + 1) + frame[0];
}
}  // namespace

TEST(KrnHostPort, StackOverflowIsACrashNamingTheTask) {
    simcore::Config config;
    config.host_stack_bytes = 512u << 10;
    const simcore::TaskRun run = simcore::run_task(
        [] {
            spawn("Deep", 20, [] { recurse(0); });
            krn_delay(5);
        },
        16, 1'000'000, config);
    EXPECT_TRUE(run.halted);
    EXPECT_FALSE(run.finished);
    EXPECT_EQ(run.message, "stack overflow in task Deep");
    EXPECT_GT(g_depth.load(), 500);
}

// ---- the sanitizers see through the switches ----

TEST(KrnHostPortSanitizers, BadAccessOnATaskStackCase) {
    if (!in_child()) {
        GTEST_SKIP() << "run by AddressSanitizerReportsABadAccessOnATaskStack";
    }
    simcore::run_task([] {
        spawn("Writer", 20, [] {
            char buffer[16];
            char* volatile p = buffer;  // opaque to the compiler: only ASan can tell
            volatile int index = 16;
            p[index] = 1;  // one past the end
            krn_delay(static_cast<KrnTick>(buffer[0]));
        });
        krn_delay(5);
    });
}

TEST(KrnHostPortSanitizers, AddressSanitizerReportsABadAccessOnATaskStack) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only meaningful in the AddressSanitizer build";
#endif
    if (in_child()) {
        return;
    }
    const Child child = run_child("KrnHostPortSanitizers.BadAccessOnATaskStackCase");
    EXPECT_NE(child.status, 0);
    EXPECT_NE(child.err.find("AddressSanitizer: stack-buffer-overflow"), std::string::npos)
        << child.err;
    // The report knows the frame: the access is on the task's own stack.
    EXPECT_NE(child.err.find("'buffer'"), std::string::npos) << child.err;
}

namespace {
int g_shared = 0;  // written by a host thread, read by a task: no synchronisation at all
std::atomic<bool> g_written{false};
}  // namespace

TEST(KrnHostPortSanitizers, RaceBetweenAHostThreadAndATaskCase) {
    if (!in_child()) {
        GTEST_SKIP() << "run by ThreadSanitizerReportsARaceBetweenAHostThreadAndATask";
    }
    std::thread host;
    const simcore::TaskRun run = simcore::run_task([&host] {
        host = std::thread([] {
            g_shared = 42;
            g_written.store(true, std::memory_order_relaxed);
        });
        spawn("Reader", 20, [] {
            while (!g_written.load(std::memory_order_relaxed)) {
                krn_delay(1);
            }
            mark(std::to_string(g_shared));
        });
        krn_delay(100'000);
    });
    host.join();
    EXPECT_FALSE(run.halted) << run.message;
}

TEST(KrnHostPortSanitizers, ThreadSanitizerReportsARaceBetweenAHostThreadAndATask) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only meaningful in the ThreadSanitizer build";
#endif
    if (in_child()) {
        return;
    }
    const Child child = run_child("KrnHostPortSanitizers.RaceBetweenAHostThreadAndATaskCase");
    EXPECT_NE(child.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find("g_shared"), std::string::npos) << child.err;
}
