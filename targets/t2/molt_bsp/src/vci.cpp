// The display's VCI supply.
#include <molt_bsp/molt_bsp.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt_hal/i2c.h>
#include <tps62868x/tps62868x.h>

namespace {
// Sets the display's supply regulator to 3.3 V over the control I2C bus. If the regulator does not
// answer, this is only logged and bring-up continues; calling it again after a success is fatal.
constexpr const char* kTag = "BspVci";
constexpr uint8_t kVciAddress = 0x47;
constexpr float kVciVolt = 3.3f;
Tps62868x* g_vci = nullptr;
}  // namespace

extern "C" void molt_bsp_vci_init(void) {
    molt_check(g_vci == nullptr);
    g_vci = tps62868x_init(&molt_hal_i2c_handle_control, kVciAddress);
    if (g_vci == nullptr) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize VCI power supply");
        return;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Initializing VCI power supply");
    (void)tps62868x_set_voltage(g_vci, kVciVolt);
}
