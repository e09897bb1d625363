/*
 * Lets a running command poll whether to stop, on a broken pipe or Ctrl+C; another waiting byte is
 * read from standard input without blocking and discarded.
 */
#include <cli/cli_args.h>
#include <molt/core/check.h>
#include <molt/core/thread.h>
#include <toolbox/pipe.h>

namespace {

constexpr uint8_t kEtx = 3;

}  // namespace

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    molt_check(pipe);
    if (pipe_state(pipe) == PipeStateBroken) {
        return true;
    }
    if (pipe_bytes_available(pipe) == 0) {
        return false;
    }
    uint8_t byte = 0;
    if (molt_thread_stdin_read(reinterpret_cast<char*>(&byte), 1, 0) != 1) {
        return pipe_state(pipe) == PipeStateBroken;
    }
    return byte == kEtx;
}
