// The shell in its own thread over a pipe: a terminal program types into the other end and the
// screen is checked with a terminal emulator.
#include <cli/shell/cli_shell.h>
#include <cli/testing/cli_testing.h>
#include <gtest/gtest.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <toolbox/pipe.h>

#include <string.h>

#include <string>

namespace {

using cli_testing::PipeTerminal;
using cli_testing::Screen;

// The 21 bytes are the 19 visible characters plus the line break. The cursor is then at the start
// of row 1, and the tests expect the first prompt on row 2.
void motd(void*) {
    molt_thread_stdout_write("Welcome to the test\r\n", 21);
}

// Counts runs of echo_command. It is written in the thread that runs the command, so a test reads
// it only after joining the shell.
int g_echo_runs = 0;

// Prints the name of the thread it runs in and the arguments it was given, so one line on the
// screen proves both. Typing `uptime now` gives `[uptime] args='now'`: the blank after the command
// name is not part of the arguments.
void echo_command(PipeSide*, MoltString* args, void*) {
    g_echo_runs++;
    const char* name = molt_thread_get_name(molt_thread_get_current_id());
    char line[128];
    int n = snprintf(line, sizeof(line), "[%s] args='%s'", name, molt_string_get_cstr(args));
    molt_thread_stdout_write(line, static_cast<size_t>(n));
}

// Runs until Ctrl+C or a broken pipe, as long-running commands do.
void wait_command(PipeSide* pipe, MoltString*, void*) {
    molt_thread_stdout_write("waiting", 7);
    // Pushes the text out before the loop starts, because the tests look for it while the command
    // is still running.
    molt_thread_stdout_flush();
    // Each pass checks the pipe once and then sleeps 10 ms, so a Ctrl+C is noticed on one of the
    // next passes and not at once.
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        molt_delay_ms(10);
    }
    // No line break separates this from the first write, which is why the tests look for
    // `waitingstopped` on one row.
    molt_thread_stdout_write("stopped", 7);
}

void raw_command(PipeSide* pipe, MoltString*, void*) {
    // Without standard I/O attached the handler writes to the pipe itself.
    pipe_send(pipe, "raw", 3);
}

// One shell with its pipe. The test types into alices_side and the shell owns the work on
// bobs_side. The registry is only borrowed here: two sessions may share one, and the test frees it
// after the last shell.
struct Session {
    PipeSideBundle pipe;
    CliRegistry* registry;
    CliShell* shell;
};

// Builds a shell and starts its thread. With free_pipe_on_exit the shell frees bobs_side when it
// ends; without it the test has to free that side itself, after joining the shell.
Session open_session(CliRegistry* registry, bool free_pipe_on_exit = true) {
    Session s;
    s.pipe = pipe_alloc(1024, 1);
    s.registry = registry;
    s.shell = cli_shell_alloc(motd, nullptr, s.pipe.bobs_side, registry, nullptr);
    // The prompt and the pipe's ownership are settled before the start, while no shell thread is
    // running yet.
    cli_shell_set_prompt(s.shell, "control");
    if (free_pipe_on_exit) {
        cli_shell_free_pipe_on_exit(s.shell);
    }
    cli_shell_start(s.shell);
    return s;
}

// Gives each test its own commands. `echo` and `uptime` share a handler and differ in name, `wait`
// is Exclusive and so carries a run semaphore, and `raw` runs without standard I/O. The caller
// frees the registry.
CliRegistry* test_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagParallelSafe, echo_command, nullptr);
    cli_registry_add_command(registry, "uptime", CliCommandFlagParallelSafe, echo_command, nullptr);
    cli_registry_add_command_ex(registry, "wait", CliCommandFlagExclusive, wait_command, nullptr,
                                2048);
    cli_registry_add_command(registry, "raw", CliCommandFlagDontAttachStdio, raw_command, nullptr);
    return registry;
}

