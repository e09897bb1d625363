// The simulated core's cycle counter: a busy-wait lets simulated time run forward.
#include "../port.h"

#include <kernel/simcore.h>

namespace molt::port {

void busy_wait_us(uint32_t us) { simcore::busy_wait_us(us); }

}  // namespace molt::port
