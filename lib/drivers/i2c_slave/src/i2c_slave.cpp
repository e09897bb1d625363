// The I2C slave driver: controller configuration and interrupt decoding.
#include <i2c_slave/i2c_slave.h>
#include <platform/rp2350/ram_func.h>

#include <molt/core/check.h>
#include <platform/rp2350/irq.h>

#include <array>

namespace {

// Interrupts the slave listens to: RX_FULL, RD_REQ, TX_ABRT, STOP_DET, START_DET, RESTART_DET.
constexpr uint32_t kSlaveInterruptMask =
    I2C_IC_INTR_STAT_R_RX_FULL_BITS | I2C_IC_INTR_STAT_R_RD_REQ_BITS |
    I2C_IC_INTR_STAT_R_TX_ABRT_BITS | I2C_IC_INTR_STAT_R_STOP_DET_BITS |
    I2C_IC_INTR_STAT_R_START_DET_BITS | I2C_IC_INTR_STAT_R_RESTART_DET_BITS;
static_assert(kSlaveInterruptMask == 0x1664, "slave interrupt mask");
constexpr uint8_t kIrqPriority = 0x50;

struct SlaveState {
    I2cSlaveHandler handler = nullptr;
    uint8_t address = 0;
    bool configured = false;
    volatile bool transaction = false;
    // Receive FIFO bookkeeping: bytes taken since the transaction (or its last repeated start)
    // began, and the first byte of a queued next transaction, taken from the FIFO but not yet
    // handed out.
    uint32_t taken = 0;
    bool held = false;
    bool next_pending = false;
    uint8_t held_byte = 0;
    bool split = false;  // a transaction boundary was found in the FIFO (see settle_split)
    bool reading = false;  // the master read from us since the last start or repeated start
};

std::array<SlaveState, 2> g_slaves;

PLATFORM_RAM_FUNC uint controller_index(i2c_inst_t* i2c) {
    molt_check(i2c == i2c0 || i2c == i2c1);
    return i2c == i2c0 ? 0u : 1u;
}

PLATFORM_RAM_FUNC void drop_receive_fifo(i2c_inst_t* i2c, SlaveState& s) {
    i2c_hw_t* hw = i2c_get_hw(i2c);
    while (hw->rxflr != 0) {
        (void)static_cast<uint32_t>(hw->data_cmd);
    }
    s.held = false;
    s.next_pending = false;
}

PLATFORM_RAM_FUNC void begin_segment(SlaveState& s) {
    s.taken = 0;
    s.next_pending = false;
    s.reading = false;
}

PLATFORM_RAM_FUNC void report(i2c_inst_t* i2c, SlaveState& s, I2cSlaveEvent event) {
    if (event == I2cSlaveEventStart || event == I2cSlaveEventRepeatedStart) {
        begin_segment(s);
    }
    if (s.handler) {
        s.handler(i2c, event);
    }
}

// Receive, then for every transaction that queued behind the current one in the FIFO: the stop
// that ended the current one and the start of the next.
PLATFORM_RAM_FUNC void report_receive(i2c_inst_t* i2c, SlaveState& s) {
    report(i2c, s, I2cSlaveEventReceive);
    while (s.next_pending) {
        s.split = true;
        report(i2c, s, I2cSlaveEventStop);
        report(i2c, s, I2cSlaveEventStart);
        // The next transaction may still be arriving: its bytes are handed out once as many
        // are there as the receive threshold asks for (or at its repeated start or stop), as if
        // the threshold interrupt had announced them.
        if (i2c_slave_read_available(i2c) <= i2c_get_hw(i2c)->rx_tl) {
            break;
        }
        report(i2c, s, I2cSlaveEventReceive);
    }
}

// After a boundary found in the receive FIFO has been reported as Stop and Start, the stop and
// start flags that boundary raised are spent: they are cleared and taken out of `status`, so
// the transaction that goes on is not ended again. Whether it has ended as well is told by the
// controller itself: idle means it has.
PLATFORM_RAM_FUNC void settle_split(i2c_inst_t* i2c, SlaveState& s, uint32_t& status) {
    if (!s.split) {
        return;
    }
    s.split = false;
    i2c_hw_t* hw = i2c_get_hw(i2c);
    (void)static_cast<uint32_t>(hw->clr_stop_det);
    (void)static_cast<uint32_t>(hw->clr_start_det);
    status &= ~(I2C_IC_INTR_STAT_R_STOP_DET_BITS | I2C_IC_INTR_STAT_R_START_DET_BITS);
    if (!(hw->status & I2C_IC_STATUS_SLV_ACTIVITY_BITS)) {
        if (i2c_slave_read_available(i2c) != 0 || s.held) {
            report(i2c, s, I2cSlaveEventReceive);
        }
        report(i2c, s, I2cSlaveEventStop);
        s.transaction = false;
    }
}

// A repeated start is reported in its place, after the bytes written ahead of it. The flag
// does not tell where that is once transactions have queued while interrupts were held back:
// the receive FIFO may hold the rest of the current transaction and whole transactions behind
// it, and the repeated start (of a register read: address bytes, repeated start, read) belongs
// to the last of them and comes after all of their bytes. Reported first, it would begin a new
// segment of the current transaction, so the next transaction's first byte would be taken as
// the current one's: its bytes written on at the wrong addresses, and the read answered before
// them. So the bytes waiting are handed out first (each queued transaction ended and begun as
// usual) and the repeated start goes to the last one. A lone byte is left to the repeated start
// itself: the handler takes it then, as the single address byte of a transaction that sent no
// more. A repeated start whose transaction has ended meanwhile is not reported.
PLATFORM_RAM_FUNC void report_repeated_start(i2c_inst_t* i2c, SlaveState& s, uint32_t& status) {
    i2c_hw_t* hw = i2c_get_hw(i2c);
    (void)static_cast<uint32_t>(hw->clr_restart_det);
    if (s.next_pending || i2c_slave_read_available(i2c) > hw->rx_tl) {
        report_receive(i2c, s);
        settle_split(i2c, s, status);
        status &= ~I2C_IC_INTR_STAT_R_RX_FULL_BITS;  // handed out
    }
    if (s.transaction) {
        report(i2c, s, I2cSlaveEventRepeatedStart);
    }
}

// The master waits for a byte. The request is cleared before it is answered: once the byte is in
// the transmit FIFO the master may clock it out and ask for the next one at once (the handler can
// be held up between the two, by a higher interrupt or, in simulation, by the master running at
// any register access), and that new request must stay raised. A request whose master has gone
// (the controller is idle again: the master gave up waiting and sent a stop) is not answered, so
// nothing is left in the transmit FIFO and nothing is counted as read.
PLATFORM_RAM_FUNC void answer_read_request(i2c_inst_t* i2c, SlaveState& s) {
    i2c_hw_t* hw = i2c_get_hw(i2c);
    (void)static_cast<uint32_t>(hw->clr_rd_req);
    if (!(hw->status & I2C_IC_STATUS_SLV_ACTIVITY_BITS)) {
        return;
    }
    s.reading = true;
    report(i2c, s, I2cSlaveEventRequest);
}

PLATFORM_RAM_FUNC void handle_interrupt(i2c_inst_t* i2c, SlaveState& s) {
    i2c_hw_t* hw = i2c_get_hw(i2c);
    uint32_t status = hw->intr_stat;
    const auto clear_stop = [&] {
        (void)static_cast<uint32_t>(hw->clr_stop_det);
        s.transaction = false;
    };
    const uint32_t stop_bits = I2C_IC_INTR_STAT_R_STOP_DET_BITS;
    if (status & I2C_IC_INTR_STAT_R_TX_ABRT_BITS) {
        // The controller flushed stale transmit bytes at the start of a read (or lost the bus
        // while sending). Its transmit FIFO refuses every byte until the abort is cleared, so
        // it is cleared before any reply; the transaction itself goes on.
        (void)static_cast<uint32_t>(hw->clr_tx_abrt);
    }

    if (!s.transaction) {
        if (!(status & I2C_IC_INTR_STAT_R_START_DET_BITS)) {
            // The start flag may have been spent on a boundary found in the receive FIFO (see
            // settle_split) just before this transaction began. Bytes waiting, or a master
            // waiting for a byte, still mean a transaction addressed to us: it is handled as
            // one, never dropped.
            const bool waiting_read = (status & I2C_IC_INTR_STAT_R_RD_REQ_BITS) &&
                                      (hw->status & I2C_IC_STATUS_SLV_ACTIVITY_BITS);
            if (!waiting_read && i2c_slave_read_available(i2c) == 0 && !s.held) {
                (void)static_cast<uint32_t>(hw->clr_restart_det);
                (void)static_cast<uint32_t>(hw->clr_rd_req);
                (void)static_cast<uint32_t>(hw->clr_stop_det);
                (void)static_cast<uint32_t>(hw->clr_tx_abrt);
                drop_receive_fifo(i2c, s);
                return;
            }
            if (i2c_slave_read_available(i2c) != 0 || s.held) {
                status |= I2C_IC_INTR_STAT_R_RX_FULL_BITS;
            }
        }
        (void)static_cast<uint32_t>(hw->clr_start_det);
        s.transaction = true;
        report(i2c, s, I2cSlaveEventStart);
        if (status & I2C_IC_INTR_STAT_R_RESTART_DET_BITS) {
            // Before the request it led to.
            report_repeated_start(i2c, s, status);
        }
        if (status & I2C_IC_INTR_STAT_R_RX_FULL_BITS) {
            report_receive(i2c, s);
            settle_split(i2c, s, status);
        }
        if (status & I2C_IC_INTR_STAT_R_RD_REQ_BITS) {
            answer_read_request(i2c, s);
        }
        if (status & stop_bits) {
            // Bytes that arrived after the receive threshold was last checked still belong to
            // the transaction that just ended.
            if (i2c_slave_read_available(i2c) != 0 || s.held) {
                report_receive(i2c, s);
                settle_split(i2c, s, status);
            }
            if (status & stop_bits) {
                report(i2c, s, I2cSlaveEventStop);
                clear_stop();
            }
        }
        return;
    }

    if (status & I2C_IC_INTR_STAT_R_RESTART_DET_BITS) {
        report_repeated_start(i2c, s, status);
    }
    if (status & I2C_IC_INTR_STAT_R_RX_FULL_BITS) {
        report_receive(i2c, s);
        settle_split(i2c, s, status);
    }
    if (status & I2C_IC_INTR_STAT_R_RD_REQ_BITS) {
        answer_read_request(i2c, s);
    }
    if (status & stop_bits) {
        if (i2c_slave_read_available(i2c) != 0 || s.held) {
            report_receive(i2c, s);
            settle_split(i2c, s, status);
        }
        if (status & stop_bits) {
            report(i2c, s, I2cSlaveEventStop);
            clear_stop();
        }
    }
    if (status & I2C_IC_INTR_STAT_R_START_DET_BITS) {
        (void)static_cast<uint32_t>(hw->clr_start_det);
        // A start detected together with a repeated start is that repeated start.
        if (!(status & I2C_IC_INTR_STAT_R_RESTART_DET_BITS) || !s.transaction) {
            s.transaction = true;
            report(i2c, s, I2cSlaveEventStart);
        }
    }
}

PLATFORM_RAM_FUNC void i2c_slave_irq_handler() {
    const uint num = __get_current_exception() - VTABLE_FIRST_IRQ;
    const uint index = num == I2C0_IRQ ? 0u : 1u;
    handle_interrupt(i2c_get_instance(index), g_slaves[index]);
}

}  // namespace

