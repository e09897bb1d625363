// Watchdog reboot over the simulated chip's reset.
#include "host.h"

#include <platform/rp2350/watchdog.h>

using namespace platform_host;

// Waits out the delay in simulated time, if there is one, then requests a watchdog reset, the kind
// watchdog_caused_reboot later looks for.
extern "C" void watchdog_reboot(uint32_t pc, uint32_t sp, uint32_t delay_ms) {
    enter();
    (void)pc;
    (void)sp;
    if (delay_ms) {
        simcore::busy_wait_us(uint64_t{delay_ms} * 1000);
    }
    chip().request_reset(sim::ResetKind::Watchdog);
}
extern "C" bool watchdog_caused_reboot(void) {
    return chip().last_reset() == sim::ResetKind::Watchdog;
}
