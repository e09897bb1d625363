// The Cortex-M33 data watchpoint and trace unit's cycle counter; the runtime library's abort.
#include "../port.h"

#include <molt/core/crash.h>

namespace molt::port {
namespace {

volatile uint32_t& reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uintptr_t kDemcr = 0xE000EDFC;     // debug exception and monitor control
constexpr uint32_t kDemcrTrcena = 1u << 24;  // enables the DWT
constexpr uintptr_t kDwtCtrl = 0xE0001000;
constexpr uint32_t kDwtCtrlCyccntena = 1u << 0;
constexpr uintptr_t kDwtCyccnt = 0xE0001004;

}  // namespace

void busy_wait_us(uint32_t us) {
    reg(kDemcr) |= kDemcrTrcena;
    reg(kDwtCtrl) |= kDwtCtrlCyccntena;
    const uint32_t start = reg(kDwtCyccnt);
    const uint32_t cycles = us * kCyclesPerUs;
    while (reg(kDwtCyccnt) - start < cycles) {
    }
}

}  // namespace molt::port

// The vector table points at HardFault_Handler: nothing to connect.
extern "C" void molt_crash_install_fault_entry(void) {}

// The runtime library's abort (also the end of its failed assert) ends in the crash report.
extern "C" void abort(void) { molt_crash_abort(); }