extern "C" void i2c_slave_init(i2c_inst_t* i2c, uint8_t address, I2cSlaveHandler handler) {
    const uint index = controller_index(i2c);
    molt_check(handler != nullptr);
    SlaveState& s = g_slaves[index];
    s.handler = handler;
    s.address = address;
    s.configured = true;
    s.transaction = false;
    s.held = false;
    s.next_pending = false;
    s.split = false;
    s.taken = 0;

    i2c_set_slave_mode(i2c, true, address);
    i2c_hw_t* hw = i2c_get_hw(i2c);
    hw->intr_mask = kSlaveInterruptMask;
    hw->enable = 0;
    hw->rx_tl = 1;
    hw_set_bits(&hw->con, I2C_IC_CON_RX_FIFO_FULL_HLD_CTRL_BITS);
    hw->enable = I2C_IC_ENABLE_ENABLE_BITS;

    const uint irq = index == 0 ? I2C0_IRQ : I2C1_IRQ;
    irq_set_exclusive_handler(irq, i2c_slave_irq_handler);
    irq_set_priority(irq, kIrqPriority);
    irq_set_enabled(irq, true);
}

extern "C" void i2c_slave_deinit(i2c_inst_t* i2c) {
    const uint index = controller_index(i2c);
    SlaveState& s = g_slaves[index];
    s.handler = nullptr;
    s.transaction = false;
    s.held = false;
    s.next_pending = false;
    const uint irq = index == 0 ? I2C0_IRQ : I2C1_IRQ;
    irq_set_enabled(irq, false);
    if (irq_get_exclusive_handler(irq) == i2c_slave_irq_handler) {
        irq_remove_handler(irq, i2c_slave_irq_handler);
    }
    i2c_get_hw(i2c)->intr_mask = I2C_IC_INTR_MASK_RESET;
    i2c_set_slave_mode(i2c, false, 0);
}

