// Tab completion of command words, with a list of candidates drawn below the line.
#pragma once

#include <stddef.h>

#include "cli_shell_host.h"
#include "cli_shell_line.h"

namespace cli_shell {

class Completions {
  public:
    Completions(Host& host, Line& line);

    // Handles one key; true when it consumed it.
    bool handle_key(CliKeyCombo combo);

    bool is_displaying() const { return is_displaying_; }
    const molt::Vector<molt::String>& variants() const { return variants_; }
    size_t selected() const { return selected_; }

    // Draws the open list again (after other output moved it away).
    void rerender();

    // Key actions (public for the key table).
    bool on_enter(CliKeyCombo combo);
    bool on_up(CliKeyCombo combo);
    bool on_down(CliKeyCombo combo);
    bool on_left(CliKeyCombo combo);
    bool on_right(CliKeyCombo combo);
    bool on_tab(CliKeyCombo combo);
    bool on_escape(CliKeyCombo combo);
    bool on_other(CliKeyCombo combo);

  private:
    struct Segment {
        bool is_command = false;
        size_t start = 0;   // first byte of the word
        size_t typed = 0;   // bytes of the word before the cursor
        size_t length = 0;  // bytes of the whole word
    };
    Segment segment() const;
    void compute_variants();
    void select(size_t index);
    void draw_list();
    void draw_cell(size_t index);
    void move_highlight(size_t index);
    void close();

    Host& host_;
    Line& line_;
    molt::Vector<molt::String> variants_;
    size_t selected_ = 0;
    bool is_displaying_ = false;
};

}  // namespace cli_shell
