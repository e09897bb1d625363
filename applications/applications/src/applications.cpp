// The tables. A row joins its table when the service, application or command it names is part
// of the firmware; the order of the rows is the start order.
#include <applications/applications.h>

#include <cli_service/cli_start.h>
#include <cli_service/cli_uart.h>
#include <cli_service/cli_vcp.h>
#include <desktop/desktop.h>
#include <cpu/cpu_app.h>
#include <cpu_mode/cpu_mode.h>
#include <dmesg/dmesg.h>
#include <haptic/haptic.h>
#include <led/led.h>
#include <saradc/saradc_cli.h>
#include <self_check/self_check.h>
#include <gui/gui.h>
#include <input/input.h>
#include <uart_echo/uart_echo.h>
#include <i2c_intercom/i2c_intercom.h>
#include <i2c_negotiator/i2c_negotiator.h>
#include <input_touch/input_touch.h>
#include <test_screens/test_screens.h>
#include <rpc/rpc.h>
#include <test_commands/test_commands.h>
#include <updater/updater.h>
#include <usb/usb_srv.h>
#include <headphones_srv/headphones_srv.h>
#include <pd/pd.h>
#include <power/power.h>
#include <power/power_cli.h>
#include <usb_mux/usb_mux.h>

namespace {
// Keeps the default flag in the width of the flags field, so that each row can take it as it is.
constexpr uint8_t kFlagDefault = QuarloInternalApplicationFlagDefault;
}  // namespace

