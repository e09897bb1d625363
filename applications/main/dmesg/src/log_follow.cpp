// The live log of a command-line session (the log command, and dmesg w).
#include <dmesg/dmesg.h>

#include <stdio.h>
#include <string.h>

#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <toolbox/pipe.h>

namespace {

// Ctrl+C or a broken pipe is noticed up to about 100 ms late. Log lines do not wait for this poll:
// the handler forwards them from the writer's context.
constexpr uint32_t kPollMs = 100;

void print_line(const char* text) {
    molt_thread_stdout_write(text, strlen(text));
    molt_thread_stdout_write("\r\n", 2);
}

void print_levels() {
    print_line("<log> \xE2\x80\x94 start logging using the current level from the system settings");
    print_line("<log error> \xE2\x80\x94 only critical errors and other important messages");
    print_line("<log warn> \xE2\x80\x94 non-critical errors and warnings including <log error>");
    print_line("<log info> \xE2\x80\x94 non-critical information including <log warn>");
    print_line("<log default> \xE2\x80\x94 the default system log level (equivalent to <log info>)");
    print_line("<log debug> \xE2\x80\x94 debug information including <log info> (may impact system "
               "performance)");
    print_line("<log trace> \xE2\x80\x94 system traces including <log debug> (may impact system "
               "performance)");
}

// The session's log handler runs in the writer's context: it must never block the logging
// thread or an interrupt. From an interrupt, with interrupts masked, or when the pipe has no room
// it drops the bytes and counts them; the session says how many were lost when it ends.
struct LogSession {
    PipeSide* pipe;
    // Bytes lost so far, added up by the handler and read by the session once the handler is
    // removed.
    volatile size_t dropped;
};

// Sends what fits and counts the rest: for a 40-byte chunk and 25 bytes of room, at most 25 are
// sent and at least 15 are added to dropped, so a line can reach the terminal cut short.
void send_to_pipe(const uint8_t* data, size_t size, void* context) {
    auto* session = static_cast<LogSession*>(context);
    if (molt_kernel_is_irq_or_masked() || pipe_state(session->pipe) != PipeStateOpen) {
        session->dropped = session->dropped + size;
        return;
    }
    const size_t room = pipe_spaces_available(session->pipe);
    const size_t n = size < room ? size : room;
    // The count follows what pipe_send reports, not n, so a short send is counted as lost too.
    const size_t sent = n > 0 ? pipe_send(session->pipe, data, n) : 0;
    session->dropped = session->dropped + (size - sent);
}

}  // namespace

extern "C" void cli_log_follow(PipeSide* pipe, MoltString* args) {
    // The level is shared with the rest of the log, so it is saved before any change and put back
    // when the session ends.
    MoltLogLevel previous = molt_log_get_level();
    bool restore = false;
    if (!molt_string_empty(args)) {
        MoltString* word = molt_string_alloc();
        args_read_string_and_trim(args, word);
        MoltLogLevel level;
        // A bad name returns before the level or the handlers are touched.
        const bool valid = molt_log_level_from_string(molt_string_get_cstr(word), &level);
        molt_string_free(word);
        if (!valid) {
            print_levels();
            molt_thread_stdout_flush();
            return;
        }
        molt_log_set_level(level);
        restore = true;
    }
    const char* name = "unknown";
    molt_log_level_to_string(molt_log_get_level(), &name);
    char line[64];
    snprintf(line, sizeof(line), "Current log level: %s\r\n", name);
    molt_thread_stdout_write(line, strlen(line));
    print_line("Use <log ?> to list available log levels");
    print_line("Press CTRL+C to stop...");
    // Flushed before the handler is added, so live text cannot get in ahead of the header.
    molt_thread_stdout_flush();

    LogSession session{pipe, 0};
    const MoltLogHandler handler{send_to_pipe, &session};
    molt_log_add_handler(handler);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        molt_delay_ms(kPollMs);
    }
    // The handler holds a pointer to session on this stack, so it must be gone before the function
    // returns.
    molt_log_remove_handler(handler);
    if (restore) {
        molt_log_set_level(previous);
    }
    if (session.dropped > 0) {
        snprintf(line, sizeof(line), "Log output dropped: %zu bytes\r\n", session.dropped);
        molt_thread_stdout_write(line, strlen(line));
        molt_thread_stdout_flush();
    }
}
