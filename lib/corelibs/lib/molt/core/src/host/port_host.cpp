// The simulated core's cycle counter (a busy-wait lets simulated time run forward) and its
// fault entry.
#include "../port.h"

#include <kernel/simcore.h>
#include <molt/core/crash.h>

namespace molt::port {

void busy_wait_us(uint32_t us) { simcore::busy_wait_us(us); }

}  // namespace molt::port

extern "C" void molt_crash_install_fault_entry(void) {
    simcore::set_fault_handler(&molt_crash_host_fault);
}