extern "C" {

// A const at this level would be private to the source file in C++. The extern declaration in the
// included header is what lets other files link to the table, so that include must stay. Fields
// are filled by position: body, display name, appid, stack in bytes, flags, args. As the row order
// is the start order, moving a row changes which services are already started when its own turn
// comes.
const QuarloInternalApplication QUARLO_SERVICES[] = {
    {haptic_srv, "HapticSrv", "haptic_srv", 1024, kFlagDefault, nullptr},
    {input_srv, "InputSrv", "input_srv", 1152, kFlagDefault, nullptr},
    {power_srv, "PowerSrv", "power_srv", 2048, kFlagDefault, nullptr},
    {pd_srv, "PdSrv", "pd_srv", 1024, kFlagDefault, nullptr},
    {input_touch_srv, "InputTouchSrv", "input_touch_srv", 1024, kFlagDefault, nullptr},
    {i2c_intercom_srv, "I2CIntercomSrv", "i2c_intercom_srv", 1024, kFlagDefault, nullptr},
    {i2c_negotiator_srv, "I2CNegotiatorSrv", "i2c_negotiator_srv", 4096, kFlagDefault, nullptr},
    {gui_srv, "GuiSrv", "gui_srv", 16384, kFlagDefault, nullptr},
    {desktop_srv, "DesktopSrv", "desktop_srv", 16384, kFlagDefault, nullptr},
    {led_srv, "LedSrv", "led_srv", 1280, kFlagDefault, nullptr},
    {usb_srv, "UsbSrv", "usb_srv", 1024, kFlagDefault, nullptr},
    {cli_uart_srv, "CliUartSrv", "cli_uart_srv", 2048, kFlagDefault, nullptr},
    {updater_srv, "UpdaterSrv", "updater_srv", 4096, kFlagDefault, nullptr},
    {cli_vcp_srv, "CliVcpSrv", "cli_vcp_srv", 2048, kFlagDefault, nullptr},
    {headphones_srv, "HeadphonesSrv", "headphones_srv", 1024, kFlagDefault, nullptr},
    {usb_mux_srv, "UsbMuxSrv", "usb_mux_srv", 1024, kFlagDefault, nullptr},
    {cpu_mode_srv, "CpuModeSrv", "cpu_mode_srv", 1024, kFlagDefault, nullptr},
};
// Worked out at build time from the full array type, which is visible only here. A new row is
// counted without further edits: the 17 rows above give 17.
const size_t QUARLO_SERVICES_COUNT = sizeof(QUARLO_SERVICES) / sizeof(QUARLO_SERVICES[0]);

// A body may stand in more than one row. cpu_app has two, told apart by name and appid, and the
// args text "start" or "maskrom" tells the body which way to run. The rows without an argument
// carry nullptr, so a body that reads its args must expect null.
const QuarloInternalApplication QUARLO_APPS[] = {
    {self_check_app, "Self Check", "self_check", 2048, kFlagDefault, nullptr},
    {keypad_test_app, "Keypad Test", "keypad_test", 2048, kFlagDefault, nullptr},
    {touchpad_test_app, "Touchpad Test", "touchpad_test", 2048, kFlagDefault, nullptr},
    {touchpad_test_v2_app, "Touchpad Test V2", "touchpad_test_v2", 2048, kFlagDefault, nullptr},
    {haptic_test_app, "Haptic Test", "haptic_test", 2048, kFlagDefault, nullptr},
    {font_test_app, "Font Test", "font_test", 2048, kFlagDefault, nullptr},
    {cpu_app, "CPU App Start", "cpu_app_start", 4096, kFlagDefault, "start"},
    {cpu_app, "CPU App Maskrom", "cpu_app_maskrom", 4096, kFlagDefault, "maskrom"},
    {display_test_app, "Display Test", "display_test", 2048, kFlagDefault, nullptr},
};
// Divides the size of the whole table by the size of one row, so it holds whatever fields the row
// type gains; here it gives 9.
const size_t QUARLO_APPS_COUNT = sizeof(QUARLO_APPS) / sizeof(QUARLO_APPS[0]);

// self_check_app is listed here and in QUARLO_APPS with the same name, appid and stack. The two
// rows are separate copies, so a change to one, such as a larger stack, has to be repeated in the
// other.
const QuarloInternalApplication QUARLO_AUTORUN_APPS[] = {
    {dmesg_app, "Dmesg", "dmesg", 2048, kFlagDefault, nullptr},
    {self_check_app, "Self Check", "self_check", 2048, kFlagDefault, nullptr},
    {cli_on_system_start, "CliOnSystemStart", "cli_on_system_start", 2048, kFlagDefault, nullptr},
    {rpc_on_system_start, "RpcOnSystemStart", "rpc_on_system_start", 2048, kFlagDefault, nullptr},
};
// Must be taken from this table's own name in both places; the application tables share one row
// type, so a mix-up would still compile.
const size_t QUARLO_AUTORUN_APPS_COUNT =
    sizeof(QUARLO_AUTORUN_APPS) / sizeof(QUARLO_AUTORUN_APPS[0]);

// Each row ties a command word to its handler and stack. The unit_tests, load_image_test and
// hmi_test handlers spell their own word in their usage text, so renaming one of those rows means
// changing that text too. The unit_tests row has the largest stack of this table, 8192 bytes, and
// its tests run directly on that stack.
const QuarloInternalCommandApplication QUARLO_CLI_COMMANDS[] = {
    {power_cli, "power", 4096, CliCommandFlagParallelSafe},
    {led_cli, "led", 1024, CliCommandFlagParallelSafe},
    {uart_echo_cli, "uart_echo", 2048, CliCommandFlagParallelSafe},
    {dmesg_cli, "dmesg", 2048, CliCommandFlagParallelSafe},
    {input_cli_command, "input", 2048, CliCommandFlagParallelSafe},
    {unit_tests_cli_command, "unit_tests", 8192, CliCommandFlagParallelSafe},
    {saradc_command_cli, "saradc", 2048, CliCommandFlagParallelSafe},
    {desktop_cli, "desktop", 2048, CliCommandFlagParallelSafe},
    {load_image_test_command_cli, "load_image_test", 4096, CliCommandFlagParallelSafe},
    {hmi_test_command_cli, "hmi_test", 2048, CliCommandFlagParallelSafe},
};
// Gives 10 for the rows above.
const size_t QUARLO_CLI_COMMANDS_COUNT =
    sizeof(QUARLO_CLI_COMMANDS) / sizeof(QUARLO_CLI_COMMANDS[0]);

}  // extern "C"
