/*
 * Completes the command word at the cursor and runs the selectable list drawn below the line. Tab
 * collects matching names from both registries: a single match goes straight into the line, while
 * several, or none, open a list that takes the arrow keys, Enter and Esc until it closes. Other
 * keys close the list and come back unconsumed, so a key must be offered here before the line
 * editor sees it. Drawing starts and ends with the terminal cursor at its place in the line, which
 * the relative cursor moves rely on.
 */
#include "cli_shell_completions.h"

namespace cli_shell {

namespace {

constexpr CliKeyCombo key(uint8_t k) {
    return {CliModKeyNo, k};
}

// With the list closed, the actions for Enter, the arrows and Esc return false, so dispatch_key()
// goes on to on_other(), which returns false as well and leaves the key to the line editor.
constexpr KeyComboSet<Completions, 7> kCompletionKeys = {
    &Completions::on_other,
    {{
        {key(CliKeyCR), &Completions::on_enter},
        {key(CliKeyUp), &Completions::on_up},
        {key(CliKeyDown), &Completions::on_down},
        {key(CliKeyLeft), &Completions::on_left},
        {key(CliKeyRight), &Completions::on_right},
        {key(CliKeyTab), &Completions::on_tab},
        {key(CliKeyEsc), &Completions::on_escape},
    }},
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

Completions::Completions(Host& host, Line& line) : host_(host), line_(line) {}

bool Completions::handle_key(CliKeyCombo combo) {
    return dispatch_key(*this, kCompletionKeys, combo);
}

// The word counts as a command only if nothing but blanks comes before it. For "  help" with the
// cursor at 4, start is 2, typed is 2 and length is 4.
Completions::Segment Completions::segment() const {
    const molt::String& text = line_.shown();
    size_t cursor = line_.cursor();
    size_t start = 0;
    while (start < cursor && is_blank(text[start])) {
        start++;
    }
    for (size_t i = start; i < cursor; i++) {
        if (is_blank(text[i])) {
            return {};  // the cursor is in the arguments
        }
    }
    // The word runs on past the cursor, so that select() replaces all of it and leaves no old tail
    // behind.
    size_t end = cursor;
    while (end < text.size() && !is_blank(text[end])) {
        end++;
    }
    return {true, start, cursor - start, end - start};
}

void Completions::compute_variants() {
    variants_.clear();
    selected_ = 0;
    Segment word = segment();
    if (!word.is_command) {
        return;
    }
    molt::String typed = line_.shown().substr(word.start, word.typed);
    for (size_t r = 0; r < 2; r++) {
        CliRegistry* registry = host_.registry(r);
        if (!registry) {
            continue;
        }
        // Names are copied into variants_ under the lock, so the open list does not depend on the
        // registry later. With nothing typed before the cursor, every name matches.
        cli_registry_lock(registry);
        for (const auto& [name, command] : cli_registry_get_commands(registry)) {
            if (name.compare(0, typed.size(), typed) == 0) {
                variants_.push_back(name);
            }
        }
        cli_registry_unlock(registry);
    }
}

void Completions::select(size_t index) {
    Segment word = segment();
    if (!word.is_command || index >= variants_.size()) {
        return;
    }
    line_.replace(word.start, word.length, variants_[index]);
}

void Completions::draw_cell(size_t index) {
    bool highlighted = index == selected_;
    if (highlighted) {
        host_.write("\033[7m", 4);
    }
    print_grid_cell(host_, variants_[index], index);
    if (highlighted) {
        host_.write("\033[0m", 4);
    }
}

void Completions::draw_list() {
    host_.write("\n\r", 2);
    // Counts the rows below the line, for the way back up: seven variants end two full rows and
    // take it from 1 to 3.
    size_t rows_down = 1;
    if (variants_.empty()) {
        print(host_, "\033[31mno completions\033[0m");
    }
    for (size_t i = 0; i < variants_.size(); i++) {
        draw_cell(i);
        if (i % kGridColumns == kGridColumns - 1) {
            host_.write("\r\n", 2);
            rows_down++;
        }
    }
    print(host_, "\033[0J\033[%zuA\033[%zuG", rows_down, line_.cursor_column());
    is_displaying_ = true;
}

void Completions::move_highlight(size_t index) {
    if (variants_.empty() || index == selected_) {
        return;
    }
    size_t old = selected_;
    // Must change before the loop, because draw_cell() compares against it to choose reverse
    // video. Cell 4 is then found two rows down, at column 31.
    selected_ = index;
    for (size_t cell : {old, index}) {
        size_t row = 1 + cell / kGridColumns;
        print(host_, "\033[%zuB\033[%zuG", row, (cell % kGridColumns) * kGridCellWidth + 1);
        draw_cell(cell);
        print(host_, "\033[%zuA\033[%zuG", row, line_.cursor_column());
    }
}

void Completions::close() {
    // Erasing starts at the end of the line, not at the cursor, so that text to the right of the
    // cursor survives.
    print(host_, "\033[%zuG\033[0J\033[%zuG", line_.end_column(), line_.cursor_column());
    is_displaying_ = false;
    variants_.clear();
    selected_ = 0;
}

void Completions::rerender() {
    if (is_displaying_) {
        draw_list();
    }
}

bool Completions::on_enter(CliKeyCombo) {
    if (!is_displaying_) {
        return false;
    }
    // Comes before close(), which empties variants_ and resets selected_.
    select(selected_);
    close();
    return true;
}

bool Completions::on_up(CliKeyCombo) {
    if (!is_displaying_) {
        return false;
    }
    size_t n = variants_.size();
    if (n == 0) {
        return true;
    }
    size_t target;
    if (selected_ >= kGridColumns) {
        target = selected_ - kGridColumns;
    } else {
        // From the top row to the bottom of the previous column (the first column wraps to the
        // last column in use).
        size_t columns = n < kGridColumns ? n : kGridColumns;
        // With 7 variants, Up from 0 picks column 2 and lands on 2 + (4 / 3) * 3 = 5, the lowest
        // cell in use there.
        size_t column = selected_ == 0 ? columns - 1 : selected_ - 1;
        target = column + ((n - 1 - column) / kGridColumns) * kGridColumns;
    }
    move_highlight(target);
    return true;
}

bool Completions::on_down(CliKeyCombo) {
    if (!is_displaying_) {
        return false;
    }
    size_t n = variants_.size();
    if (n == 0) {
        return true;
    }
    size_t target;
    if (selected_ + kGridColumns < n) {
        target = selected_ + kGridColumns;
    } else {
        // From the bottom of a column to the top of the next one; the last column wraps to the
        // first variant.
        size_t column = selected_ % kGridColumns;
        // With 7 variants, Down from 6 goes to 1 and from 5 to 0. With 2 variants, Down from 1
        // goes to 0, as column 2 is empty.
        target = (column + 1 < kGridColumns && column + 1 < n) ? column + 1 : 0;
    }
    move_highlight(target);
    return true;
}

bool Completions::on_left(CliKeyCombo) {
    if (!is_displaying_) {
        return false;
    }
    size_t n = variants_.size();
    if (n > 0) {
        // Adding n first keeps the unsigned value from going below zero: with 7 variants, 0
        // becomes 6.
        move_highlight((selected_ + n - 1) % n);
    }
    return true;
}

bool Completions::on_right(CliKeyCombo) {
    if (!is_displaying_) {
        return false;
    }
    size_t n = variants_.size();
    if (n > 0) {
        move_highlight((selected_ + 1) % n);
    }
    return true;
}

bool Completions::on_tab(CliKeyCombo) {
    if (is_displaying_) {
        size_t n = variants_.size();
        if (n > 0) {
            move_highlight((selected_ + 1) % n);
        }
        return true;
    }
    compute_variants();
    if (variants_.size() == 1) {
        select(0);
        variants_.clear();
        return true;
    }
    draw_list();
    return true;
}

bool Completions::on_escape(CliKeyCombo) {
    if (!is_displaying_) {
        return false;
    }
    close();
    return true;
}

bool Completions::on_other(CliKeyCombo) {
    if (is_displaying_) {
        close();
    }
    return false;
}

}  // namespace cli_shell
