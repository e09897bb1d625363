// What the shell's components (line editor, completions) need from the shell around them.
#pragma once

#include <cli/cli.h>
#include <molt/core/allocator.h>
#include <stdarg.h>
#include <stddef.h>

#include <array>

namespace cli_shell {

class Host {
  public:
    // Terminal output.
    virtual void write(const char* data, size_t size) = 0;
    // The prompt as shown: "<prompt>>: ".
    virtual const molt::String& prompt() const = 0;
    // Runs a command line.
    virtual void execute(const molt::String& command_line) = 0;
    // [0] the system registry, [1] the shell's own.
    virtual CliRegistry* registry(size_t index) const = 0;

  protected:
    ~Host() = default;
};

void print(Host& host, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(Host& host, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
inline void print_text(Host& host, const molt::String& text) {
    host.write(text.data(), text.size());
}

// A cursor move of `count` columns in the direction of `final_byte` ('A' to 'D'); nothing for 0
// (terminals read "\033[0D" as a move of one).
void move_cursor(Host& host, size_t count, char final_byte);

// Command names in a grid of three per row: every cell but the last of a row is padded to 30
// columns, so a full row fits an 80-column terminal when names are short.
inline constexpr size_t kGridColumns = 3;
inline constexpr size_t kGridCellWidth = 30;
void print_grid_cell(Host& host, const molt::String& name, size_t index);

enum class CharClass { Word, Space, Other };
CharClass char_class(char c);

// A component's key table: records run in order until one consumes the key, then the fallback.
template <typename Component>
struct KeyComboRecord {
    CliKeyCombo combo;
    bool (Component::*action)(CliKeyCombo combo);
};

template <typename Component, size_t N>
struct KeyComboSet {
    bool (Component::*fallback)(CliKeyCombo combo);
    std::array<KeyComboRecord<Component>, N> records;
};

template <typename Component, size_t N>
bool dispatch_key(Component& component, const KeyComboSet<Component, N>& set, CliKeyCombo combo) {
    for (const auto& record : set.records) {
        if (record.combo.modifiers == combo.modifiers && record.combo.key == combo.key &&
            (component.*record.action)(combo)) {
            return true;
        }
    }
    return set.fallback && (component.*set.fallback)(combo);
}

}  // namespace cli_shell
