// The simulated core's cycle counter (a busy-wait lets simulated time run forward) and its
// fault entry, with the host runtime library's assert routed like the device's.
#include "../port.h"

#include <assert.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <kernel/simcore.h>
#include <molt/core/crash.h>

namespace molt::port {

void busy_wait_us(uint32_t us) { simcore::busy_wait_us(us); }

uint32_t image_address(uintptr_t address) {
    Dl_info info{};
    if (address && dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fbase) {
        return static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    return static_cast<uint32_t>(address);
}

}  // namespace molt::port

namespace {

// The assertion that is aborting this host thread, if any.
struct FailedAssert {
    bool set = false;
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* expression = nullptr;
};
thread_local FailedAssert failed_assert;

// A fault in firmware code. An abort that a failed assert raised is reported as the device's
// assertion hook reports it.
void fault_entry(int signal_number, void* address) {
    if (signal_number == SIGABRT && failed_assert.set) {
        failed_assert.set = false;
        __assert_func(failed_assert.file, failed_assert.line, failed_assert.function,
                      failed_assert.expression);
    }
    molt_crash_host_fault(signal_number, address);
}

}  // namespace

// The host runtime library's failed assert: says what failed, as it always does, and aborts. In
// firmware code the abort reaches the fault entry, which makes it the "Assert failed" crash;
// anywhere else the process ends as usual.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own hook, replaced on purpose
extern "C" void __assert_fail(const char* expression, const char* file, unsigned int line,
                              const char* function) noexcept {
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file ? file : "?", line,
            function ? function : "?", expression ? expression : "?");
    failed_assert = {true, file, static_cast<int>(line), function, expression};
    abort();
}

extern "C" void molt_crash_install_fault_entry(void) { simcore::set_fault_handler(&fault_entry); }
