/*
 * Runs the dmesg command inside a simulated kernel and compares what it prints with what was
 * logged before. The first three tests share one scenario, which fills the history, then captures
 * two plain runs and one with an unknown argument through the thread's stdout callback. The last
 * test sends the output through a small pipe instead, so that the command blocks halfway while
 * another thread logs. Results leave the kernel's threads through static variables, and most are
 * checked after the run has ended.
 */
#include <dmesg/dmesg.h>
#include <gtest/gtest.h>
#include <molt/core/log.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt/molt.h>
#include <toolbox/pipe.h>

#include <string>

namespace {

void collect(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

// Passing no pipe works because dmesg_cli uses it only to follow the live log after "w", so "w"
// must not be passed here.
std::string run_dmesg(const char* arguments) {
    std::string out;
    molt_thread_set_stdout_callback(collect, &out);
    MoltString* args = molt_string_alloc_set_str(arguments);
    dmesg_cli(nullptr, args, nullptr);
    molt_string_free(args);
    // The usage path of dmesg_cli returns without a flush, so this one is needed to bring its text
    // into out while the callback is still set.
    molt_thread_stdout_flush();
    molt_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

struct Outputs {
    std::string first, second, usage;
    bool done = false;
};

Outputs run_scenario(int lines) {
    // Static, so that the captureless lambdas below can reach them. count is assigned separately
    // because a static initializer would run on the first call only and keep that call's number of
    // lines.
    static Outputs out;
    static int count;
    count = lines;
    const auto run = molt::testing::run_main(
        [] {
            molt_init();
            MoltThread* thread = molt_thread_alloc_ex(
                "Test", 8192,
                [](void*) -> int32_t {
                    // Has to come first: it registers the handler that keeps the lines and creates
                    // the record that dmesg_cli opens. It checks that the record does not exist
                    // yet, so it is called once per run.
                    dmesg_app(nullptr);
                    EXPECT_TRUE(molt_record_exists("dmesg_app"));
                    for (int i = 0; i < count; i++) {
                        molt_log_print_format(MoltLogLevelInfo, "Test", "line %d of the boot log",
                                              i);
                    }
                    // Two reads with nothing logged in between, so that they can be compared byte
                    // for byte.
                    out.first = run_dmesg("");
                    out.second = run_dmesg("");
                    out.usage = run_dmesg("x");
                    out.done = true;
                    return 0;
                },
                nullptr);
            molt_thread_start(thread);
            molt_run();
        },
        2'000'000);
    EXPECT_FALSE(run.halted) << run.message << "\n" << run.log;
    return out;
}

}  // namespace

TEST(Dmesg, PrintsTheHistoryAndKeepsIt) {
    const Outputs out = run_scenario(3);
    ASSERT_TRUE(out.done);
    EXPECT_NE(out.first.find("line 0 of the boot log\r\n"), std::string::npos);
    EXPECT_NE(out.first.find("line 2 of the boot log\r\n"), std::string::npos);
    // Reading the history does not consume it.
    EXPECT_EQ(out.first, out.second);
}

TEST(Dmesg, KeepsOnlyTheLastBytes) {
    // The message text alone overflows the history: 10 lines of 24 bytes, 90 of 25 and 300 of 26,
    // line ends included, make 10290 bytes against 10240.
    const Outputs out = run_scenario(400);  // far more than the history holds
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.first.size(), DMESG_HISTORY_SIZE);
    EXPECT_EQ(out.first.find("line 0 of"), std::string::npos);
    EXPECT_NE(out.first.find("line 399 of the boot log\r\n"), std::string::npos);
}

TEST(Dmesg, UnknownArgumentPrintsUsage) {
    const Outputs out = run_scenario(1);
    ASSERT_TRUE(out.done);
    // Compared as a whole, so any change to the text in print_usage has to be repeated here.
    EXPECT_EQ(out.usage,
              "Usage:\r\n"
              " dmesg [w] [log level]\t - show the last log line, if \"w\" is provided, wait for "
              "new log lines\r\n"
              " \t\t\tLog level can be one of: default, none, error, warn, info, debug, trace\r\n");
}

// A dmesg session whose terminal never reads (a 256-byte pipe nobody drains) stalls only itself:
// with the history full, a log line from a high-priority thread still returns within a tick.
TEST(Dmesg, AStalledSessionNeverHoldsUpLogging) {
    static PipeSideBundle pipe;
    // The starting values are the failing ones: if a thread never gets as far as setting its
    // result, the checks at the end do not pass by accident.
    static uint32_t log_ticks = UINT32_MAX;
    static bool logged = false, dmesg_returned_early = true, done = false;
    static std::string received;
    const auto run = molt::testing::run_main(
        [] {
            molt_init();
            molt::testing::spawn("Scrub", 4, [] { molt_background(); });  // finished threads
            MoltThread* test = molt_thread_alloc_ex(
                "Test", 8192,
                [](void*) -> int32_t {
                    dmesg_app(nullptr);
                    for (int i = 0; i < 400; i++) {
                        molt_log_print_format(MoltLogLevelInfo, "Test", "line %d of the boot log",
                                              i);
                    }
                    // Far smaller than the 1024-byte pieces in which dmesg_cli writes, so the
                    // first write already has to wait for a reader.
                    pipe = pipe_alloc(256, 1);
                    MoltThread* session = molt_thread_alloc_ex(
                        "Dmesg", 8192,
                        [](void*) -> int32_t {
                            pipe_install_as_stdio(pipe.bobs_side);
                            // Empty arguments: the session prints the history and ends without
                            // following the live log.
                            MoltString* args = molt_string_alloc();
                            dmesg_cli(pipe.bobs_side, args, nullptr);
                            molt_string_free(args);
                            // The callbacks are taken off before this side of the pipe is freed,
                            // so the thread's stdio no longer leads to it.
                            molt_thread_set_stdout_callback(nullptr, nullptr);
                            molt_thread_set_stdin_callback(nullptr, nullptr);
                            pipe_free(pipe.bobs_side);
                            return 0;
                        },
                        nullptr);
                    molt_thread_start(session);
                    molt_delay_ms(20);  // the session fills the pipe and waits for the reader
                    // Stopped at this point would mean that the session never stalled, and the
                    // timing below would prove nothing.
                    dmesg_returned_early = molt_thread_get_state(session) == MoltThreadStateStopped;

                    MoltThread* logger = molt_thread_alloc_ex(
                        "Logger", 8192,
                        [](void*) -> int32_t {
                            // Measures the log call alone. Were the ring's lock held across the
                            // stalled print, this call would wait until the terminal reads, which
                            // happens only after the logger's check.
                            const uint32_t start = molt_get_tick();
                            molt_log_print_format(MoltLogLevelInfo, "Test", "a line while dmesg waits");
                            log_ticks = molt_get_tick() - start;
                            logged = true;
                            return 0;
                        },
                        nullptr);
                    molt_thread_set_priority(logger, MoltThreadPriorityHigh);
                    molt_thread_start(logger);
                    molt_delay_ms(500);
                    EXPECT_TRUE(logged);

                    // The terminal reads at last: the whole history arrives, intact.
                    while (molt_thread_get_state(session) != MoltThreadStateStopped ||
                           pipe_bytes_available(pipe.alices_side) > 0) {
                        // Both conditions count: the session may have stopped with its last bytes
                        // still in the pipe, and an empty pipe may just mean that it has not
                        // refilled it yet.
                        char buffer[256];
                        size_t n = pipe_bytes_available(pipe.alices_side);
                        // Asks for no more than is already there, so the receive has nothing to
                        // wait for.
                        n = n < sizeof(buffer) ? n : sizeof(buffer);
                        if (n == 0) {
                            // Gives the session time to write its next bytes.
                            molt_delay_ms(1);
                            continue;
                        }
                        received.append(buffer, pipe_receive(pipe.alices_side, buffer, n));
                    }
                    pipe_free(pipe.alices_side);
                    molt_thread_join(session);
                    molt_thread_join(logger);
                    molt_thread_free(session);
                    molt_thread_free(logger);
                    done = true;
                    return 0;
                },
                nullptr);
            molt_thread_start(test);
            molt_run();
        },
        5'000'000);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(done);
    EXPECT_FALSE(dmesg_returned_early);
    EXPECT_LE(log_ticks, 1u);
    // The full size shows that the stall cost no output: the session printed from its own copy of
    // the history.
    EXPECT_EQ(received.size(), DMESG_HISTORY_SIZE);
    EXPECT_NE(received.find("line 399 of the boot log\r\n"), std::string::npos);
}
