/*
 * Edits one command line on the terminal and keeps the history of earlier ones. Keys come in
 * through handle_key() and the key table, and an action changes the text or the cursor and writes
 * the escape sequences that bring the screen in step. Slot 0 of history_ is the line being edited
 * and history_position_ picks the slot shown, so an edit must call take_shown_for_editing() first.
 * Enter puts the trimmed text at the front of the history and hands it to the host. Columns are
 * counted in bytes, so the prompt must take one column per byte.
 */
#include "cli_shell_line.h"

#include <cli/shell/cli_shell.h>
#include <molt/core/check.h>
#include <string.h>

namespace cli_shell {

namespace {

constexpr char kBell = '\a';
constexpr const char* kTrimChars = " \n\r\t";

constexpr CliKeyCombo key(uint8_t k) {
    return {CliModKeyNo, k};
}
constexpr CliKeyCombo ctrl(uint8_t k) {
    return {CliModKeyCtrl, k};
}

// Ctrl keys that arrive as a single control byte are listed without a modifier; only Ctrl+Left and
// Ctrl+Right carry one.
constexpr KeyComboSet<Line, 16> kLineKeys = {
    &Line::on_other,
    {{
        {key(CliKeyETX), &Line::on_ctrl_c},
        {key(CliKeyEOT), &Line::on_ctrl_d},
        {key(CliKeyCR), &Line::on_enter},
        {key(CliKeyUp), &Line::on_up},
        {key(CliKeyDown), &Line::on_down},
        {key(CliKeyLeft), &Line::on_left},
        {key(CliKeyRight), &Line::on_right},
        {key(CliKeyHome), &Line::on_home},
        {key(CliKeyEnd), &Line::on_end},
        {key(CliKeyBackspace), &Line::on_backspace},
        {key(CliKeyDEL), &Line::on_backspace},
        {key(CliKeyDelete), &Line::on_delete},
        {key(CliKeyFF), &Line::on_clear_screen},
        {ctrl(CliKeyLeft), &Line::on_word_left},
        {ctrl(CliKeyRight), &Line::on_word_right},
        {key(CliKeyETB), &Line::on_delete_word},
    }},
};

molt::String trimmed(const molt::String& text) {
    size_t first = text.find_first_not_of(kTrimChars);
    if (first == molt::String::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(kTrimChars);
    return text.substr(first, last - first + 1);
}

}  // namespace

Line::Line(Host& host) : host_(host) {
    // Slot 0 must exist from the start, because shown() and editing() index it without a check.
    history_.emplace_back();
}

bool Line::handle_key(CliKeyCombo combo) {
    return dispatch_key(*this, kLineKeys, combo);
}

void Line::print_prompt() {
    print_text(host_, host_.prompt());
}

void Line::reset_line() {
    // Only slot 0 is cleared, so a history entry that was on show keeps its text.
    editing().clear();
    history_position_ = 0;
    line_position_ = 0;
}

void Line::take_shown_for_editing() {
    if (history_position_ != 0) {
        // The copy has the same text as the entry, so line_position_ stays valid. What slot 0 held
        // before is overwritten.
        editing() = history_[history_position_];
        history_position_ = 0;
    }
}

void Line::show_history_entry() {
    host_.write("\033[1G", 4);
    print_prompt();
    print_text(host_, shown());
    // Removes what is left on the row when the line shown before was longer.
    host_.write("\033[0K", 4);
    line_position_ = shown().size();
}

// The terminal cursor must already stand at line_position_. For "help" with the cursor at 1, this
// writes "elp", erases the rest and steps back three columns.
void Line::reprint_tail() {
    const molt::String& line = shown();
    size_t rest = line.size() - line_position_;
    host_.write(line.data() + line_position_, rest);
    host_.write("\033[0K", 4);
    move_cursor(host_, rest, 'D');
}

void Line::redraw() {
    print_prompt();
    print_text(host_, shown());
    host_.write("\033[0K", 4);
    print(host_, "\033[%zuG", cursor_column());
}

void Line::replace(size_t start, size_t length, const molt::String& text) {
    take_shown_for_editing();
    molt::String& line = editing();
    molt_check(start <= line.size());
    line.replace(start, length, text);
    if (line.size() > CLI_SHELL_LINE_MAX) {
        line.resize(CLI_SHELL_LINE_MAX);
    }
    print(host_, "\033[%zuG", host_.prompt().size() + start + 1);
    host_.write(line.data() + start, line.size() - start);
    host_.write("\033[0K", 4);
    // After a cut to CLI_SHELL_LINE_MAX the inserted text may reach past the end of the line, so
    // the cursor stops at that end.
    line_position_ = start + text.size() < line.size() ? start + text.size() : line.size();
    print(host_, "\033[%zuG", cursor_column());
}

bool Line::on_ctrl_c(CliKeyCombo) {
    reset_line();
    host_.write("^C\r\n", 4);
    print_prompt();
    return true;
}

bool Line::on_ctrl_d(CliKeyCombo) {
    about_to_exit_ = true;
    host_.write("^D", 2);
    host_.execute(molt::String("exit"));
    return true;
}

bool Line::on_enter(CliKeyCombo) {
    submit();
    return true;
}

void Line::submit() {
    // This is a copy, because the slot it comes from is erased or cleared before execute() gets
    // the text.
    molt::String command = trimmed(shown());
    if (command.empty()) {
        reset_line();
        host_.write("\r\n", 2);
        print_prompt();
        return;
    }

    // A recalled entry that runs unchanged leaves its old slot, and a typed command takes out the
    // entry equal to it. One removal is enough, as the history holds no duplicates.
    if (history_position_ != 0) {
        history_.erase(history_.begin() + static_cast<ptrdiff_t>(history_position_));
    } else {
        for (size_t i = 1; i < history_.size(); i++) {
            if (history_[i] == command) {
                history_.erase(history_.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    history_.insert(history_.begin() + 1, command);
    // The limit counts slot 0 too, so the history holds one command fewer than
    // CLI_SHELL_HISTORY_SLOTS.
    if (history_.size() > CLI_SHELL_HISTORY_SLOTS) {
        history_.pop_back();
    }
    // Comes before execute(), so the command runs with an empty editing line already in place.
    reset_line();

    host_.write("\r\n", 2);
    host_.execute(command);
    // When the flag was set while the command ran, no new prompt is drawn.
    if (!about_to_exit_) {
        host_.write("\r\n", 2);
        print_prompt();
    }
}

bool Line::on_up(CliKeyCombo) {
    if (history_position_ + 1 < history_.size()) {
        history_position_++;
    }
    // At the oldest entry the position stays, but the entry is drawn again and the cursor goes to
    // its end.
    show_history_entry();
    return true;
}

bool Line::on_down(CliKeyCombo) {
    if (history_position_ > 0) {
        history_position_--;
    }
    show_history_entry();
    return true;
}

bool Line::on_left(CliKeyCombo) {
    if (line_position_ > 0) {
        line_position_--;
        host_.write("\033[1D", 4);
    }
    return true;
}

bool Line::on_right(CliKeyCombo) {
    if (line_position_ < shown().size()) {
        line_position_++;
        host_.write("\033[1C", 4);
    }
    return true;
}

bool Line::on_home(CliKeyCombo) {
    line_position_ = 0;
    print(host_, "\033[%zuG", cursor_column());
    return true;
}

bool Line::on_end(CliKeyCombo) {
    line_position_ = shown().size();
    print(host_, "\033[%zuG", cursor_column());
    return true;
}

bool Line::on_backspace(CliKeyCombo) {
    if (line_position_ == 0) {
        host_.write(&kBell, 1);
        return true;
    }
    take_shown_for_editing();
    line_position_--;
    editing().erase(line_position_, 1);
    // The terminal cursor steps back to the new line_position_ first, since reprint_tail() draws
    // from there.
    host_.write("\033[1D", 4);
    reprint_tail();
    return true;
}

bool Line::on_delete(CliKeyCombo) {
    if (line_position_ >= shown().size()) {
        host_.write(&kBell, 1);
        return true;
    }
    take_shown_for_editing();
    editing().erase(line_position_, 1);
    reprint_tail();
    return true;
}

bool Line::on_clear_screen(CliKeyCombo) {
    host_.write("\033[2J\033[3J\033[1;1H", 14);
    print_prompt();
    print_text(host_, shown());
    print(host_, "\033[%zuG", cursor_column());
    return true;
}

// Crosses one run of a single CharClass, blanks included: from the end of "i2c read" the cursor
// goes from 8 to 4, and a second press takes it over the blank to 3.
bool Line::on_word_left(CliKeyCombo) {
    const molt::String& line = shown();
    size_t start = line_position_;
    if (start > 0) {
        CharClass run = char_class(line[start - 1]);
        while (start > 0 && char_class(line[start - 1]) == run) {
            start--;
        }
    }
    move_cursor(host_, line_position_ - start, 'D');
    line_position_ = start;
    return true;
}

bool Line::on_word_right(CliKeyCombo) {
    const molt::String& line = shown();
    size_t end = line_position_;
    if (end < line.size()) {
        CharClass run = char_class(line[end]);
        while (end < line.size() && char_class(line[end]) == run) {
            end++;
        }
    }
    move_cursor(host_, end - line_position_, 'C');
    line_position_ = end;
    return true;
}

bool Line::on_delete_word(CliKeyCombo) {
    size_t start = line_position_;
    const molt::String& line = shown();
    if (start > 0) {
        CharClass run = char_class(line[start - 1]);
        while (start > 0 && char_class(line[start - 1]) == run) {
            start--;
        }
    }
    size_t count = line_position_ - start;
    if (count == 0) {
        return true;
    }
    take_shown_for_editing();
    editing().erase(start, count);
    move_cursor(host_, count, 'D');
    line_position_ = start;
    reprint_tail();
    return true;
}

bool Line::on_other(CliKeyCombo combo) {
    if (combo.modifiers != CliModKeyNo || combo.key < 32 || combo.key > 126) {
        return false;
    }
    if (shown().size() >= CLI_SHELL_LINE_MAX) {
        host_.write(&kBell, 1);
        return true;
    }
    take_shown_for_editing();
    char c = static_cast<char>(combo.key);
    molt::String& line = editing();
    if (line_position_ == line.size()) {
        line.push_back(c);
        host_.write(&c, 1);
    } else {
        line.insert(line_position_, 1, c);
        // Insert mode (4h) makes the terminal shift the rest of the row to the right, so the tail
        // need not be printed again; 4l returns to overwriting.
        print(host_, "\033[4h%c\033[4l", c);
    }
    line_position_++;
    return true;
}

}  // namespace cli_shell
