// I2C through the platform calls: device models on the board buses, the transaction log, faults,
// the PIO master, and the I2C1 slave at register level driven by an outside master.
#include "fixture.h"

#include <sim/chip/testing/register_device.h>
#include <platform/rp2350/i2c.h>
#include <platform/rp2350/irq.h>
#include <platform/rp2350/pio_i2c.h>
#include <platform/rp2350/timer.h>

#include <vector>

namespace {

using Kind = sim::I2cLogEntry::Kind;

using ToyDevice = sim::testing::RegisterDevice;

// One device object sits at address 0x48 on two buses, so its registers can be reached both from
// i2c0, which these tests see on bus_control, and from the PIO master, which they see on bus_main.
struct I2cTest : ChipFixture {
    ToyDevice dev;
    void SetUp() override {
        ChipFixture::SetUp();
        // Attaching has to follow ChipFixture::SetUp, which creates the chip; before that the
        // pointer is null.
        chip->bus_control.attach(0x48, &dev);
        chip->bus_main.attach(0x48, &dev);
    }
};

// Keeps only the kind of each log entry, in order, so that a whole exchange can be compared with
// one list. Data, acknowledge bits and times are checked separately where they matter.
std::vector<Kind> kinds(const sim::I2cBus& bus) {
    std::vector<Kind> k;
    for (auto& e : bus.log()) {
        k.push_back(e.kind);
    }
    return k;
}

TEST_F(I2cTest, ToyDeviceAnswersAsTheLogShows) {
    int w = 0, wr = 0, rd = 0;
    uint8_t got[2] = {};
    uint64_t t0 = 0, t1 = 0;
    auto r = run([&] {
        i2c_init(i2c0, 400000);
        const uint8_t write[] = {0x03, 0xA1, 0xB2};
        t0 = time_us_64();
        // The first byte selects the register and the rest are stored from there on, so 0xA1 lands
        // in register 3. Passing false ends the transfer with a Stop.
        w = i2c_write_timeout_us(i2c0, 0x48, write, 3, false, 1000000);
        t1 = time_us_64();
        const uint8_t reg = 0x03;
        // Passing true leaves out the Stop, so the read that follows opens with a RepeatedStart
        // and continues from the register just selected.
        wr = i2c_write_timeout_us(i2c0, 0x48, &reg, 1, true, 1000000);
        rd = i2c_read_timeout_us(i2c0, 0x48, got, 2, false, 1000000);
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_EQ(w, 3);
    EXPECT_EQ(wr, 1);
    EXPECT_EQ(rd, 2);
    EXPECT_EQ(got[0], 0xA1);
    EXPECT_EQ(got[1], 0xB2);
    EXPECT_EQ(dev.regs[3], 0xA1);
    // Four bytes of nine bits at 400 kHz, plus start and stop: about 92 microseconds.
    EXPECT_GE(t1 - t0, 90u);
    EXPECT_LE(t1 - t0, 100u);
    const std::vector<Kind> want = {Kind::Start, Kind::Address, Kind::Write, Kind::Write,
                                    Kind::Write, Kind::Stop, Kind::Start, Kind::Address,
                                    Kind::Write, Kind::RepeatedStart, Kind::Address, Kind::Read,
                                    Kind::Read, Kind::Stop};
    EXPECT_EQ(kinds(chip->bus_control), want);
    const auto& log = chip->bus_control.log();
    // The indexes follow the list above: entry 2 is the first byte after the first address, entry
    // 10 the address after the repeated start at 9, and entries 11 and 12 the two bytes read.
    EXPECT_EQ(log[2].data, 0x03);
    EXPECT_TRUE(log[10].read);
    EXPECT_EQ(log[11].data, 0xA1);
    EXPECT_TRUE(log[11].ack);    // master ACKs all but the last byte
    EXPECT_FALSE(log[12].ack);
    // Neighbouring entries may share a microsecond, so times need only never go backwards.
    for (size_t i = 1; i < log.size(); i++) {
        EXPECT_LE(log[i - 1].time_us, log[i].time_us);
    }
}

TEST_F(I2cTest, FaultsGiveNackAndTimeout) {
    struct Case {
        const char* name;
        sim::I2cFault fault;
        bool stuck;
        uint8_t addr;
        // Either an error code or, for a transfer that succeeds, the number of bytes written.
        int want;
    } cases[] = {
        {"absent address", {}, false, 0x50, PICO_ERROR_GENERIC},
        {"absent fault", {sim::I2cFault::Kind::Absent}, false, 0x48, PICO_ERROR_GENERIC},
        {"nack on byte 1", {sim::I2cFault::Kind::NackByte, 1}, false, 0x48, PICO_ERROR_GENERIC},
        {"timeout", {sim::I2cFault::Kind::Timeout}, false, 0x48, PICO_ERROR_TIMEOUT},
        {"stuck bus", {}, true, 0x48, PICO_ERROR_TIMEOUT},
        {"healthy", {}, false, 0x48, 3},
    };
    // All cases share one chip, so each round must undo the fault and the stuck line of the round
    // before. The healthy case comes last and so also shows that the bus works again after two
    // time-outs.
    for (const Case& c : cases) {
        chip->bus_control.clear_fault(0x48);
        if (c.fault.kind != sim::I2cFault::Kind::None) {
            chip->bus_control.set_fault(0x48, c.fault);
        }
        chip->bus_control.set_stuck(c.stuck);
        int result = 0;
        uint64_t took = 0;
        auto r = run([&] {
            i2c_init(i2c0, 400000);
            const uint8_t write[] = {0x01, 0x02, 0x03};
            const uint64_t t0 = time_us_64();
            result = i2c_write_timeout_us(i2c0, c.addr, write, 3, false, 5000);
            took = time_us_64() - t0;
        });
        ASSERT_TRUE(r.finished) << c.name << ": " << r.message;
        EXPECT_EQ(result, c.want) << c.name;
        // A time-out has to use up the full 5000 microseconds it was given and may overrun by no
        // more than 100. The cases that end in a NACK have no time check.
        if (c.want == PICO_ERROR_TIMEOUT) {
            EXPECT_GE(took, 5000u) << c.name;
            EXPECT_LE(took, 5100u) << c.name;
        }
        // Whatever the outcome, the call must let go of the bus, or the next case would start in
        // the middle of a transaction.
        EXPECT_FALSE(chip->bus_control.in_transaction()) << c.name;
    }
}

TEST_F(I2cTest, OneShotFaultAppliesToOneTransaction) {
    // The last value limits the fault to one transaction; the faults in the table above leave it
    // out. The first write uses it up, and the second reaches the device and returns its one byte.
    chip->bus_control.set_fault(0x48, {sim::I2cFault::Kind::Absent, 0, 1});
    int first = 0, second = 0;
    auto r = run([&] {
        i2c_init(i2c0, 400000);
        const uint8_t b = 0;
        first = i2c_write_timeout_us(i2c0, 0x48, &b, 1, false, 1000);
        second = i2c_write_timeout_us(i2c0, 0x48, &b, 1, false, 1000);
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_EQ(first, PICO_ERROR_GENERIC);
    EXPECT_EQ(second, 1);
}

TEST_F(I2cTest, PioMasterReturnsZeroMinusOneMinusTwo) {
    // The start value 9 is none of the expected results, so a call that never ran cannot pass for
    // one that did.
    int ok = 9, nack = 9, timeout = 9, read = 9;
    uint8_t got = 0;
    dev.regs[5] = 0x77;
    chip->bus_main.set_fault(0x49, {sim::I2cFault::Kind::Timeout});
    // The same device answers at a second address, so 0x49 can carry the time-out fault while 0x48
    // stays healthy. The fault belongs to the address and is set here before anything is attached
    // there.
    chip->bus_main.attach(0x49, &dev);
    auto r = run([&] {
        pio_i2c_inst_t* m = pio_i2c_init(22, 23, 400000);
        const uint8_t reg = 5;
        // The last argument is an absolute deadline, not a duration as in the i2c calls, so each
        // call works it out afresh from the current time.
        ok = pio_i2c_write_blocking(m, 0x48, &reg, 1, true, time_us_64() + 1000);
        read = pio_i2c_read_blocking(m, 0x48, &got, 1, false, time_us_64() + 1000);
        // Nothing is attached at 0x30, so the address itself goes unacknowledged.
        nack = pio_i2c_write_blocking(m, 0x30, &reg, 1, false, time_us_64() + 1000);
        timeout = pio_i2c_write_blocking(m, 0x49, &reg, 1, false, time_us_64() + 1000);
        pio_i2c_deinit(m);
    });
    ASSERT_TRUE(r.finished) << r.message;
    // Success is 0 here and not a byte count, unlike the i2c calls, which return the number of
    // bytes moved.
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(got, 0x77);
    EXPECT_EQ(nack, -1);
    EXPECT_EQ(timeout, -2);
    EXPECT_TRUE(chip->bus_control.log().empty());  // all of it went over the main bus
    EXPECT_FALSE(chip->bus_main.log().empty());
}

// ---- I2C1 slave at register level ----

struct SlaveState {
    std::vector<uint32_t> events;  // intr_stat seen per interrupt
    std::vector<uint8_t> received;
    // Goes up by one with each byte handed out, so the bytes the master reads show both how many
    // requests were served and in which order.
    uint8_t next_tx = 0x10;
};
// The interrupt handler takes no argument and finds its state here. It does not check for null, so
// the pointer must be set before slave_setup enables the interrupt.
SlaveState* g_slave = nullptr;

void slave_isr() {
    i2c_hw_t* hw = i2c_get_hw(i2c1);
    // Read once, so that all branches below decide on the same snapshot and the recorded event is
    // exactly what was acted on.
    const uint32_t stat = hw->intr_stat;
    g_slave->events.push_back(stat);
    if (stat & I2C_IC_INTR_STAT_R_START_DET_BITS) {
        // Reading a clear register is what resets its flag; the value read is of no use.
        hw_read(&hw->clr_start_det);
    }
    if (stat & I2C_IC_INTR_STAT_R_RESTART_DET_BITS) {
        hw_read(&hw->clr_restart_det);
    }
    // Runs on every interrupt, not only on a full FIFO. With the threshold set in slave_setup a
    // single leftover byte raises no receive interrupt and is picked up here when another event,
    // such as the stop, arrives. Each read of data_cmd removes one entry.
    while (hw->rxflr) {
        g_slave->received.push_back(static_cast<uint8_t>(hw->data_cmd));
    }
    // The controller holds the clock while the master waits for data, so the byte is supplied
    // first and the request cleared after it.
    if (stat & I2C_IC_INTR_STAT_R_RD_REQ_BITS) {
        hw->data_cmd = g_slave->next_tx++;
        hw_read(&hw->clr_rd_req);
    }
    if (stat & (I2C_IC_INTR_STAT_R_STOP_DET_BITS | I2C_IC_INTR_STAT_R_TX_ABRT_BITS)) {
        hw_read(&hw->clr_stop_det);
        hw_read(&hw->clr_tx_abrt);
    }
}

void slave_setup(bool hold) {
    i2c_init(i2c1, 1000000);
    i2c_set_slave_mode(i2c1, true, 0x69);
    i2c_hw_t* hw = i2c_get_hw(i2c1);
    hw->intr_mask = 0x1664;
    // The controller accepts changes to con only while it is disabled, and i2c_init has left it
    // enabled. The threshold and the hold bit are therefore set between these two writes.
    hw->enable = 0;
    hw->rx_tl = 1;
    if (hold) {
        hw->con |= I2C_IC_CON_RX_FIFO_FULL_HLD_CTRL_BITS;
    }
    hw->enable = 1;
    // The handler goes in before the line is enabled, so that the first interrupt already finds
    // it.
    irq_set_exclusive_handler(I2C1_IRQ, slave_isr);
    irq_set_priority(I2C1_IRQ, 0x50);
    irq_set_enabled(I2C1_IRQ, true);
}

TEST_F(I2cTest, SlaveRegistersSeeAWriteThenARepeatedStartRead) {
    SlaveState st;
    g_slave = &st;
    // Plays a master outside the chip: it addresses the firmware's I2C1 as a slave and reports
    // each outcome through a callback.
    sim::I2cExternalMaster ap(chip->i2c_1);
    sim::I2cExternalMaster::Outcome write_out, read_out;
    bool write_done = false, read_done = false;
    auto r = run([&] {
        slave_setup(true);
        ap.submit(0x69, {{false, {0x03, 0x50, 0xAA, 0xBB}, 0}},
                  [&](const auto& o) { write_out = o, write_done = true; });
        // The callback stores the outcome before it sets the flag, so the outcome is complete once
        // this loop ends. The short waits let simulated time pass for the transfer and its
        // interrupts.
        while (!write_done) {
            busy_wait_us(10);
        }
        // Each part gives a direction, the bytes to send and the number to read. Two parts in one
        // submission are joined by a repeated start: two bytes are written, then three are read.
        ap.submit(0x69, {{false, {0x03, 0x50}, 0}, {true, {}, 3}},
                  [&](const auto& o) { read_out = o, read_done = true; });
        while (!read_done) {
            busy_wait_us(10);
        }
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_EQ(write_out.status, sim::I2cExternalMaster::Status::Ok);
    EXPECT_EQ(read_out.status, sim::I2cExternalMaster::Status::Ok);
    // Both transactions end up in one list, four bytes and then two. The address byte never
    // reaches the receive FIFO.
    EXPECT_EQ(st.received, (std::vector<uint8_t>{0x03, 0x50, 0xAA, 0xBB, 0x03, 0x50}));
    EXPECT_EQ(read_out.read, (std::vector<uint8_t>{0x10, 0x11, 0x12}));
    // The flags the driver relies on were all seen.
    uint32_t seen = 0;
    // One interrupt shows only some of the flags, so the snapshots are combined before the check.
    for (uint32_t e : st.events) {
        seen |= e;
    }
    for (uint32_t bit : {I2C_IC_INTR_STAT_R_START_DET_BITS, I2C_IC_INTR_STAT_R_RESTART_DET_BITS,
                         I2C_IC_INTR_STAT_R_RX_FULL_BITS, I2C_IC_INTR_STAT_R_RD_REQ_BITS,
                         I2C_IC_INTR_STAT_R_STOP_DET_BITS}) {
        EXPECT_TRUE(seen & bit) << std::hex << bit;
    }
    // Threshold 1: the receive interrupt waits for two bytes.
    EXPECT_FALSE(seen & I2C_IC_INTR_STAT_R_TX_ABRT_BITS);
    g_slave = nullptr;
}

TEST_F(I2cTest, SlaveWithoutAddressMatchNacks) {
    sim::I2cExternalMaster ap(chip->i2c_1);
    sim::I2cExternalMaster::Outcome out;
    bool done = false;
    auto r = run([&] {
        // Not yet in slave mode: the address is not acknowledged.
        ap.submit(0x69, {{false, {0x00}, 0}}, [&](const auto& o) { out = o, done = true; });
        while (!done) {
            busy_wait_us(10);
        }
    });
    ASSERT_TRUE(r.finished) << r.message;
    // The callback runs for a failed transfer too, which is what ends the wait above.
    EXPECT_EQ(out.status, sim::I2cExternalMaster::Status::AddressNack);
}

TEST_F(I2cTest, HoldWhenFullStretchesAndNoHoldOverflows) {
    for (bool hold : {true, false}) {
        // The old chip is destroyed before the new one is built, so two never exist at once and
        // each round starts with an empty FIFO and clear flags.
        chip.reset();
        make_chip();
        sim::I2cExternalMaster ap(chip->i2c_1);
        // Four bytes more than the 16 the FIFO holds. Each value equals its position, so a lost or
        // swapped byte would show in the comparison.
        std::vector<uint8_t> data(20);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = static_cast<uint8_t>(i);
        }
        sim::I2cExternalMaster::Outcome out;
        bool done = false;
        uint32_t raw = 0;
        size_t level_before = 0;
        std::vector<uint8_t> got;
        auto r = run([&] {
            i2c_init(i2c1, 1000000);
            i2c_set_slave_mode(i2c1, true, 0x69);
            i2c_hw_t* hw = i2c_get_hw(i2c1);
            hw->enable = 0;
            if (hold) {
                hw->con |= I2C_IC_CON_RX_FIFO_FULL_HLD_CTRL_BITS;
            }
            hw->enable = 1;
            ap.submit(0x69, {{false, data, 0}}, [&](const auto& o) { out = o, done = true; });
            busy_wait_us(400);  // no interrupt handler: nobody drains the FIFO yet
            // Level and raw flags are taken before the first read of data_cmd, while the FIFO is
            // still full. The raw register is used because this test sets no interrupt mask.
            level_before = hw->rxflr;
            raw = hw->raw_intr_stat;
            // With hold on, the master is stalled until these reads make room, so the transfer can
            // finish only because of this loop. The loop after it collects bytes that came in
            // after the last pass.
            while (!done) {
                while (hw->rxflr) {
                    got.push_back(static_cast<uint8_t>(hw->data_cmd));
                }
                busy_wait_us(5);
            }
            while (hw->rxflr) {
                got.push_back(static_cast<uint8_t>(hw->data_cmd));
            }
        });
        ASSERT_TRUE(r.finished) << r.message;
        EXPECT_EQ(level_before, 16u);
        // The master sees success in both rounds: without hold the extra bytes are dropped on the
        // slave's side and only the overflow flag tells of it.
        EXPECT_EQ(out.status, sim::I2cExternalMaster::Status::Ok);
        if (hold) {
            EXPECT_FALSE(raw & I2C_IC_INTR_STAT_R_RX_OVER_BITS);
            EXPECT_EQ(got, data);  // stretched, nothing lost
        } else {
            EXPECT_TRUE(raw & I2C_IC_INTR_STAT_R_RX_OVER_BITS);
            EXPECT_EQ(got.size(), 16u);
        }
        chip.reset();
    }
}

}  // namespace
