// Test support for the command line.
//
//  - start_runtime(): the parts of the core runtime's start-up a shell relies on (thread
//    scrubbing so joins finish, the record registry), for a test body running as a kernel task.
//  - Screen: a terminal emulator (libvterm) that the bytes a shell writes are fed into, so tests
//    check what a user would see rather than raw escape bytes.
//  - PipeTerminal: a terminal program on the transport's end of a pipe: types bytes and collects
//    what comes back, letting simulated time pass.
#pragma once

#include <cstdint>
#include <string>

typedef struct PipeSide PipeSide;
struct VTerm;
struct VTermScreen;

namespace cli_testing {

// Call once at the start of a test body (kernel task, scheduler running).
void start_runtime();

class Screen {
  public:
    explicit Screen(int rows = 24, int columns = 80);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void feed(const std::string& bytes);

    // The text of a row with trailing blanks removed.
    std::string row(int index) const;
    // Every row that is not empty, joined with '\n' (trailing empty rows dropped).
    std::string text() const;
    int cursor_row() const;
    int cursor_column() const;  // counted from 0
    bool is_reverse(int row, int column) const;
    // Foreground colour index of a cell (-1 for the default colour).
    int foreground(int row, int column) const;
    // Row index of the first row containing `needle`, or -1.
    int find_row(const std::string& needle) const;
    int bells() const { return bells_; }

  private:
    static int on_bell(void* user);
    VTerm* vt_;
    VTermScreen* screen_;
    int rows_;
    int columns_;
    int bells_ = 0;
};

class PipeTerminal {
  public:
    // `side` is the transport's end; the shell runs on the other one.
    explicit PipeTerminal(PipeSide* side, Screen* screen = nullptr);

    // Sends the bytes, each followed by `gap_ms` of simulated time (0: all at once), then lets
    // `settle_ms` pass and collects the output.
    std::string type(const std::string& bytes, uint32_t settle_ms = 50, uint32_t gap_ms = 0);
    // Lets `ms` pass and collects the output.
    std::string settle(uint32_t ms = 50);
    // Everything received so far.
    const std::string& output() const { return output_; }
    void clear() { output_.clear(); }

  private:
    std::string drain();
    PipeSide* side_;
    Screen* screen_;
    std::string output_;
};

}  // namespace cli_testing
