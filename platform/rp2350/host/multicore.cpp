// Core 1 and the inter-core FIFOs.
#include "host.h"

#include <platform/rp2350/multicore.h>

using namespace platform_host;

// Passes the inter-core FIFO calls on to the simulated chip's fifo object. The blocking push and
// pop hand their attempt to wait_until, while the timed pop runs its own polling loop against
// simulated time.
extern "C" void multicore_reset_core1(void) {
    enter();
    chip().fifo.reset_core1();
}
extern "C" bool multicore_fifo_rvalid(void) {
    enter();
    poll_cost();
    return chip().fifo.rx_valid();
}
extern "C" bool multicore_fifo_wready(void) {
    enter();
    return chip().fifo.tx_ready();
}
extern "C" void multicore_fifo_push_blocking(uint32_t data) {
    enter();
    wait_until([&]() { return chip().fifo.push(data); });
}
extern "C" uint32_t multicore_fifo_pop_blocking(void) {
    enter();
    uint32_t w = 0;
    wait_until([&]() { return chip().fifo.pop(&w); });
    return w;
}
extern "C" bool multicore_fifo_pop_timeout_us(uint64_t timeout_us, uint32_t* out) {
    enter();
    const uint64_t end = simcore::now_us() + timeout_us;
    for (;;) {
        // The pop comes before the deadline test, so a timeout of 0 still makes one attempt. A
        // halted simulation also ends the loop.
        if (chip().fifo.pop(out)) {
            return true;
        }
        if (simcore::now_us() >= end || simcore::halted()) {
            return false;
        }
        simcore::busy_wait_us(1);
    }
}
extern "C" void multicore_fifo_drain(void) {
    enter();
    chip().fifo.drain();
}
