// Register dispatch, interrupt masking and the interrupt controller calls.
#include "host.h"

#include <platform/rp2350/irq.h>
#include <platform/rp2350/types.h>

#include <kernel/krn.h>

#include <vector>

namespace platform_host {

namespace {
// Connects register, interrupt and time calls to the simulator. A register access is looked up by
// address among the registered blocks and handed to that block's callbacks with a byte offset;
// interrupt calls check the line number and go to the simulated controller. Status reads and waits
// spend simulated time so that polling loops make progress. Calls that can let an interrupt in,
// such as unmasking, enabling or raising a line, end with a switch point.
std::vector<RegisterBlock>& blocks() {
    // Built on first use: other files add blocks from their static initialisers, and the order of
    // those between files is not fixed.
    static std::vector<RegisterBlock> b;
    return b;
}

const RegisterBlock* find_block(const void* reg, uint32_t* offset) {
    const auto* p = static_cast<const uint8_t*>(reg);
    for (const RegisterBlock& b : blocks()) {
        const auto* base = static_cast<const uint8_t*>(b.base);
        // The end is exclusive, so an address just past a block can belong to the next one. A
        // register 4 bytes into a block gives offset 4.
        if (p >= base && p < base + b.size) {
            *offset = static_cast<uint32_t>(p - base);
            return &b;
        }
    }
    return nullptr;
}
}  // namespace

sim::Chip& chip() {
    sim::Chip* c = sim::Chip::current();
    if (!c) {
        fail("platform: no simulated chip");
    }
    return *c;
}

void fail(const char* message) { simcore::halt(message); }

// Makes each look by thread code take 1 us, so that a loop polling for an event reaches the time
// at which it happens. Inside an interrupt handler no time is charged.
void poll_cost() {
    if (simcore::irq_current() < 0) {
        simcore::busy_wait_us(1);
    }
}

// Tests before waiting, so a condition already met costs no time. It also returns once the
// simulation has halted, so the condition may still be false afterwards.
void wait_until(const std::function<bool()>& ready) {
    while (!ready()) {
        if (simcore::halted()) {
            return;
        }
        simcore::busy_wait_us(1);
    }
}

void add_register_block(RegisterBlock block) { blocks().push_back(std::move(block)); }

}  // namespace platform_host

using namespace platform_host;

extern "C" uint32_t platform_reg_read(const void* reg) {
    uint32_t offset = 0;
    const RegisterBlock* b = find_block(reg, &offset);
    if (!b) {
        fail("platform: read of an unknown register");
    }
    // The time is charged before the read, so the value returned already reflects what happened
    // during that microsecond.
    if (b->is_status && b->is_status(offset)) {
        poll_cost();
    }
    return b->read(offset);
}

extern "C" void platform_reg_write(const void* reg, uint32_t value) {
    uint32_t offset = 0;
    const RegisterBlock* b = find_block(reg, &offset);
    if (!b) {
        fail("platform: write of an unknown register");
    }
    b->write(offset, value);
}

extern "C" uint32_t save_and_disable_interrupts(void) { return krn_set_interrupt_mask_from_isr(); }
extern "C" void restore_interrupts(uint32_t status) {
    krn_clear_interrupt_mask_from_isr(status);
    // Only a saved status of 0 opens interrupts fully. An inner save and restore pair puts back a
    // nonzero mask, and pending interrupts must then wait for the outer restore.
    if (status == 0) {
        simcore::switch_point();
    }
}
extern "C" void __dmb(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

extern "C" void __wfi(void) {
    // Sleeps until an enabled line is pending (a masked core wakes too, as the processor does).
    for (;;) {
        for (unsigned line = 0; line < simcore::kIrqLines; line++) {
            if (simcore::irq_is_enabled(line) && simcore::irq_is_pending(line)) {
                return;
            }
        }
        // Once halted, no line may ever become pending, and the loop would not end without this
        // exit.
        if (simcore::halted()) {
            return;
        }
        simcore::busy_wait_us(10);
    }
}

extern "C" void panic(const char* message) { fail(message ? message : "panic"); }

extern "C" absolute_time_t get_absolute_time(void) { return simcore::now_us(); }
extern "C" absolute_time_t make_timeout_time_us(uint64_t us) {
    return delayed_by_us(simcore::now_us(), us);
}
extern "C" absolute_time_t make_timeout_time_ms(uint32_t ms) {
    return delayed_by_us(simcore::now_us(), uint64_t{ms} * 1000);
}

// ---- interrupt controller ----

static void check_irq(uint num) {
    if (num >= NUM_IRQS) {
        fail("irq: line out of range");
    }
}

extern "C" void irq_set_exclusive_handler(uint num, irq_handler_t handler) {
    enter();
    check_irq(num);
    const irq_handler_t current = simcore::irq_get_handler(num);
    // Setting the same handler again is accepted; a different one needs irq_remove_handler first.
    if (current && current != handler) {
        fail("irq: line already has a handler");
    }
    simcore::irq_set_handler(num, handler);
}

extern "C" irq_handler_t irq_get_exclusive_handler(uint num) {
    check_irq(num);
    return simcore::irq_get_handler(num);
}

extern "C" void irq_remove_handler(uint num, irq_handler_t handler) {
    enter();
    check_irq(num);
    // A handler that is not the installed one leaves the line as it is, so a driver cannot remove
    // another's handler.
    if (simcore::irq_get_handler(num) == handler) {
        simcore::irq_set_handler(num, nullptr);
    }
}

extern "C" void irq_set_enabled(uint num, bool enabled) {
    enter();
    check_irq(num);
    simcore::irq_set_enabled(num, enabled);
    // The line may already be pending, in which case enabling it makes its handler due now.
    simcore::switch_point();
}

extern "C" bool irq_is_enabled(uint num) {
    check_irq(num);
    return simcore::irq_is_enabled(num);
}

extern "C" void irq_set_priority(uint num, uint8_t hardware_priority) {
    enter();
    check_irq(num);
    simcore::irq_set_priority(num, hardware_priority);
}

extern "C" uint irq_get_priority(uint num) {
    check_irq(num);
    return simcore::irq_get_priority(num);
}

extern "C" void irq_set_pending(uint num) {
    check_irq(num);
    simcore::irq_raise(num);
    simcore::switch_point();
}

extern "C" bool irq_is_pending(uint num) {
    check_irq(num);
    return simcore::irq_is_pending(num);
}

extern "C" uint __get_current_exception(void) {
    const int line = simcore::irq_current();
    return line >= 0 ? static_cast<uint>(VTABLE_FIRST_IRQ + line) : 0u;
}