TEST(CliShell, TerminalSession) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        CliRegistry* registry = test_registry();
        Session s = open_session(registry);
        Screen screen(24, 80);
        PipeTerminal term(s.pipe.alices_side, &screen);

        // Gives the shell thread time to print the welcome text and the prompt before the rows are
        // read.
        term.settle(100);
        EXPECT_EQ(screen.row(0), "Welcome to the test");
        EXPECT_EQ(screen.row(2), "control>:");
        // The prompt `control>: ` is 7 + 2 + 1 = 10 characters, so the cursor stands in column 10,
        // counted from 0. The row text above shows no trailing blank.
        EXPECT_EQ(screen.cursor_column(), 10);

        // Echo appears key by key, before Enter.
        term.type("hepl");
        EXPECT_EQ(screen.row(2), "control>: hepl");
        // Two backspaces take `pl` off `hepl`, and `lp` then makes it `help`.
        term.type("\x7f\x7flp");
        EXPECT_EQ(screen.row(2), "control>: help");
        term.type("\r", 100);
        int header = screen.find_row("Available commands:");
        ASSERT_EQ(header, 3) << screen.text();
        // The three rows are joined so that the check does not depend on which row or column a
        // name lands in. `?`, `exit` and `help` are not in the test registry; the shell lists them
        // itself.
        std::string listing = screen.row(4) + "\n" + screen.row(5) + "\n" + screen.row(6);
        for (const char* name : {"echo", "raw", "uptime", "wait", "?", "exit", "help"}) {
            EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << screen.text();
        }
        EXPECT_EQ(screen.foreground(4, 0), 2);  // green names
        EXPECT_NE(screen.find_row("Find out more: https://"), -1);
        // The help text sets how far down the next prompt is, so its row is taken from the cursor
        // and later rows are counted from it.
        int prompt_row = screen.cursor_row();
        EXPECT_EQ(screen.row(prompt_row), "control>:");

        // Tab completes a unique prefix; the command runs in a thread named after it.
        term.type("upt\t");
        EXPECT_EQ(screen.row(prompt_row), "control>: uptime");
        term.type(" now\r", 100);
        EXPECT_EQ(screen.row(prompt_row + 1), "[uptime] args='now'");
        EXPECT_EQ(screen.row(prompt_row + 2), "control>:");

        // History: Up brings the last command back.
        term.type("\x1b[A");
        EXPECT_EQ(screen.row(prompt_row + 2), "control>: uptime now");
        term.type("\r", 100);
        EXPECT_EQ(screen.row(prompt_row + 3), "[uptime] args='now'");

        // An unknown command, in red.
        term.type("nope\r", 100);
        int unknown = screen.find_row("could not find command `nope`, try `help`");
        ASSERT_NE(unknown, -1) << screen.text();
        EXPECT_EQ(screen.foreground(unknown, 0), 1);

        // A command without standard I/O writes to the pipe itself.
        term.type("raw\r", 100);
        // The cursor is on the new prompt's row, so the command's output is the row just above it.
        EXPECT_EQ(screen.row(screen.cursor_row() - 1), "raw") << screen.text();

        // exit ends the shell; the shell frees its end, so ours sees the pipe broken.
        term.type("exit\r", 100);
        // Joining first means the shell has finished with its end of the pipe before the state is
        // checked.
        cli_shell_join(s.shell);
        EXPECT_EQ(pipe_state(s.pipe.alices_side), PipeStateBroken);
        cli_shell_free(s.shell);
        pipe_free(s.pipe.alices_side);
        cli_registry_free(registry);
    });
}