extern "C" void i2c_slave_reset(i2c_inst_t* i2c) {
    SlaveState& s = g_slaves[controller_index(i2c)];
    if (!s.configured) {
        return;
    }
    const I2cSlaveHandler handler = s.handler;
    const uint8_t address = s.address;
    i2c_slave_deinit(i2c);
    if (handler) {
        i2c_slave_init(i2c, address, handler);
    }
}

extern "C" PLATFORM_RAM_FUNC size_t i2c_slave_read_available(i2c_inst_t* i2c) {
    const SlaveState& s = g_slaves[controller_index(i2c)];
    if (s.next_pending) {
        return 0;
    }
    return (s.held ? 1u : 0u) + i2c_get_hw(i2c)->rxflr;
}

extern "C" PLATFORM_RAM_FUNC size_t i2c_slave_read(i2c_inst_t* i2c, uint8_t* data, size_t size) {
    SlaveState& s = g_slaves[controller_index(i2c)];
    i2c_hw_t* hw = i2c_get_hw(i2c);
    size_t n = 0;
    if (s.next_pending) {
        return 0;
    }
    if (s.held && n < size) {
        data[n++] = s.held_byte;
        s.held = false;
        s.taken++;
    }
    while (n < size && hw->rxflr != 0) {
        const uint32_t entry = hw->data_cmd;
        const auto byte = static_cast<uint8_t>(entry & I2C_IC_DATA_CMD_DAT_BITS);
        if ((entry & I2C_IC_DATA_CMD_FIRST_DATA_BYTE_BITS) && (s.taken != 0 || s.reading)) {
            // The first byte of a transaction that queued behind this one (after bytes of this
            // one, or after this one turned into a read: a read's segment has no bytes of its
            // own).
            s.held = true;
            s.held_byte = byte;
            s.next_pending = true;
            break;
        }
        data[n++] = byte;
        s.taken++;
    }
    return n;
}

extern "C" PLATFORM_RAM_FUNC size_t i2c_slave_write(i2c_inst_t* i2c, const uint8_t* data,
                                                     size_t size) {
    i2c_hw_t* hw = i2c_get_hw(i2c);
    size_t n = 0;
    while (n < size && hw->txflr < I2C_FIFO_DEPTH) {
        hw->data_cmd = data[n++];
    }
    return n;
}
