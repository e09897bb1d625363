// The command "uart_echo": starts and stops the one echo application.
#include <molt/core/kernel.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <string.h>
#include <uart_echo/uart_echo.h>

namespace {

constexpr const char kUsage[] =
    "Usage: uart_echo <COMMAND>\r\n"
    "Where <COMMAND> is:\r\n"
    "\tstart \tStart the UART echo application\r\n"
    "\tstop \tStop the UART echo application\r\n";
constexpr const char kAlreadyRunning[] = "UART echo application is already running\r\n";
constexpr const char kNotRunning[] = "UART echo application is not running\r\n";

// The running application. Two shells may run the command at once, so a start or a stop first
// claims the change (`changing`) inside a critical section and does the slow work outside it.
UartEchoApp* running_app;
bool changing;

void print(const char* text) {
    molt_thread_stdout_write(text, strlen(text));
}

// True when this caller may start the application (and now owns the change).
bool claim_start() {
    molt::CriticalSection critical;
    // A stop in progress still counts as running.
    if (running_app || changing) {
        return false;
    }
    changing = true;
    return true;
}

// The application to stop (the caller now owns the change), or none when it is not running.
UartEchoApp* claim_stop() {
    molt::CriticalSection critical;
    UartEchoApp* app = running_app;
    if (app) {
        running_app = nullptr;
        changing = true;
    }
    return app;
}

void finish_change(UartEchoApp* app) {
    molt::CriticalSection critical;
    running_app = app;
    changing = false;
}

}  // namespace

extern "C" void uart_echo_cli(PipeSide*, MoltString* args, void*) {
    MoltString* command = molt_string_alloc();
    args_read_string_and_trim(args, command);
    if (molt_string_equal_str(command, "start")) {
        if (claim_start()) {
            finish_change(uart_echo_app_start());
        } else {
            print(kAlreadyRunning);
        }
    } else if (molt_string_equal_str(command, "stop")) {
        if (UartEchoApp* app = claim_stop()) {
            uart_echo_app_stop(app);
            finish_change(nullptr);
        } else {
            print(kNotRunning);
        }
    } else {
        print(kUsage);
    }
    molt_string_free(command);
    molt_thread_stdout_flush();
}
