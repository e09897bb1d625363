// The line editor and the completions, driven key by key through a fake shell whose output goes
// into a terminal emulator.
#include "cli_shell_line.h"

#include <cli/shell/cli_shell.h>
#include <cli/testing/cli_testing.h>
#include <gtest/gtest.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

#include "cli_shell_completions.h"
#include "cli_shell_host.h"

namespace {

using cli_shell::Completions;
using cli_shell::Line;

// Stands in as the callback of registered commands. The tests never run one, because
// FakeShell::execute() only records the text.
void noop(PipeSide*, MoltString*, void*) {}

// Plays the shell around the two components: it supplies the prompt and both registries, passes
// keys on in the order they need, and records what they write and execute.
class FakeShell final : public cli_shell::Host {
  public:
    FakeShell() : screen(24, 80), line(*this), completions(*this, line) {
        prompt_ = "control>: ";
        // The line editor does not draw the first prompt itself, so it is put on the screen here.
        // It goes past write(), which keeps it out of raw.
        screen.feed(prompt_.c_str());
        registries_[0] = cli_registry_alloc();
        registries_[1] = cli_registry_alloc();
        // These are the names in the shell's own registry, so "hel" has a single match and names
        // starting with "v" or "fr" come only from add().
        for (const char* name : {"help", "?", "exit"}) {
            cli_registry_add_command(registries_[1], name, 0, noop, nullptr);
        }
    }
    ~FakeShell() {
        cli_registry_free(registries_[0]);
        cli_registry_free(registries_[1]);
    }

    void write(const char* data, size_t size) override {
        std::string bytes(data, size);
        // Everything is kept twice: raw lets a test look for exact escape sequences, while the
        // screen shows their effect.
        raw += bytes;
        screen.feed(bytes);
    }
    const molt::String& prompt() const override { return prompt_; }
    void execute(const molt::String& command_line) override {
        executed.emplace_back(command_line.c_str());
    }
    CliRegistry* registry(size_t index) const override { return registries_[index]; }
    void add(const char* name) { cli_registry_add_command(registries_[0], name, 0, noop, nullptr); }

    // Turns terminal bytes into key combinations. The parser lives for one call, so an escape
    // sequence must be passed whole and cannot be split over two calls.
    void keys(const std::string& bytes) {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for (char c : bytes) {
            CliAnsiParserResult r = cli_ansi_parser_feed(parser, static_cast<uint8_t>(c));
            if (r.is_done) {
                key(r.result);
            }
        }
        // The timeout tells the parser that no more bytes follow. That is how a lone Esc at the
        // end of the input becomes a key of its own.
        CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
        if (r.is_done) {
            key(r.result);
        }
        cli_ansi_parser_free(parser);
    }
    void key(CliKeyCombo combo) {
        // Completions get the key first, so that an open list can take Enter and the arrows. What
        // they do not consume goes to the line editor.
        if (combo.key != CliKeyUnrecognized && !completions.handle_key(combo)) {
            line.handle_key(combo);
        }
    }
    std::string shown() const { return line.shown().c_str(); }
    std::vector<std::string> history() const {
        std::vector<std::string> h;
        // Starts at 1 to leave out slot 0, the editing line.
        for (size_t i = 1; i < line.history_entries(); i++) {
            h.emplace_back(line.history_at(i).c_str());
        }
        return h;
    }

    cli_testing::Screen screen;
    // Constructed before prompt_ and the registries, so the constructors of Line and Completions
    // may store the host but must not ask it for either.
    Line line;
    Completions completions;
    std::string raw;
    std::vector<std::string> executed;

