/*
 * Boots a core with one idle task and, given a slave, serves I2C1 from an interrupt handler.
 * Booting stores the slave's pointer before the controller is enabled; from then on the handler
 * moves bytes between the controller's FIFOs and the slave's memory.
 */
#include "test_slave.h"

#include <kernel/krn.h>
#include <kernel/simcore.h>

namespace sim::testing {
namespace {

using namespace i2c_reg;
TestSlave* g_slave = nullptr;

void slave_irq() {
    I2cController& c = Chip::current()->i2c_1;
    const uint32_t status = c.read_reg(kIntrStat);
    if (status & kTxAbrt) {
        // Stale bytes were flushed at a read: the FIFO takes the reply only once this is clear.
        c.read_reg(kClrTxAbrt);
        g_slave->aborts++;
    }
    if (status & kStartDet) {
        c.read_reg(kClrStartDet);
        g_slave->transactions++;
    }
    // Drained before the read request below, so that an address written just ahead of a repeated
    // start is in place when the reply is fetched.
    while (c.read_reg(kRxflr) > 0) {
        const uint32_t v = c.read_reg(kDataCmd);
        if (v & kDataCmdFirstByte) {
            g_slave->address_bytes = 0;
        }
        const uint8_t b = static_cast<uint8_t>(v);
        if (g_slave->address_bytes < 2) {
            // High byte first: 0x01 then 0x00 gives 0x0100, the cast dropping what an earlier
            // address left.
            g_slave->address = static_cast<uint16_t>(g_slave->address << 8 | b);
            g_slave->address_bytes++;
        } else {
            // The 16-bit address wraps from 0xFFFF to 0, which keeps the index inside the 65536
            // bytes.
            g_slave->memory[g_slave->address++] = b;
        }
    }
    if (status & kRdReq) {
        c.write_reg(kDataCmd, g_slave->memory[g_slave->address++]);
        c.read_reg(kClrRdReq);
    }
    for (uint32_t bit : {kRestartDet, kStopDet}) {
        if (status & bit) {
            c.read_reg(bit == kRestartDet ? kClrRestartDet : kClrStopDet);
        }
    }
}

struct IdleTask {
    KrnTcb tcb;
    uint32_t stack[1024];
};

}  // namespace

void boot_idle_core(Chip& chip, TestSlave* slave) {
    // Kept by pointer, not copied: the slave must outlive the interrupts that use it.
    g_slave = slave;
    // Static, since the task runs on this stack and control block beyond this function's own
    // frame.
    static IdleTask task;
    simcore::boot([&chip, slave] {
        if (slave) {
            I2cController& c = chip.i2c_1;
            c.write_reg(kEnable, 0);
            c.write_reg(kCon, kConRxFifoFullHold | kConStopDetIfAddressed | (2u << 1));
            c.write_reg(kSar, 0x69);
            c.write_reg(kIntrMask, kRxFull | kRdReq | kTxAbrt | kStopDet | kStartDet | kRestartDet);
            c.write_reg(kRxTl, 0);
            c.write_reg(kEnable, 1);
            simcore::irq_set_handler(c.irq_line(), slave_irq);
            simcore::irq_set_enabled(c.irq_line(), true);
        }
        krn_task_create_static(
            [](void*) {
                for (;;) {
                    krn_delay(1);
                }
            },
            "Idle", 1024, nullptr, 1, task.stack, &task.tcb);
        krn_start_scheduler();
    });
}

bool run_until(const std::function<bool()>& condition, uint64_t timeout_us) {
    return simcore::run_until_condition(condition, timeout_us, 100);
}

}  // namespace sim::testing
