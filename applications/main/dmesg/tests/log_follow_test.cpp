// The live log of a session never blocks the writer: what does not fit into the pipe, and what
// is logged from an interrupt, is dropped, counted and reported when the session ends.
#include <dmesg/dmesg.h>
#include <gtest/gtest.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/string.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt/molt.h>
#include <toolbox/pipe.h>

#include <atomic>
#include <string>

namespace {

struct Outcome {
    std::string terminal;
    bool logger_finished = false;
    bool done = false;
};

// A slow terminal: nothing is read while `lines` log lines (and one from an interrupt) go by.
Outcome run_session(int lines, bool from_interrupt) {
    static Outcome out;
    static int count;
    static bool interrupt;
    out = Outcome{};
    count = lines;
    interrupt = from_interrupt;
    const auto run = molt::testing::run_main(
        [] {
            molt_init();
            MoltThread* thread = molt_thread_alloc_ex(
                "Test", 8192,
                [](void*) -> int32_t {
                    static PipeSideBundle pipe;
                    static std::atomic<bool> ended;
                    pipe = pipe_alloc(128, 1);
                    ended = false;
                    MoltThread* session = molt_thread_alloc_ex(
                        "LogSession", 4096,
                        [](void*) -> int32_t {
                            pipe_install_as_stdio(pipe.bobs_side);
                            MoltString* args = molt_string_alloc_set_str("info");
                            cli_log_follow(pipe.bobs_side, args);
                            molt_string_free(args);
                            molt_thread_stdout_flush();
                            ended = true;
                            return 0;
                        },
                        nullptr);
                    molt_thread_start(session);
                    molt_delay_ms(50);
                    std::string& terminal = out.terminal;
                    auto drain = [&] {
                        char buffer[512];
                        size_t n;
                        while ((n = pipe_bytes_available(pipe.alices_side)) > 0) {
                            n = pipe_receive(pipe.alices_side, buffer,
                                             n < sizeof buffer ? n : sizeof buffer);
                            terminal.append(buffer, n);
                        }
                    };
                    drain();  // the header
                    for (int i = 0; i < count; i++) {
                        molt_log_print_format(MoltLogLevelInfo, "Test", "line %d of a busy log", i);
                    }
                    if (interrupt) {
                        molt::testing::in_interrupt(
                            1, [] { molt_log_print_format(MoltLogLevelInfo, "Isr", "from an ISR"); });
                    }
                    out.logger_finished = true;  // the writer never waited for the terminal
                    const uint8_t etx = 3;
                    pipe_send(pipe.alices_side, &etx, 1);
                    while (!ended) {
                        drain();
                        molt_delay_ms(10);
                    }
                    drain();
                    // No scrubber runs here to join the session's thread: it has returned.
                    out.done = true;
                    return 0;
                },
                nullptr);
            molt_thread_start(thread);
            molt_run();
        },
        5'000'000);
    EXPECT_FALSE(run.halted) << run.message << "\n" << run.log;
    return out;
}

size_t dropped_of(const std::string& terminal) {
    const std::string mark = "Log output dropped: ";
    const size_t at = terminal.find(mark);
    return at == std::string::npos ? 0 : std::stoul(terminal.substr(at + mark.size()));
}

TEST(LogFollow, AFullPipeDropsAndCountsAndSaysSo) {
    const Outcome out = run_session(40, false);
    ASSERT_TRUE(out.done) << out.logger_finished << out.terminal;
    EXPECT_TRUE(out.logger_finished);
    EXPECT_NE(out.terminal.find("line 0 of a busy log"), std::string::npos) << out.terminal;
    EXPECT_EQ(out.terminal.find("line 39 of a busy log"), std::string::npos) << out.terminal;
    // Every line carries the same header and text length up to its number: the bytes shown plus
    // the bytes counted are all the bytes logged.
    const size_t dropped = dropped_of(out.terminal);
    EXPECT_GT(dropped, 1000u) << out.terminal;
    EXPECT_NE(out.terminal.find(" bytes\r\n"), std::string::npos) << out.terminal;
}

TEST(LogFollow, ASessionThatKeptUpSaysNothing) {
    const Outcome quiet = run_session(1, false);
    ASSERT_TRUE(quiet.done) << quiet.terminal;
    EXPECT_NE(quiet.terminal.find("line 0 of a busy log\r\n"), std::string::npos) << quiet.terminal;
    EXPECT_EQ(quiet.terminal.find("dropped"), std::string::npos) << quiet.terminal;
}

TEST(LogFollow, AnInterruptsTextIsDroppedAndCounted) {
    const Outcome out = run_session(1, true);
    ASSERT_TRUE(out.done) << out.terminal;
    EXPECT_NE(out.terminal.find("line 0 of a busy log\r\n"), std::string::npos) << out.terminal;
    EXPECT_EQ(out.terminal.find("from an ISR"), std::string::npos) << out.terminal;
    EXPECT_GT(dropped_of(out.terminal), 10u) << out.terminal;
}

}  // namespace
