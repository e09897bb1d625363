/*
 * Carries terminal input from the pipe to a command and its output back. The event loop hands over
 * pipe bytes, the key decoder turns them into keys, and a key goes to the completion list or else
 * to the line editor; both get the shell as their Host, whose execute looks up a command line's
 * first word and runs its handler. The same loop serves the escape timer and the notifications
 * other threads queue, so session state is touched in the shell's thread alone. The prompt and
 * pipe ownership are set between cli_shell_alloc and cli_shell_start; cli_shell_free needs the
 * thread to have stopped.
 */
#include <cli/shell/cli_shell.h>
#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/message_queue.h>
#include <molt/core/thread.h>
#include <string.h>
#include <toolbox/pipe.h>

#include "cli_shell_completions.h"
#include "cli_shell_host.h"
#include "cli_shell_line.h"

#define TAG "CliShell"

namespace {

constexpr const char* kThreadName = "CliShell";
// Handlers flagged UseShellThread run on this stack too; their registered stack_depth is not used.
constexpr size_t kThreadStackSize = 4096;
// Notifications that may wait at once; a further sender blocks in the queue put until the loop
// takes one out.
constexpr size_t kApiQueueLength = 4;
// No event flags are set, so a callback comes again while its condition lasts. The data callback
// reads one byte per call and depends on this to get the rest.
constexpr MoltEventLoopEvent kLevelTriggered = static_cast<MoltEventLoopEvent>(0);
constexpr const char* kDocumentationAddress = "https://docs.quarlo-labs.com/tern/mcu/cli";

enum CliShellApiRequestType : uint8_t {
    CliShellApiRequestTypeNotification = 0,
};

// One message of the API queue. Both strings are borrowed from the sender, which stays blocked on
// api_lock until they have been printed.
struct CliShellApiRequest {
    CliShellApiRequestType type;
    MoltApiLock api_lock;
    const char* source;
    const char* text;
};

// What a command thread needs to run one handler.
struct CommandRun {
    // The copied entry, so replacing the command in its registry does not affect a running
    // handler.
    CliRegistryCommand command;
    PipeSide* pipe;
    MoltString* args;
};

}  // namespace

// Fields with two lifetimes: the callbacks, prompt, pipe, queue and thread are set up before the
// start, while the event loop, timer, decoder, line, completions and second registry exist just
// while the thread runs a session.
struct CliShell final : cli_shell::Host {
    CliShellMotd motd = nullptr;
    void* callback_context = nullptr;
    bool free_pipe_on_exit = false;
    // Index 0 is the caller's registry, index 1 the shell's own words. Lookups go in this order,
    // so a system command called "help" would win over the built-in one.
    CliRegistry* registries[2] = {nullptr, nullptr};
    const CliCommandExternalConfig* ext_config = nullptr;
    MoltThread* thread = nullptr;
    molt::String prompt_text;
    molt::String prompt_line;  // "<prompt>>: "
    MoltMessageQueue* api_queue = nullptr;
    MoltEventLoop* event_loop = nullptr;
    CliAnsiParser* ansi_parser = nullptr;
    MoltEventLoopTimer* ansi_parsing_timer = nullptr;
    cli_shell::Completions* completions = nullptr;
    cli_shell::Line* line = nullptr;
    PipeSide* pipe = nullptr;

    // Writes to the standard output of the calling thread, so it reaches the pipe from the shell's
    // thread, where attach_pipe installed it.
    void write(const char* data, size_t size) override {
        if (size > 0) {
            molt_thread_stdout_write(data, size);
        }
    }
    const molt::String& prompt() const override { return prompt_line; }
    void execute(const molt::String& command_line) override;
    // Null for an index above 1, and for index 1 while no session runs.
    CliRegistry* registry(size_t index) const override {
        return index < 2 ? registries[index] : nullptr;
    }

    void attach_pipe();
    void detach_pipe();
    void handle_key(CliKeyCombo combo);
};

