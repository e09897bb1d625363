// The SDK mutex over the simulated core: core 0 is the only core that runs firmware, so a held
// mutex is held by a task of core 0; a waiter spins in simulated time until it is released.
#include <platform/rp2350/sync.h>

#include "host.h"

using namespace platform_host;

namespace {
constexpr int8_t kFree = -1;
constexpr int8_t kCore0 = 0;
}  // namespace

extern "C" void mutex_init(mutex_t* mtx) {
    if (!mtx) {
        fail("mutex_init: no mutex");
    }
    mtx->owner = kFree;
}

extern "C" bool mutex_try_enter(mutex_t* mtx, uint32_t* owner_out) {
    enter();
    if (!mtx) {
        fail("mutex_try_enter: no mutex");
    }
    const uint32_t saved = save_and_disable_interrupts();
    const bool taken = mtx->owner == kFree;
    if (taken) {
        mtx->owner = kCore0;
    } else if (owner_out) {
        *owner_out = static_cast<uint32_t>(mtx->owner);
    }
    restore_interrupts(saved);
    return taken;
}

extern "C" void mutex_enter_blocking(mutex_t* mtx) {
    if (!mtx) {
        fail("mutex_enter_blocking: no mutex");
    }
    while (!mutex_try_enter(mtx, nullptr)) {
        if (simcore::halted()) {
            return;
        }
        if (sim::Chip::interrupts_masked() || simcore::irq_current() >= 0) {
            // Nothing else can run to release it: the caller would wait for ever.
            fail("mutex_enter_blocking: mutex held, waiting with interrupts masked");
        }
        simcore::busy_wait_us(1);
    }
}

extern "C" void mutex_exit(mutex_t* mtx) {
    enter();
    if (!mtx || mtx->owner == kFree) {
        fail("mutex_exit: mutex not held");
    }
    mtx->owner = kFree;
}
