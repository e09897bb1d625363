/*
 * Provides the start-up calls and the emulated screen that shell tests run on. Screen hands the
 * shell's bytes to libvterm, and its query methods read the resulting cells back on demand, so
 * they show the state after the latest feed(). The bell count is the only result kept outside
 * libvterm, filled in by a callback.
 */
#include <cli/testing/cli_testing.h>
#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <vterm.h>

namespace cli_testing {

namespace {

int32_t scrubber_body(void*) {
    molt_thread_scrub();
}

}  // namespace

// Each call creates and starts another scrubber thread, and its handle is not kept.
void start_runtime() {
    molt_thread_init();
    molt_record_init();
    MoltThread* scrubber = molt_thread_alloc_ex("Scrubber", 2048, scrubber_body, nullptr);
    molt_thread_set_priority(scrubber, MoltThreadPriorityInit);
    molt_thread_start(scrubber);
}

Screen::Screen(int rows, int columns) : rows_(rows), columns_(columns) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Static because libvterm keeps the pointer, not a copy. Screens can share the table since
    // each passes itself as the user pointer.
    static const VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.bell = &Screen::on_bell;
        return c;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_reset(screen_, 1);
}

Screen::~Screen() {
    // Frees the screen layer too, so screen_ needs no call of its own.
    vterm_free(vt_);
}

int Screen::on_bell(void* user) {
    static_cast<Screen*>(user)->bells_++;
    return 1;
}

void Screen::feed(const std::string& bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
}

std::string Screen::row(int index) const {
    std::string text;
    for (int column = 0; column < columns_; column++) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{index, column}, &cell);
        uint32_t c = cell.chars[0];
        // A cell never written holds 0. Writing a space for it keeps string positions equal to
        // columns.
        if (c == 0) {
            text.push_back(' ');
        } else if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back('?');
        }
    }
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Empty rows between filled ones stay as empty lines: rows "a", "" and "b" give "a\n\nb".
std::string Screen::text() const {
    std::string all;
    int last = -1;
    for (int r = 0; r < rows_; r++) {
        if (!row(r).empty()) {
            last = r;
        }
    }
    for (int r = 0; r <= last; r++) {
        all += row(r);
        if (r != last) {
            all.push_back('\n');
        }
    }
    return all;
}

int Screen::cursor_row() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

int Screen::cursor_column() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

bool Screen::is_reverse(int row, int column) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    return cell.attrs.reverse;
}

int Screen::foreground(int row, int column) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    // Tested first because the default flag is separate from the colour's type. A direct RGB
    // colour ends as -2.
    if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) {
        return -1;
    }
    if (VTERM_COLOR_IS_INDEXED(&cell.fg)) {
        return cell.fg.indexed.idx;
    }
    return -2;
}

// Searches row by row, so text that wraps onto the next row is not found.
int Screen::find_row(const std::string& needle) const {
    for (int r = 0; r < rows_; r++) {
        if (row(r).find(needle) != std::string::npos) {
            return r;
        }
    }
    return -1;
}

}  // namespace cli_testing
