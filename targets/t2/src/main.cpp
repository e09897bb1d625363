// The firmware's entry: core runtime, log and early hardware before the scheduler, then the
// "Init" thread brings up the rest and starts the services and autorun applications.
#include <applications/applications.h>
#include <molt/core/check.h>
#include <molt/core/crash.h>
#include <molt/core/log.h>
#include <molt/core/thread.h>
#include <molt/molt.h>
#include <molt_bsp/molt_bsp.h>
#include <molt_hal/molt_hal.h>
#include <molt_hal/nvm.h>
#include <platform/rp2350/multicore.h>
#include <platform/rp2350/timer.h>
#include <version/version.h>

#include "firmware.h"

namespace {

// Brings the system up in two stages. molt_firmware_main runs before the scheduler: it prepares
// the kernel, log and early hardware, creates the "Init" thread, parks core 1 and then hands over
// to molt_run. Init's thread does the rest in order, hardware layer, board support, then
// quarlo_init, which logs the build and boot mode and starts a thread for each row of the service
// and autorun tables.
constexpr const char* kTagMain = "Main";
constexpr const char* kTagQuarlo = "Quarlo";
constexpr const char* kTagOs = "MoltHalOs";

// Body of the "Init" thread. Hardware and board support come before quarlo_init because that
// starts the threads of the services and applications.
int32_t init_task(void*) {
    molt_hal_log_hardware_init();
    molt_hal_init();
    molt_log_print_format(MoltLogLevelInfo, kTagMain, "Initializing BSP");
    molt_bsp_init();
    molt_log_print_format(MoltLogLevelInfo, kTagMain, "Init task started");
    quarlo_init();
    molt_background();
}

// Services get a null argument, autorun applications the string "autorun", by which an entry
// function can tell how it was started.
void start_row(const QuarloInternalApplication& row, bool service) {
    MoltThread* thread;
    if (service) {
        molt_log_print_format(MoltLogLevelDebug, kTagOs, "Starting service %s", row.name);
        thread = molt_thread_alloc_service(row.name, static_cast<uint32_t>(row.stack_size),
                                           row.app, nullptr);
    } else {
        molt_log_print_format(MoltLogLevelDebug, kTagOs, "Starting autorun app %s", row.name);
        // The cast only fits the literal to the non-const context parameter; an application must
        // not write through it.
        thread = molt_thread_alloc_ex(row.name, static_cast<uint32_t>(row.stack_size), row.app,
                                      const_cast<char*>("autorun"));
    }
    // Set before the start, so the thread has its id from its first instruction.
    molt_thread_set_appid(thread, row.appid);
    molt_thread_start(thread);
}

}  // namespace

extern "C" void quarlo_init_services(void) {
    // Table order is start order, and all services are started before the first autorun
    // application. Nothing here waits for a service to become ready.
    for (size_t i = 0; i < QUARLO_SERVICES_COUNT; i++) {
        start_row(QUARLO_SERVICES[i], true);
    }
    for (size_t i = 0; i < QUARLO_AUTORUN_APPS_COUNT; i++) {
        start_row(QUARLO_AUTORUN_APPS[i], false);
    }
}

extern "C" void quarlo_init(void) {
    // Build information is optional: on null, start-up goes on with a short notice.
    if (const Version* v = version_get()) {
        molt_log_print_format(
            MoltLogLevelInfo, kTagQuarlo,
            "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit "
            "Branch:\t\t%s",
            "Firmware", version_get_version(v), version_get_builddate(v), version_get_githash(v),
            version_get_gitbranchnum(v), version_get_dirty_flag(v) ? " (dirty)" : "",
            version_get_gitbranch(v));
    } else {
        molt_log_print_format(MoltLogLevelInfo, kTagQuarlo, "No build info for %s", "Firmware");
    }
    molt_log_print_format(MoltLogLevelInfo, kTagQuarlo, "Boot mode %d",
                          static_cast<int>(molt_hal_nvm_get_boot_mode()));
    quarlo_init_services();
    // Says that the threads were started, not that their own initialisation has finished.
    molt_log_print_format(MoltLogLevelInfo, kTagQuarlo, "Startup complete");
}

namespace {
// Read once, when molt_firmware_main sets up the log; a later change of it does not reach the
// running log.
MoltLogLevel g_boot_log_level = MoltLogLevelInfo;
}  // namespace

extern "C" void molt_firmware_set_log_level(MoltLogLevel level) {
    g_boot_log_level = level;
}

extern "C" void molt_firmware_main(void) {
    molt_init();
    molt_hal_log_init(g_boot_log_level, MoltHalLogOutputAll);
    molt_hal_init_early();

    // Created and started here, but its body gets to run only once molt_run starts the scheduler,
    // after core 1 is parked.
    MoltThread* init = molt_thread_alloc_ex("Init", 4096, init_task, nullptr);
    molt_thread_set_priority(init, MoltThreadPriorityInit);
    molt_thread_start(init);

    busy_wait_ms(5);  // the scheduler is not running yet
    // Core 1 is reset and parked: it posts one ready word and is never given work.
    multicore_reset_core1();
    (void)multicore_fifo_pop_blocking();

    molt_run();
}