namespace {

// The caller's index runs on across registries, so the second one continues the row the first left
// unfinished. The lock is held for the whole walk because another thread may add commands.
void print_command_grid(CliShell* shell, CliRegistry* registry, size_t& index) {
    cli_registry_lock(registry);
    for (const auto& [name, command] : cli_registry_get_commands(registry)) {
        cli_shell::print_grid_cell(*shell, name, index);
        index++;
        if (index % cli_shell::kGridColumns == 0) {
            shell->write("\r\n", 2);
        }
    }
    cli_registry_unlock(registry);
}

void cli_shell_command_help(PipeSide*, MoltString*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    cli_shell::print(*shell, "Available commands:\r\n\033[32m");
    size_t index = 0;
    for (CliRegistry* registry : shell->registries) {
        print_command_grid(shell, registry, index);
    }
    if (shell->ext_config) {
        cli_shell::print(*shell,
                         "\033[0m\r\nIf you added a new external command and can't see it above, "
                         "run `reload_ext_cmds`");
    }
    cli_shell::print(*shell, "\033[0m\r\nFind out more: %s", kDocumentationAddress);
}

// Just asks the loop to stop. The handler still returns through execute and the line editor, and
// cli_shell_thread destroys those objects after the loop has ended.
void cli_shell_command_exit(PipeSide*, MoltString*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    shell->line->set_about_to_exit();
    molt_event_loop_stop(shell->event_loop);
}

int32_t cli_shell_command_thread(void* context) {
    auto* run = static_cast<CommandRun*>(context);
    if (!(run->command.flags & CliCommandFlagDontAttachStdio)) {
        pipe_install_as_stdio(run->pipe);
    }
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    // Output without a closing line feed may still be buffered in this thread, and has to go out
    // before the thread ends.
    molt_thread_stdout_flush();
    return 0;
}

void cli_shell_on_data_arrived(PipeSide*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Each arriving byte restarts the window, so it measures the pause after the latest byte: ESC
    // followed by 10 silent ticks is the Esc key, while "[" arriving sooner continues a sequence.
    molt_event_loop_timer_start(shell->ansi_parsing_timer, CLI_SHELL_ESCAPE_WINDOW_TICKS);
    char byte = 0;
    // A zero wait keeps the loop from blocking here; further bytes bring the callback back.
    if (molt_thread_stdin_read(&byte, 1, 0) == 1) {
        CliAnsiParserResult result =
            cli_ansi_parser_feed(shell->ansi_parser, static_cast<uint8_t>(byte));
        if (result.is_done) {
            shell->handle_key(result.result);
        }
    }
    // Echoes and prompts carry no line feed: without this nothing would appear before Enter.
    molt_thread_stdout_flush();
}

void cli_shell_on_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Input sent before the other end closed is still handled: the loop runs on until the last
    // byte is read, and this callback, being level-triggered, then stops it.
    if (pipe_bytes_available(pipe) == 0) {
        molt_event_loop_stop(shell->event_loop);
    }
}

void cli_shell_on_escape_window(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliAnsiParserResult result = cli_ansi_parser_feed_timeout(shell->ansi_parser);
    if (result.is_done) {
        shell->handle_key(result.result);
        molt_thread_stdout_flush();
    }
}

// Prints over the row being edited, then draws the line again below. Text is split at CR LF so
// that each part gets its own source prefix: "a\r\nb" gives two rows, and "a\r\n" gives "a" and a
// row with the prefix alone. Empty text still prints one row.
void cli_shell_print_notification(CliShell* shell, const char* source, const char* text) {
    shell->write("\033[1G", 4);
    const char* name = source ? source : "notification";
    const char* line = text ? text : "";
    while (true) {
        const char* end = strstr(line, "\r\n");
        size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
        // The closing erase-to-end-of-row removes what is left of a longer prompt and line
        // underneath.
        cli_shell::print(*shell, "\033[96m[%s]\033[0m %.*s\033[0m\033[0K\r\n", name,
                         static_cast<int>(length), line);
        if (!end) {
            break;
        }
        line = end + 2;
    }
    shell->line->redraw();
    shell->completions->rerender();
}

void cli_shell_on_api_request(void* object, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request;
    if (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &request, 0) !=
        MoltStatusOk) {
        return;
    }
    if (request.type == CliShellApiRequestTypeNotification) {
        cli_shell_print_notification(shell, request.source, request.text);
        molt_thread_stdout_flush();
    }
    // Must come last: once unlocked, the sender may free the lock and reuse the strings. The flush
    // above has already sent the text.
    molt_api_lock_unlock(request.api_lock);
}

