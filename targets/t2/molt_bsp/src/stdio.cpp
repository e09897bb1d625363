// The SDK's standard I/O bound to the calling thread's standard streams.
#include <molt_bsp/stdio.h>

#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/thread.h>
#include <platform/rp2350/stdio.h>

namespace {

// Adapts the SDK's driver callbacks to the thread stream calls. The driver table has static
// storage because the SDK keeps using it after registration.
constexpr const char* kTag = "MoltBspStdio";

void stdio_out_chars(const char* buf, int len) {
    // A negative length would turn into a huge size_t in the cast.
    if (len > 0) {
        (void)molt_thread_stdout_write(buf, static_cast<size_t>(len));
    }
}

void stdio_out_flush() { (void)molt_thread_stdout_flush(); }

int stdio_in_chars(char* buf, int len) {
    if (len <= 0) {
        return 0;
    }
    // Waits without a time limit, so a thread asking for input blocks.
    return static_cast<int>(molt_thread_stdin_read(buf, static_cast<size_t>(len), MoltWaitForever));
}

stdio_driver_t molt_bsp_stdio = {
    stdio_out_chars, stdio_out_flush, stdio_in_chars, nullptr, nullptr, false, true,
};

}  // namespace

extern "C" void molt_bsp_stdio_init(void) {
    stdio_set_driver_enabled(&molt_bsp_stdio, true);
    molt_log_print_format(MoltLogLevelInfo, kTag, "Stdio initialized");
}
