/*
 * Checks the poll a running command uses to notice Ctrl+C or a closed pipe. A poller thread takes
 * five polls at set moments while the test body sends bytes and then frees its own end of the
 * pipe. The two sides are kept in step only by their delays, so those must change together.
 */
#include <cli/cli_args.h>
#include <cli/testing/cli_testing.h>
#include <gtest/gtest.h>
#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <toolbox/pipe.h>

#include <vector>

namespace {

// A command polls for Ctrl+C on its standard input, which is the pipe.
TEST(CliArgs, CtrlCPollReadsOneByteAndSeesBreakage) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        struct Seen {
            PipeSide* bob;
            std::vector<bool> polls;
        } seen{pipe.bobs_side, {}};
        MoltThread* command = molt_thread_alloc_ex(
            "poller", 2048,
            [](void* context) -> int32_t {
                auto* s = static_cast<Seen*>(context);
                pipe_install_as_stdio(s->bob);
                s->polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(s->bob));  // empty
                molt_delay_ms(20);
                s->polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(s->bob));  // 'x'
                s->polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(s->bob));  // ETX
                s->polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(s->bob));  // empty
                molt_delay_ms(20);
                s->polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(s->bob));  // broken
                return 0;
            },
            &seen);
        molt_thread_start(command);
        molt_delay_ms(10);
        // Sent at about 10 ms, between the first poll and the three made at about 20 ms. Each poll
        // takes one byte: 'x' gives false, ETX gives true, and the emptied pipe gives false again.
        EXPECT_EQ(pipe_send(pipe.alices_side, "x\x03", 2), 2u);
        molt_delay_ms(20);
        // Freed at about 30 ms, before the last poll at about 40 ms, which must then report
        // breakage.
        pipe_free(pipe.alices_side);
        // The poller uses seen and the other pipe end, so both must outlive it.
        molt_thread_join(command);
        molt_thread_free(command);
        pipe_free(pipe.bobs_side);
        EXPECT_EQ(seen.polls, (std::vector<bool>{false, false, true, false, true}));
    });
}

}  // namespace