  private:
    molt::String prompt_;
    CliRegistry* registries_[2];
};

// A fresh shell on the editing line, inside a run of the simulated core.
template <typename Body>
void fresh_shell(Body body) {
    // The shell is created and deleted inside the run, registries included. An ASSERT that fails
    // in the body only leaves the body, so the delete still happens.
    FakeShell* shell = new FakeShell();
    body(*shell);
    delete shell;
}

template <typename Body>
void with_shell(Body body) {
    molt::testing::run_ok([&] { fresh_shell(body); });
}

// Tables run every case on its own fresh shell within one run (one boot per process).
template <typename Case, typename Body>
void for_each_case(const std::vector<Case>& cases, Body body) {
    molt::testing::run_ok([&] {
        for (const Case& c : cases) {
            fresh_shell([&](FakeShell& shell) { body(c, shell); });
        }
    });
}

TEST(CliShellLine, EditingKeysShowOnTheScreen) {
    struct Case {
        const char* what;
        std::string keys;
        std::string line;
        int cursor;  // column on the screen
    };
    // Screen columns count from 0 and the prompt fills 0 to 9, so the cursor after "help" is at
    // 14. In "abc def", Ctrl+Left goes to offset 4 and Ctrl+W then removes just the blank, which
    // leaves "abcdef" with the cursor at offset 3, column 13.
    const std::vector<Case> cases = {
        {"typing", "help", "help", 14},
        {"Backspace", "hepl\x7f\x7flp", "help", 14},
        {"Backspace in the middle", "helxp\x1b[D\x7f", "help", 13},
        {"insert in the middle", "hep\x1b[Dl", "help", 13},
        {"Home then type", "elp\x1b[Hh", "help", 11},
        {"End", "help\x1b[H\x1b[F", "help", 14},
        {"Left at the start stays", "\x1b[D\x1b[Dab", "ab", 12},
        {"Ctrl+Left over a word", "i2c read\x1b[1;5D", "i2c read", 14},
        {"Ctrl+Left twice crosses the blank", "i2c read\x1b[1;5D\x1b[1;5D", "i2c read", 13},
        {"Ctrl+Right from the start", "i2c read\x1b[H\x1b[1;5C", "i2c read", 13},
        {"Ctrl+W deletes the word before", "led set red\x17", "led set ", 18},
        {"Ctrl+W deletes the run of blanks", "abc def\x1b[1;5D\x17", "abcdef", 13},
        {"Ctrl+W at the start does nothing", "ab\x1b[H\x17", "ab", 10},
        {"Ctrl+C empties the line", "garbage\x03", "", 10},
        {"Alt+x is ignored", "a\x1bxb", "ab", 12},
        {"Delete in the middle", "helxp\x1b[D\x1b[D\x1b[3~", "help", 13},
        {"Delete at the start", "xhelp\x1b[H\x1b[3~", "help", 10},
        {"Delete at the end does nothing", "help\x1b[3~", "help", 14},
        {"Insert, Page Up, Page Down and F5 type nothing",
         "he\x1b[2~\x1b[5~\x1b[6~\x1b[15~lp", "help", 14},
        {"Page Up in the middle", "hlp\x1b[D\x1b[D\x1b[5~e", "help", 12},
        {"UTF-8 bytes are ignored, not cursor keys", "ab\xc3\x81\xe2\x82\xac\xc3\x83", "ab", 12},
    };
    for_each_case(cases, [](const Case& c, FakeShell& shell) {
        shell.keys(c.keys);
        EXPECT_EQ(shell.shown(), c.line) << c.what;
        // Ctrl+C moves on to a new row, so the row to check is the one the cursor is in.
        int row = shell.screen.cursor_row();
        std::string expected = "control>: " + c.line;
        // The expected row text has no trailing blanks, so "led set " is compared without its last
        // one, and an empty line as "control>:".
        expected.erase(expected.find_last_not_of(' ') + 1);
        EXPECT_EQ(shell.screen.row(row), expected) << c.what;
        EXPECT_EQ(shell.screen.cursor_column(), c.cursor) << c.what;
        // A zero count must write nothing. Backspace at the end of a line is such a case:
        // reprint_tail() has no bytes to step back over.
        EXPECT_EQ(shell.raw.find("\033[0D"), std::string::npos) << c.what;
        EXPECT_EQ(shell.raw.find("\033[0C"), std::string::npos) << c.what;
        // No case presses Enter or Ctrl+D, so nothing may have run.
        EXPECT_TRUE(shell.executed.empty()) << c.what;
    });
}

TEST(CliShellLine, CtrlCPrintsAFreshPromptWithoutRunning) {
    with_shell([](FakeShell& shell) {
        shell.keys("half\x03");
        // The "^C" is written at the cursor, right after the typed text, and the new prompt starts
        // on the next row.
        EXPECT_EQ(shell.screen.row(0), "control>: half^C");
        EXPECT_EQ(shell.screen.row(1), "control>:");
        EXPECT_TRUE(shell.executed.empty());
    });
}

TEST(CliShellLine, BackspaceAtTheStartRingsTheBell) {
    with_shell([](FakeShell& shell) {
        // There is nothing before the cursor to erase, so the single sign of the key is the bell.
        shell.keys("\x7f");
        EXPECT_EQ(shell.screen.bells(), 1);
        EXPECT_EQ(shell.shown(), "");
    });
}

TEST(CliShellLine, DeleteAtTheEndRingsTheBell) {
    with_shell([](FakeShell& shell) {
        // After "ab" the cursor is behind the last byte, so no byte lies under it to delete.
        shell.keys("ab\x1b[3~");
        EXPECT_EQ(shell.screen.bells(), 1);
        EXPECT_EQ(shell.shown(), "ab");
    });
}

// Delete on a recalled command edits a copy, as the other editing keys do.
TEST(CliShellLine, DeleteOnAHistoryEntryEditsACopy) {
    with_shell([](FakeShell& shell) {
        shell.keys("led on\r");
        // Up recalls "led on" with the cursor at 6, two Lefts bring it to 4, and Delete takes the
        // "o". The edit works on slot 0, so Enter adds "led n" as a new command and the recalled
        // entry stays.
        shell.keys("\x1b[A\x1b[D\x1b[D\x1b[3~\r");
        EXPECT_EQ(shell.executed, (std::vector<std::string>{"led on", "led n"}));
        EXPECT_EQ(shell.history(), (std::vector<std::string>{"led n", "led on"}));
    });
}

// Characters typed after a command is in the history: bytes of UTF-8 text neither recall it
// nor move the cursor.
TEST(CliShellLine, Utf8TextAfterACommandLeavesTheLineAlone) {
    with_shell([](FakeShell& shell) {
        shell.keys("help\r");
        shell.keys("ab\x1b[D");
        // Later output would make raw longer, so comparing it afterwards catches drawing and
        // cursor moves alike, even those that cancel out on the screen.
        const std::string before = shell.raw;
        shell.keys("\xc3\x83\xc3\x81\xe2\x82\xac\xc2\x84\xc2\x85\xc2\x86\xc2\x80");
        EXPECT_EQ(shell.raw, before);  // nothing drawn at all
        EXPECT_EQ(shell.shown(), "ab");
        // Position 0 means that no entry was recalled, and cursor 1 is where the Left after "ab"
        // had put it.
        EXPECT_EQ(shell.line.history_position(), 0u);
        EXPECT_EQ(shell.line.cursor(), 1u);
        EXPECT_EQ(shell.screen.row(shell.screen.cursor_row()), "control>: ab");
    });
}

TEST(CliShellLine, LineIsCappedAndRingsPastIt) {
    with_shell([](FakeShell& shell) {
        // The ten bytes past the limit are dropped one at a time, each with its own bell.
        std::string paste(CLI_SHELL_LINE_MAX + 10, 'a');
        shell.keys(paste);
        EXPECT_EQ(shell.shown().size(), CLI_SHELL_LINE_MAX);
        EXPECT_EQ(shell.screen.bells(), 10);
        // Backspace makes room for one more byte, so the "b" is accepted. The literal is in two
        // pieces because a hex escape takes in every hex digit after it, and "b" is one.
        shell.keys(
            "\x7f"
            "b");
        EXPECT_EQ(shell.shown().size(), CLI_SHELL_LINE_MAX);
        EXPECT_EQ(shell.shown().back(), 'b');
    });
}

TEST(CliShellLine, EnterTrimsSubmitsAndKeepsHistoryWithoutDuplicates) {
    with_shell([](FakeShell& shell) {
        // The blanks around the command are trimmed before it is executed and stored, which lets
        // the later "top 0" match this entry.
        shell.keys("  top 0 \r");
        shell.keys("free\r");
        shell.keys("top 0\r");
        EXPECT_EQ(shell.executed, (std::vector<std::string>{"top 0", "free", "top 0"}));
        // The second "top 0" ran like the first, but it replaced the older entry and moved to the
        // front.
        EXPECT_EQ(shell.history(), (std::vector<std::string>{"top 0", "free"}));
        // An empty line only prints a new prompt.
        shell.keys("   \r");
        EXPECT_EQ(shell.executed.size(), 3u);
        EXPECT_EQ(shell.shown(), "");
        EXPECT_EQ(shell.screen.row(shell.screen.cursor_row()), "control>:");
    });
}

TEST(CliShellLine, HistoryKeepsNineCommandsNewestFirst) {
    with_shell([](FakeShell& shell) {
        // Eleven commands are two more than the history holds, so cmd1 and cmd2 drop off the end.
        for (int i = 1; i <= 11; i++) {
            shell.keys("cmd" + std::to_string(i) + "\r");
        }
        std::vector<std::string> expected;
        for (int i = 11; i >= 3; i--) {
            expected.push_back("cmd" + std::to_string(i));
        }
        EXPECT_EQ(shell.history(), expected);
        // Up as often as you like reaches back nine commands.
        for (int i = 0; i < 15; i++) {
            shell.keys("\x1b[A");
        }
        // Fifteen presses are more than there are entries, so the position stops at the oldest
        // one.
        EXPECT_EQ(shell.shown(), "cmd3");
        EXPECT_EQ(shell.screen.row(shell.screen.cursor_row()), "control>: cmd3");
        // Down goes towards newer commands, from cmd3 to cmd4.
        shell.keys("\x1b[B");
        EXPECT_EQ(shell.shown(), "cmd4");
        EXPECT_EQ(shell.screen.row(shell.screen.cursor_row()), "control>: cmd4");
        for (int i = 0; i < 15; i++) {
            shell.keys("\x1b[B");
        }
        // Going down past the newest entry ends at slot 0, which was left empty by the last Enter.
        EXPECT_EQ(shell.shown(), "");
        EXPECT_EQ(shell.screen.row(shell.screen.cursor_row()), "control>:");
    });
}

TEST(CliShellLine, RunningAHistoryEntryMovesItToTheFront) {
    with_shell([](FakeShell& shell) {
        // The history is now c, b, a, so three Ups reach the oldest.
        shell.keys("a\rb\rc\r");
        shell.keys("\x1b[A\x1b[A\x1b[A\r");  // "a"
        EXPECT_EQ(shell.executed.back(), "a");
        // Enter on an unchanged entry takes it out of its old slot before putting it in front, so
        // "a" is listed once.
        EXPECT_EQ(shell.history(), (std::vector<std::string>{"a", "c", "b"}));
        // Editing an entry edits a copy: the entry itself stays.
        shell.keys(
            "\x1b[A\x1b[A"
            "2\r");  // "c" + "2"
        EXPECT_EQ(shell.executed.back(), "c2");
        // Typing "2" after the recalled "c" worked on a copy in slot 0, so "c" keeps its place and
        // "c2" is added before the others.
        EXPECT_EQ(shell.history(), (std::vector<std::string>{"c2", "a", "c", "b"}));
    });
}

TEST(CliShellLine, CtrlDRunsExit) {
    with_shell([](FakeShell& shell) {
        shell.keys("\x04");
        // The line editor sets this flag itself; the fake execute() only records "exit".
        EXPECT_TRUE(shell.line.about_to_exit());
        EXPECT_EQ(shell.executed, (std::vector<std::string>{"exit"}));
        EXPECT_EQ(shell.screen.row(0), "control>: ^D");
    });
}

TEST(CliShellLine, CtrlLClearsTheScreenAndKeepsTheLine) {
    with_shell([](FakeShell& shell) {
        // Two commands first fill some rows, and the Left puts the cursor inside "hel", so that
        // both the erasing and the cursor's return can be seen.
        shell.keys("a\rb\rhel\x1b[D\x0c");
        EXPECT_EQ(shell.screen.text(), "control>: hel");
        EXPECT_EQ(shell.screen.cursor_row(), 0);
        // Offset 2 in the line after ten columns of prompt.
        EXPECT_EQ(shell.screen.cursor_column(), 12);
    });
}

TEST(CliShellCompletions, SingleMatchCompletesAtOnce) {
    with_shell([](FakeShell& shell) {
        // Names in the other registry that do not start with "hel" must not turn the single match
        // into a list.
        shell.add("uptime");
        shell.add("top");
        shell.keys("hel\t");
        EXPECT_EQ(shell.shown(), "help");
        EXPECT_FALSE(shell.completions.is_displaying());
        EXPECT_EQ(shell.screen.row(0), "control>: help");
        EXPECT_EQ(shell.screen.cursor_column(), 14);
        // The blanks after "help" put the cursor outside the command word, so no names are
        // collected, although "uptime" starts with "up".
        shell.keys("  up\t");  // in the arguments: nothing to complete
        EXPECT_EQ(shell.shown(), "help  up");
        EXPECT_EQ(shell.screen.row(1), "no completions");
    });
}

TEST(CliShellCompletions, NoMatchShowsNoCompletionsInRed) {
    with_shell([](FakeShell& shell) {
        shell.keys("x\t");
        // An empty list still counts as open, so that the message can be closed with a key like
        // any other list.
        EXPECT_TRUE(shell.completions.is_displaying());
        EXPECT_EQ(shell.screen.row(1), "no completions");
        EXPECT_EQ(shell.screen.foreground(1, 0), 1);  // red
        EXPECT_EQ(shell.screen.cursor_row(), 0);
        EXPECT_EQ(shell.screen.cursor_column(), 11);
        // A lone Esc closes the list.
        shell.keys("\x1b");
        EXPECT_FALSE(shell.completions.is_displaying());
        // Closing erases the message but not the line above it.
        EXPECT_EQ(shell.screen.text(), "control>: x");
    });
}

TEST(CliShellCompletions, ListSelectionAndTyping) {
    with_shell([](FakeShell& shell) {
        for (const char* name : {"free", "free_blocks", "freeze"}) {
            shell.add(name);
        }
        // All three names start with "fr", so they fill exactly one row, with cells at columns 0,
        // 30 and 60.
        shell.keys("fr\t");
        ASSERT_TRUE(shell.completions.is_displaying());
        EXPECT_EQ(shell.screen.row(0), "control>: fr");
        std::string cells = shell.screen.row(1);
        EXPECT_EQ(cells.substr(0, 4), "free");
        EXPECT_EQ(cells.substr(30, 11), "free_blocks");
        EXPECT_EQ(cells.substr(60), "freeze");
        // The first variant is highlighted when the list opens.
        EXPECT_TRUE(shell.screen.is_reverse(1, 0));
        EXPECT_FALSE(shell.screen.is_reverse(1, 30));
        shell.keys("\t");  // next variant
        // Moving the highlight redraws the old cell too, without reverse video.
        EXPECT_FALSE(shell.screen.is_reverse(1, 0));
        EXPECT_TRUE(shell.screen.is_reverse(1, 30));
        EXPECT_EQ(shell.screen.cursor_row(), 0);
        shell.keys("\r");  // select, close; Enter does not run the line
        // The completions consumed this Enter, so it never reached the line editor's submit().
        EXPECT_TRUE(shell.executed.empty());
        EXPECT_EQ(shell.shown(), "free_blocks");
        EXPECT_EQ(shell.screen.text(), "control>: free_blocks");
        // Ten columns of prompt and the eleven bytes of "free_blocks".
        EXPECT_EQ(shell.screen.cursor_column(), 21);
        // Typing with the list open closes it and types.
        shell.keys("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\t");
        // Seven Backspaces leave "free", which is a whole command name but also begins the other
        // two, so Tab opens a list again.
        EXPECT_TRUE(shell.completions.is_displaying());
        // The completions close the list and leave the key unconsumed, so the same key press also
        // types the letter.
        shell.keys("z");
        EXPECT_FALSE(shell.completions.is_displaying());
        EXPECT_EQ(shell.screen.text(), "control>: freez");
    });
}

// Variants fill rows of three: moving around the grid with the arrow keys.
TEST(CliShellCompletions, GridNavigation) {
    struct Case {
        size_t count;
        std::string keys;
        size_t selected;
    };
    // Seven variants form the rows 0 1 2, 3 4 5 and 6, so column 0 is one cell deeper than the
    // other two. The runs of two variants check a grid where column 2 is empty.
    const std::vector<Case> cases = {
        {7, "", 0},
        {7, "\x1b[C", 1},
        {7, "\x1b[D", 6},  // Left wraps to the last
        {7, "\x1b[B", 3},  // Down one row
        {7, "\x1b[B\x1b[B", 6},
        {7, "\x1b[B\x1b[B\x1b[B", 1},        // bottom of column 0 -> top of column 1
        {7, "\x1b[C\x1b[B\x1b[B", 2},        // bottom of column 1 -> top of column 2
        {7, "\x1b[C\x1b[C\x1b[B\x1b[B", 0},  // bottom of the last column -> the first
        {7, "\x1b[A", 5},                    // top of column 0 -> bottom of the last used column
        {7, "\x1b[C\x1b[A", 6},              // top of column 1 -> bottom of column 0
        {7, "\x1b[C\x1b[C\x1b[A", 4},        // top of column 2 -> bottom of column 1
        {7, "\x1b[B\x1b[A", 0},
        {2, "\x1b[A", 1},
        {2, "\x1b[B", 1},
        {7, "\t\t\t\t\t\t\t", 0},  // Tab wraps
    };
    for_each_case(cases, [](const Case& c, FakeShell& shell) {
        // The names v0, v1 and so on share the prefix "v", and no other registered name has it, so
        // the list holds exactly count entries.
        for (size_t i = 0; i < c.count; i++) {
            shell.add(("v" + std::to_string(i)).c_str());
        }
        // The Tab after "v" opens the list; the keys of the case then move in it.
        shell.keys("v\t" + c.keys);
        ASSERT_TRUE(shell.completions.is_displaying());
        EXPECT_EQ(shell.completions.selected(), c.selected) << c.count << " " << c.keys.size();
        // The list starts one row below the line. Variant 5 is thus expected on row 2 at column
        // 60.
        size_t row = 1 + c.selected / 3, column = (c.selected % 3) * 30;
        EXPECT_TRUE(shell.screen.is_reverse(static_cast<int>(row), static_cast<int>(column)));
        // However far the highlight moved, the cursor is back behind the typed "v", at column 10 +
        // 1.
        EXPECT_EQ(shell.screen.cursor_row(), 0);
        EXPECT_EQ(shell.screen.cursor_column(), 11);
    });
}

}  // namespace