int32_t cli_shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // The other end is already gone: no session is built and no banner printed, but a pipe handed
    // over to the shell is still freed.
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        if (shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = nullptr;
        }
        return 0;
    }

    CliRegistry* own = cli_registry_alloc();
    // The shell's own words must run in this thread, since they use its output, line editor and
    // event loop directly.
    constexpr uint8_t kOwnFlags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(own, "help", kOwnFlags, cli_shell_command_help, shell);
    cli_registry_add_command(own, "?", kOwnFlags, cli_shell_command_help, shell);
    cli_registry_add_command(own, "exit", kOwnFlags, cli_shell_command_exit, shell);
    shell->registries[1] = own;

    // The completions keep working on this line, so it is created before them and destroyed after
    // them.
    shell->line = molt::make<cli_shell::Line>(*shell);
    shell->completions = molt::make<cli_shell::Completions>(*shell, *shell->line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = molt_event_loop_alloc();
    shell->ansi_parsing_timer = molt_event_loop_timer_alloc(
        shell->event_loop, cli_shell_on_escape_window, MoltEventLoopTimerTypeOnce, shell);

    molt_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue,
                                            MoltEventLoopEventIn, cli_shell_on_api_request, shell);
    // Attached once the decoder, timer, line and completions exist, because the data callback uses
    // them all. It also makes the pipe standard output, which the banner needs.
    shell->attach_pipe();

    MOLT_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    shell->write("\r\n", 2);
    cli_shell::print_text(*shell, shell->prompt_line);
    molt_thread_stdout_flush();

    molt_event_loop_run(shell->event_loop);

    MOLT_LOG_D(TAG, "Stopped");
    // Teardown runs against the order of setup: the queue, pipe and timer let go of the event loop
    // before it is freed.
    molt_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    molt::destroy(shell->completions);
    shell->completions = nullptr;
    molt::destroy(shell->line);
    shell->line = nullptr;
    shell->detach_pipe();
    molt_event_loop_timer_stop(shell->ansi_parsing_timer);
    molt_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    molt_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    // No handler from this registry can be running now, as its words run inside the loop that has
    // returned.
    cli_registry_free(own);
    shell->registries[1] = nullptr;
    if (shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
    return 0;
}

}  // namespace

// Binds the pipe to the calling thread's standard I/O and to the loop, so it must run in the
// shell's thread. Used at session start and again after each command that had its own thread.
void CliShell::attach_pipe() {
    pipe_install_as_stdio(pipe);
    pipe_attach_to_event_loop(pipe, event_loop);
    pipe_set_callback_context(pipe, this);
    pipe_set_data_arrived_callback(pipe, cli_shell_on_data_arrived, kLevelTriggered);
    pipe_set_broken_callback(pipe, cli_shell_on_pipe_broken, kLevelTriggered);
}

// Gives up the pipe's events and this thread's standard I/O callbacks, so that a command thread
// can use the pipe without the shell taking its input.
void CliShell::detach_pipe() {
    pipe_detach_from_event_loop(pipe);
    molt_thread_set_stdout_callback(nullptr, nullptr);
    molt_thread_set_stdin_callback(nullptr, nullptr);
}

void CliShell::handle_key(CliKeyCombo combo) {
    if (combo.key == CliKeyUnrecognized) {
        return;
    }
    // The completion list has first choice; a key it takes never reaches the line editor.
    if (completions->handle_key(combo)) {
        return;
    }
    line->handle_key(combo);
}

