// Fuzzing the shell's input bytes: anything a terminal (or a line noise) can send, escape
// sequences split anywhere by the decoder's time-out, Ctrl and Alt keys, bytes of 0x80 and above,
// fed through the key decoder into the completions and the line editor of a shell whose output
// goes into a terminal emulator.
//
// After every key: the cursor lies within the line, the line is no longer than its cap and holds
// no control byte, the history keeps at most nine commands; each command run is trimmed, not
// empty and free of control bytes. While no completion list is shown and the line fits on one
// row, the terminal shows the prompt and the line on the cursor's row, with the cursor where the
// editor thinks it is.
//
// libFuzzer runs inside a firmware task (LLVMFuzzerRunDriver), so the core boots once.
#include "cli_shell_line.h"

#include <cli/cli_ansi.h>
#include <cli/shell/cli_shell.h>
#include <cli/testing/cli_testing.h>
#include <molt/core/testing/testing.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_shell_completions.h"
#include "cli_shell_host.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*user_callback)(const uint8_t* data, size_t size));

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "shell input fuzz: %s [%s]\n", what, detail.c_str());
    std::abort();
}

void noop(PipeSide*, MoltString*, void*) {}

bool has_control_byte(const char* text, size_t size) {
    for (size_t i = 0; i < size; i++) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

class FuzzShell final : public cli_shell::Host {
  public:
    FuzzShell() : screen(24, 80), line(*this), completions(*this, line) {
        prompt_ = "control>: ";
        screen.feed(prompt_.c_str());
        registries_[0] = cli_registry_alloc();
        registries_[1] = cli_registry_alloc();
        for (const char* name : {"help", "?", "exit"}) {
            cli_registry_add_command(registries_[1], name, 0, noop, nullptr);
        }
        for (const char* name : {"power", "pd", "ps", "led", "log", "reboot", "version"}) {
            cli_registry_add_command(registries_[0], name, 0, noop, nullptr);
        }
    }
    ~FuzzShell() {
        cli_registry_free(registries_[0]);
        cli_registry_free(registries_[1]);
    }

    void write(const char* data, size_t size) override { screen.feed(std::string(data, size)); }
    const molt::String& prompt() const override { return prompt_; }
    void execute(const molt::String& command_line) override {
        const std::string text = command_line.c_str();
        if (text.empty() || text.front() == ' ' || text.back() == ' ') {
            fail("command not trimmed", text);
        }
        if (has_control_byte(text.data(), text.size())) {
            fail("command holds a control byte", text);
        }
        // The shell prints the command's output and a fresh prompt after it.
        screen.feed("\r\n");
        screen.feed(prompt_.c_str());
    }
    CliRegistry* registry(size_t index) const override { return registries_[index]; }

    void key(CliKeyCombo combo) {
        if (combo.key != CliKeyUnrecognized && !completions.handle_key(combo)) {
            line.handle_key(combo);
        }
        // The editor moves the cursor with plain cursor-left and -right sequences, which stay on
        // their row: once a line has wrapped, the screen check waits for the next fresh prompt
        // (Enter, Ctrl+C) or a redraw (Ctrl+L).
        if (combo.modifiers == CliModKeyNo &&
            (combo.key == CliKeyCR || combo.key == CliKeyETX || combo.key == CliKeyFF)) {
            wrapped_ = false;
        }
        if (line.end_column() > 79) {
            wrapped_ = true;
        }
        check();
    }

    void check() {
        const molt::String& shown = line.shown();
        if (line.cursor() > shown.size()) {
            fail("cursor past the end of the line");
        }
        if (shown.size() > CLI_SHELL_LINE_MAX) {
            fail("line longer than its cap");
        }
        if (has_control_byte(shown.c_str(), shown.size())) {
            fail("line holds a control byte", shown.c_str());
        }
        if (line.history_entries() > 10) {
            fail("history keeps more than nine commands");
        }
        if (wrapped_ || line.about_to_exit() || completions.is_displaying()) {
            return;
        }
        std::string expected = std::string(prompt_.c_str()) + shown.c_str();
        while (!expected.empty() && expected.back() == ' ') {
            expected.pop_back();
        }
        const std::string row = screen.row(screen.cursor_row());
        if (row != expected) {
            fail("terminal row differs from the line", row + "] vs [" + expected);
        }
        if (static_cast<size_t>(screen.cursor_column()) + 1 != line.cursor_column()) {
            fail("terminal cursor is not where the editor puts it",
                 std::to_string(screen.cursor_column()) + " " + std::to_string(line.cursor_column()));
        }
    }

    cli_testing::Screen screen;
    cli_shell::Line line;
    cli_shell::Completions completions;

  private:
    molt::String prompt_;
    CliRegistry* registries_[2];
    bool wrapped_ = false;
};

int one_input(const uint8_t* data, size_t size) {
    // Non-printable bytes stand for themselves; 0xFF is the decoder's time-out (a pause on the
    // line), so an escape sequence can be cut anywhere.
    auto* shell = new FuzzShell();
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    for (size_t i = 0; i < size; i++) {
        const CliAnsiParserResult r = data[i] == 0xFF ? cli_ansi_parser_feed_timeout(parser)
                                                      : cli_ansi_parser_feed(parser, data[i]);
        if (r.is_done) {
            shell->key(r.result);
        }
        if (shell->line.about_to_exit()) {
            break;
        }
    }
    const CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
    if (r.is_done && !shell->line.about_to_exit()) {
        shell->key(r.result);
    }
    cli_ansi_parser_free(parser);
    delete shell;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int result = 0;
    const molt::testing::Run run = molt::testing::run(
        [&] { result = LLVMFuzzerRunDriver(&argc, &argv, one_input); },
        molt::testing::kDefaultPriority, UINT64_MAX / 4);
    if (run.halted) {
        std::fprintf(stderr, "shell input fuzz: the firmware halted: %s\n%s\n", run.message.c_str(),
                     run.log.c_str());
        return 1;
    }
    return result;
}
