// Names of keys (the board's key table) and of event types.
#include <input/input.h>

#include <molt_hal/resources.h>

namespace {
constexpr const char* kUnknown = "Unknown";
constexpr const char* kTypeNames[InputTypeMAX] = {"Press", "Release", "Short", "Long", "Repeat"};
}  // namespace

extern "C" const char* input_get_key_name(InputKey key) {
    for (size_t i = 0; i < input_pins_count; i++) {
        if (input_pins[i].key == key) {
            return input_pins[i].name;
        }
    }
    return kUnknown;
}

extern "C" const char* input_get_type_name(InputType type) {
    return type < InputTypeMAX ? kTypeNames[type] : kUnknown;
}
