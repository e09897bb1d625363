/*
 * Brings the core runtime up in two steps under one shared precondition check: molt_init installs
 * the fault entry and the kernel hooks before any other set-up, then molt_run hands the processor
 * to the scheduler. molt_background turns a thread into the scrubber.
 */
#include <molt/molt.h>

#include <kernel/krn.h>
#include <molt/core/check.h>
#include <molt/core/crash.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>

namespace {

// Thread mode, interrupts not masked, scheduler not started.
void check_start_context() {
    molt_check(!krn_is_in_isr());
    molt_check(!krn_interrupts_masked());
    molt_check(!molt_kernel_is_running());
}

}  // namespace

extern "C" void molt_init(void) {
    check_start_context();
    molt_crash_install_fault_entry();
    // Value-initialised, so a hook not assigned below stays null or zero.
    KrnHooks hooks{};
    hooks.assert_failed = vFreeRTOSAssertFailed;
    hooks.get_idle_task_memory = molt_thread_get_idle_task_memory;
    hooks.get_timer_task_memory = molt_thread_get_timer_task_memory;
    hooks.timer_task_priority = KRN_MAX_PRIORITIES - 1;
    krn_set_hooks(&hooks);
    molt_thread_init();
    molt_log_init();
    molt_record_init();
}

extern "C" void molt_run(void) {
    check_start_context();
    krn_start_scheduler();
    molt_crash("Kernel is Dead");
}

extern "C" void molt_background(void) {
    molt_thread_scrub();
}