void CliShell::execute(const molt::String& command_line) {
    // Splits at the first blank: "led r 255" gives the name "led" and the arguments "r 255".
    // Without a blank, substr takes the whole line as the name and the arguments are empty.
    size_t blank = command_line.find(' ');
    molt::String name = command_line.substr(0, blank);
    MoltString* args = molt_string_alloc_set_str(
        blank == molt::String::npos ? "" : command_line.c_str() + blank + 1);
    MoltString* name_string = molt_string_alloc_set_str(name.c_str());

    // The entry is copied out of the registry that has it; an Exclusive command's run semaphore
    // is then taken through that registry (an entry replaced in between is looked up again).
    CliRegistryCommand command;
    CliRegistry* owner = nullptr;
    CliRunStatus run = CliRunStatusGone;
    // Gone means the entry changed between copying and acquiring, which earns one fresh lookup
    // through both registries. A second Gone is reported as not found.
    for (int attempt = 0; attempt < 2 && run == CliRunStatusGone; attempt++) {
        owner = nullptr;
        for (CliRegistry* registry : registries) {
            if (registry && cli_registry_get_command(registry, name_string, &command)) {
                owner = registry;
                break;
            }
        }
        if (!owner) {
            break;
        }
        run = cli_registry_acquire_run(owner, name_string, &command);
    }
    if (!owner || run == CliRunStatusGone) {
        cli_shell::print(*this, "\033[31mcould not find command `%s`, try `help`\033[0m",
                         name.c_str());
    } else if (run == CliRunStatusBusy) {
        cli_shell::print(*this,
                         "\033[31mcommand `%s` can only be run once, try closing other instances "
                         "of the CLI shell\033[0m",
                         name.c_str());
    } else {
        if (command.flags & CliCommandFlagUseShellThread) {
            // The pipe stays attached here, so the handler may print through the shell and change
            // its state.
            command.execute_callback(pipe, args, command.context);
        } else {
            // The shell must let go of the pipe before the worker starts, or both threads would
            // read the same input.
            detach_pipe();
            CommandRun run_context = {command, pipe, args};
            MoltThread* worker = molt_thread_alloc_ex(name.c_str(), command.stack_depth,
                                                      cli_shell_command_thread, &run_context);
            molt_thread_start(worker);
            // Keeps run_context and args, which the worker uses by pointer, alive until it ends.
            // Meanwhile the event loop stands still, so notifications wait for the command to
            // finish.
            molt_thread_join(worker);
            molt_thread_free(worker);
            attach_pipe();
        }
        // Reached with status Taken alone, and after the handler has finished, so another shell
        // cannot start an Exclusive command too early.
        cli_registry_release_run(owner, &command);
    }
    molt_string_free(name_string);
    molt_string_free(args);
}

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe,
                          CliRegistry* main_registry, const CliCommandExternalConfig* ext_config) {
    molt_check(motd);
    molt_check(pipe);
    molt_check(main_registry);
    CliShell* shell = molt::make<CliShell>();
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[0] = main_registry;
    shell->ext_config = ext_config;
    shell->prompt_line = ">: ";
    // Created here and not in the thread, so a notification sent before the session is up waits in
    // the queue.
    shell->api_queue = molt_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
    shell->thread = molt_thread_alloc_ex(kThreadName, kThreadStackSize, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    molt_check(shell);
    // The thread uses the queue and the shell until it returns, so neither may be freed earlier.
    molt_check(molt_thread_get_state(shell->thread) == MoltThreadStateStopped);
    molt_message_queue_free(shell->api_queue);
    molt_thread_free(shell->thread);
    molt::destroy(shell);
}

// The stopped thread is required because the session reads the prompt without a lock. "tern" is
// shown as "tern>: "; null counts as an empty prompt and leaves ">: ".
void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    molt_check(shell);
    molt_check(molt_thread_get_state(shell->thread) == MoltThreadStateStopped);
    shell->prompt_text = prompt ? prompt : "";
    shell->prompt_line = shell->prompt_text;
    shell->prompt_line += ">: ";
}

// Hands the pipe to the shell: its thread frees it as the last step of the session, and the caller
// must not use it after that.
void cli_shell_free_pipe_on_exit(CliShell* shell) {
    molt_check(shell);
    molt_check(molt_thread_get_state(shell->thread) == MoltThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

// Returns the prompt without its ">: " ending. The pointer belongs to the shell and holds until
// the prompt is set again or the shell is freed.
const char* cli_shell_get_prompt(CliShell* shell) {
    molt_check(shell);
    return shell->prompt_text.c_str();
}

void cli_shell_start(CliShell* shell) {
    molt_check(shell);
    molt_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    molt_check(shell);
    molt_thread_join(shell->thread);
}

// Goes straight to execute, past the line editor, so the text must begin with the command word: a
// leading blank would make the name empty.
void cli_shell_execute_command(CliShell* shell, MoltString* command) {
    molt_check(shell);
    molt_check(command);
    shell->execute(molt::String(molt_string_get_cstr(command)));
}

// Blocks until the shell's loop has printed the text, which is why the strings need no copy.
// Called from the shell's own thread it would wait for itself.
void cli_shell_notification_print(CliShell* shell, const char* source, const char* text) {
    molt_check(shell);
    molt_check(text);
    MoltApiLock lock = molt_api_lock_alloc_locked();
    CliShellApiRequest request = {CliShellApiRequestTypeNotification, lock, source, text};
    molt_check(molt_message_queue_put(shell->api_queue, &request, MoltWaitForever) == MoltStatusOk);
    molt_api_lock_wait_unlock_and_free(lock);
}