TEST(CliShell, LongCommandStopsOnCtrlCAndPromptReturns) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        CliRegistry* registry = test_registry();
        Session s = open_session(registry);
        Screen screen;
        PipeTerminal term(s.pipe.alices_side, &screen);
        term.settle(100);
        // The longer wait leaves time for the command to start and flush its first text.
        term.type("wait\r", 200);
        EXPECT_NE(term.output().find("waiting"), std::string::npos);
        EXPECT_EQ(term.output().find("stopped"), std::string::npos);
        // While the command runs the shell handles no keys: Ctrl+C goes to the command.
        term.type("\x03", 100);
        int row = screen.find_row("waitingstopped");
        ASSERT_NE(row, -1) << screen.text();
        EXPECT_EQ(screen.row(row + 1), "control>:");
        // No `exit` was typed, so breaking the pipe is what ends this shell. Joining before this
        // line would wait forever.
        pipe_free(s.pipe.alices_side);
        cli_shell_join(s.shell);
        cli_shell_free(s.shell);
        cli_registry_free(registry);
    });
}

TEST(CliShell, ExclusiveCommandRunsOnceAcrossShells) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        CliRegistry* registry = test_registry();
        Session first = open_session(registry);
        // Both shells use the same registry, so they compete for the one run semaphore of `wait`.
        Session second = open_session(registry);
        PipeTerminal a(first.pipe.alices_side), b(second.pipe.alices_side);
        a.settle(100);
        b.settle(100);
        a.type("wait\r", 100);
        // The first shell holds the token at this point. The second is refused at once and does
        // not queue, so the message arrives within the same 100 ms.
        std::string out = b.type("wait\r", 100);
        EXPECT_NE(out.find("command `wait` can only be run once, try closing other instances of "
                           "the CLI shell"),
                  std::string::npos)
            << out;
        a.type("\x03", 100);
        // Released: the second shell may run it now.
        out = b.type("wait\r", 100);
        EXPECT_NE(out.find("waiting"), std::string::npos) << out;
        b.type("\x03", 100);
        // Both shells must have ended before the registry is freed, since cli_registry_free checks
        // that no run semaphore is still taken.
        for (Session* s : {&first, &second}) {
            pipe_free(s->pipe.alices_side);
            cli_shell_join(s->shell);
            cli_shell_free(s->shell);
        }
        cli_registry_free(registry);
    });
}

// A service replaces or removes an Exclusive command while a shell runs it: the shell still
// gives its token back safely, and the next run uses the new entry.
TEST(CliShell, ExclusiveCommandReplacedOrDeletedWhileItRuns) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        // Measured after the runtime is up and before the registry exists, so the comparison at
        // the end covers the registry, its retired semaphores, the shell and the pipe.
        const size_t before = memmgr_get_free_heap();
        CliRegistry* registry = test_registry();
        cli_registry_add_command_ex(registry, "hold", CliCommandFlagExclusive, wait_command,
                                    nullptr, 2048);
        Session s = open_session(registry);
        Screen screen;
        PipeTerminal term(s.pipe.alices_side, &screen);
        term.settle(100);

        term.type("wait\r", 100);
        // The running shell works from a copy of the old entry. Its semaphore has count 0 now, so
        // the registry retires it and does not free it.
        cli_registry_add_command_ex(registry, "wait", CliCommandFlagExclusive, echo_command,
                                    nullptr, 2048);
        // Memory freed meanwhile is handed out again: a semaphore freed too early would be
        // overwritten before the shell gives it back.
        void* reuse[8];
        for (void*& block : reuse) {
            block = molt_malloc(64);
            memset(block, 0xA5, 64);
        }
        // The old handler stops and the shell gives back the retired semaphore, which is freed at
        // that moment.
        term.type("\x03", 100);
        EXPECT_NE(screen.find_row("waitingstopped"), -1) << screen.text();
        term.type("wait again\r", 100);
        EXPECT_NE(screen.find_row("[wait] args='again'"), -1) << screen.text();

        term.type("hold\r", 100);
        // Deletion takes the same path as replacement: the entry goes at once, while the semaphore
        // lives on until the command stops.
        EXPECT_TRUE(cli_registry_delete_command(registry, "hold"));
        term.type("\x03", 100);
        term.type("hold\r", 100);
        EXPECT_NE(screen.find_row("could not find command `hold`"), -1) << screen.text();
        // The blocks have to go before the heap is compared with its starting value.
        for (void* block : reuse) {
            molt_free(block);
        }

        term.type("exit\r", 100);
        cli_shell_join(s.shell);
        cli_shell_free(s.shell);
        pipe_free(s.pipe.alices_side);
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(CliShell, LoneEscapeClosesTheListAfterTheWindow) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        CliRegistry* registry = test_registry();
        Session s = open_session(registry);
        Screen screen;
        PipeTerminal term(s.pipe.alices_side, &screen);
        term.settle(100);
        // No command starts with `x`, so Tab shows its message on the row below the input line.
        term.type("x\t");
        EXPECT_EQ(screen.row(3), "no completions");
        // The 50 ms must outlast the shell's wait for a byte after ESC. A byte arriving sooner
        // would make this the start of a sequence or an Alt key.
        term.type("\x1b", 50);
        EXPECT_EQ(screen.row(3), "");
        EXPECT_EQ(screen.row(2), "control>: x");
        // Ctrl+C on the half-typed line runs nothing.
        term.type("\x03");
        EXPECT_EQ(screen.row(2), "control>: x^C");
        EXPECT_EQ(screen.row(3), "control>:");
        pipe_free(s.pipe.alices_side);
        cli_shell_join(s.shell);
        cli_shell_free(s.shell);
        cli_registry_free(registry);
    });
}

