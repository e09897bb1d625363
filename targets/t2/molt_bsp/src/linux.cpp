// The application processor's power sequences over the main expander's outputs.
#include <molt_bsp/molt_bsp.h>

#include <molt/core/log.h>

namespace {

constexpr const char* kTag = "MoltHalBspLinux";
constexpr uint16_t kSystemSupply = OutputExpMainUsb20Sel | OutputExpMainVcc5v0SysS5En;  // 0x1100
constexpr uint16_t kMaskrom = OutputExpMainMaskromEn;                                   // 0x8000

// Reads the outputs, lets `change` compute the new ones, writes them and hands the expander to
// the application processor. A failed read changes nothing: writing a guess could switch rails
// or the strap the wrong way.
template <typename Change>
void apply(Change change) {
    uint16_t current = 0;
    if (!molt_bsp_expander_main_read_output_ex(&current)) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read expander output status");
        return;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Current expander output status: 0x%02lX",
                          static_cast<unsigned long>(current));
    const uint16_t next = change(current);
    molt_log_print_format(MoltLogLevelInfo, kTag, "Setting expander output status: 0x%02lX",
                          static_cast<unsigned long>(next));
    (void)molt_bsp_expander_main_write_output(next);
    molt_bsp_expander_main_set_control(MoltBspControlExpanderMainCpu);
}

}  // namespace

extern "C" void molt_bsp_linux_start(void) {
    apply([](uint16_t current) { return static_cast<uint16_t>(current | kSystemSupply); });
}

extern "C" void molt_bsp_linux_maskrom(bool enable) {
    apply([enable](uint16_t current) {
        return static_cast<uint16_t>(enable ? (current | kSystemSupply | kMaskrom)
                                            : (current & ~kMaskrom));
    });
}

extern "C" void molt_bsp_linux_reset(void) { molt_bsp_main_reset(); }

extern "C" bool molt_bsp_linux_is_load(void) {
    return (molt_bsp_expander_main_read_output() & kSystemSupply) == kSystemSupply;
}
