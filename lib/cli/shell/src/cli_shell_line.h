// The line editor: the line being typed, the cursor, and the history of earlier commands.
#pragma once

#include <stddef.h>

#include "cli_shell_host.h"

namespace cli_shell {

class Line {
  public:
    explicit Line(Host& host);

    // Handles one key; true when it consumed it.
    bool handle_key(CliKeyCombo combo);

    // The line shown (the editing line or a history entry) and the cursor in it.
    const molt::String& shown() const { return history_[history_position_]; }
    size_t cursor() const { return line_position_; }
    // Column of the cursor on the terminal, counted from 1.
    size_t cursor_column() const { return host_.prompt().size() + line_position_ + 1; }
    size_t end_column() const { return host_.prompt().size() + shown().size() + 1; }

    // Replaces `length` bytes at `start` with `text`, redraws from `start` and puts the cursor
    // after the inserted text.
    void replace(size_t start, size_t length, const molt::String& text);
    // Prints the prompt, the line and puts the cursor back (after other output).
    void redraw();

    void set_about_to_exit() { about_to_exit_ = true; }
    bool about_to_exit() const { return about_to_exit_; }

    size_t history_entries() const { return history_.size(); }
    const molt::String& history_at(size_t index) const { return history_[index]; }
    size_t history_position() const { return history_position_; }

    // Key actions (public for the key table).
    bool on_ctrl_c(CliKeyCombo combo);
    bool on_ctrl_d(CliKeyCombo combo);
    bool on_enter(CliKeyCombo combo);
    bool on_up(CliKeyCombo combo);
    bool on_down(CliKeyCombo combo);
    bool on_left(CliKeyCombo combo);
    bool on_right(CliKeyCombo combo);
    bool on_home(CliKeyCombo combo);
    bool on_end(CliKeyCombo combo);
    bool on_backspace(CliKeyCombo combo);
    // Delete: the byte under the cursor goes, the cursor stays (at the end: the bell).
    bool on_delete(CliKeyCombo combo);
    bool on_clear_screen(CliKeyCombo combo);
    bool on_word_left(CliKeyCombo combo);
    bool on_word_right(CliKeyCombo combo);
    bool on_delete_word(CliKeyCombo combo);
    bool on_other(CliKeyCombo combo);

  private:
    molt::String& editing() { return history_[0]; }
    // Editing a history entry first copies it into the editing line.
    void take_shown_for_editing();
    void show_history_entry();
    void reset_line();
    void print_prompt();
    // Reprints from the cursor to the end of the line, clears the rest and returns the cursor.
    void reprint_tail();
    void submit();

    Host& host_;
    size_t history_position_ = 0;
    size_t line_position_ = 0;
    molt::Vector<molt::String> history_;  // [0] the editing line, then newest first
    bool about_to_exit_ = false;
};

}  // namespace cli_shell