TEST(CliShell, BrokenPipeEndsTheShellAfterTheLastByte) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        CliRegistry* registry = test_registry();
        // The shell leaves its end of the pipe alone here, so this test frees both ends.
        Session s = open_session(registry, false);
        PipeTerminal term(s.pipe.alices_side);
        term.settle(100);
        // Bytes sent just before the end are still handled.
        g_echo_runs = 0;
        // The bytes are sent directly, without waiting for the shell, so the pipe can be broken
        // right behind them.
        pipe_send(s.pipe.alices_side, "echo last\r", 10);
        pipe_free(s.pipe.alices_side);
        cli_shell_join(s.shell);
        EXPECT_EQ(g_echo_runs, 1);
        cli_shell_free(s.shell);
        pipe_free(s.pipe.bobs_side);
        cli_registry_free(registry);
    });
}

TEST(CliShell, NotificationIsPrintedAboveTheLine) {
    molt::testing::run_ok([] {
        cli_testing::start_runtime();
        CliRegistry* registry = test_registry();
        Session s = open_session(registry);
        Screen screen;
        PipeTerminal term(s.pipe.alices_side, &screen);
        term.settle(100);
        term.type("ech");
        // Lives on the test's stack and is used by the notifier thread, so that thread is joined
        // before the scope ends.
        struct Ctx {
            CliShell* shell;
            bool done = false;
        } ctx{s.shell};
        MoltThread* notifier = molt_thread_alloc_ex(
            "Notifier", 2048,
            [](void* c) -> int32_t {
                auto* x = static_cast<Ctx*>(c);
                // The message has two lines, and each is expected on the screen with its own
                // `[power]` prefix.
                cli_shell_notification_print(x->shell, "power", "Charging\r\nBattery 80%");
                x->done = true;
                return 0;
            },
            &ctx);
        molt_thread_start(notifier);
        term.settle(100);
        EXPECT_TRUE(ctx.done);
        molt_thread_join(notifier);
        molt_thread_free(notifier);
        // The notification starts on row 2, where the input line was, and the half-typed line is
        // drawn again on row 4. The cursor is back behind it: 10 columns of prompt plus 3 letters
        // is 13.
        EXPECT_EQ(screen.row(2), "[power] Charging");
        EXPECT_EQ(screen.row(3), "[power] Battery 80%");
        EXPECT_EQ(screen.row(4), "control>: ech");
        EXPECT_EQ(screen.cursor_row(), 4);
        EXPECT_EQ(screen.cursor_column(), 13);
        pipe_free(s.pipe.alices_side);
        cli_shell_join(s.shell);
        cli_shell_free(s.shell);
        cli_registry_free(registry);
    });
}

}  // namespace
