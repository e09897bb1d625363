// The slave driver on I2C1 against an outside master on the CPU bus: the events a handler sees
// for each kind of transaction, transactions that queued while interrupts were held back, and
// deinit and reset.
#include <i2c_slave/i2c_slave.h>

#include <gtest/gtest.h>

#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <platform/rp2350/irq.h>
#include <sim/chip/chip.h>
#include <sim/chip/i2c_controller.h>

#include <string>
#include <vector>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;
using Segment = sim::I2cExternalMaster::Segment;
using Status = sim::I2cExternalMaster::Status;

constexpr uint8_t kAddress = 0x69;

// What the handler saw: "S" start, "R:<bytes>" receive with the bytes it took, "Q" request
// (answered with 0xA0 + n), "P" repeated start, "E" stop.
std::string g_seen;
uint8_t g_next_tx = 0xA0;

void handler(i2c_inst_t* i2c, I2cSlaveEvent event) {
    EXPECT_TRUE(molt_kernel_is_irq_or_masked());
    switch (event) {
    case I2cSlaveEventStart: g_seen += "S "; break;
    case I2cSlaveEventReceive: {
        g_seen += "R:";
        uint8_t byte = 0;
        while (i2c_slave_read(i2c, &byte, 1) == 1) {
            g_seen += std::to_string(byte) + ",";
        }
        g_seen += " ";
        break;
    }
    case I2cSlaveEventRequest: {
        g_seen += "Q ";
        const uint8_t b = g_next_tx++;
        EXPECT_EQ(i2c_slave_write(i2c, &b, 1), 1u);
        break;
    }
    case I2cSlaveEventRepeatedStart: g_seen += "P "; break;
    case I2cSlaveEventStop: g_seen += "E "; break;
    }
}

struct Bench {
    sim::Chip chip;
    sim::I2cExternalMaster ap{chip.i2c_1, 1'000'000};
    Bench() {
        g_seen.clear();
        g_next_tx = 0xA0;
        i2c_init(i2c1, 1'000'000);
        i2c_slave_init(i2c1, kAddress, handler);
    }
    sim::I2cExternalMaster::Outcome run(std::vector<Segment> segments) {
        bool done = false;
        sim::I2cExternalMaster::Outcome out;
        ap.submit(kAddress, std::move(segments), [&](const sim::I2cExternalMaster::Outcome& o) {
            out = o;
            done = true;
        });
        for (int i = 0; i < 100 && !done; i++) {
            molt_delay_ms(1);
        }
        EXPECT_TRUE(done);
        molt_delay_ms(1);
        return out;
    }
};

TEST(I2cSlave, EventsOfEachTransactionShape) {
    run_ok([] {
        Bench b;
        const struct {
            const char* name;
            std::vector<Segment> segments;
            const char* seen;
        } cases[] = {
            {"write", {Segment{false, {1, 2, 3, 4}, 0}}, "S R:1,2, R:3,4, E "},
            {"register read",
             {Segment{false, {0, 0x80}, 0}, Segment{true, {}, 2}},
             "S R:0,128, P Q Q E "},
            {"address only", {Segment{false, {}, 0}}, "S E "},
            {"read without address", {Segment{true, {}, 1}}, "S Q E "},
        };
        for (const auto& c : cases) {
            g_seen.clear();
            g_next_tx = 0xA0;
            const auto out = b.run(c.segments);
            EXPECT_EQ(out.status, Status::Ok) << c.name;
            EXPECT_EQ(g_seen, c.seen) << c.name;
        }
        // The bytes the master read are those put into the transmit FIFO.
        g_next_tx = 0xA0;
        const auto out = b.run({Segment{true, {}, 3}});
        EXPECT_EQ(out.read, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
    });
}

TEST(I2cSlave, QueuedTransactionsAreReportedOneByOne) {
    run_ok([] {
        Bench b;
        int done = 0;
        {
            molt::CriticalSection cs;  // interrupts held back while both arrive
            b.ap.submit(kAddress, {Segment{false, {1, 2, 3}, 0}},
                        [&](const sim::I2cExternalMaster::Outcome&) {
                            done++;
                            b.ap.submit(kAddress, {Segment{false, {4, 5, 6, 7}, 0}},
                                        [&](const sim::I2cExternalMaster::Outcome&) { done++; });
                        });
            for (int i = 0; i < 100 && done < 2; i++) {
                molt_delay_us(10);
            }
            EXPECT_EQ(done, 2);
            EXPECT_EQ(g_seen, "");
        }
        molt_delay_ms(1);
        EXPECT_EQ(g_seen, "S R:1,2,3, E S R:4,5,6,7, E ");
    });
}

// The interrupt comes late: a read has ended and a whole write has arrived behind it before the
// handler runs. The write's first byte begins a new transaction even though the read left no
// bytes of its own, so the write's bytes are neither dropped nor taken as the read's.
TEST(I2cSlave, AWriteThatQueuedBehindAReadIsItsOwnTransaction) {
    run_ok([] {
        Bench b;
        int done = 0;
        b.ap.submit(kAddress, {Segment{true, {}, 1}}, [&](const sim::I2cExternalMaster::Outcome&) {
            done++;
            simcore::irq_set_enabled(I2C1_IRQ, false);  // the stop waits for the handler
            b.ap.submit(kAddress, {Segment{false, {4, 5, 6}, 0}},
                        [&](const sim::I2cExternalMaster::Outcome&) { done++; });
        });
        for (int i = 0; i < 200 && done < 2; i++) {
            molt_delay_us(10);
        }
        EXPECT_EQ(done, 2);
        EXPECT_EQ(g_seen, "S Q ");
        irq_set_enabled(I2C1_IRQ, true);
        molt_delay_ms(1);
        EXPECT_EQ(g_seen, "S Q R: E S R:4,5,6, E ");
    });
}

// The interrupt comes late again, this time in the middle of a write: its bytes are taken but its
// stop is not seen before a second write and a register read (address, repeated start, read)
// have arrived behind it. The read's repeated start comes after every byte waiting; reported
// ahead of them, it began a new segment of the first write, so the second write's bytes were
// taken as the first one's (written on at the wrong addresses) and the read was answered before
// the second write was ever handed out: the master read back the value before the one it had
// just written.
TEST(I2cSlave, ARepeatedStartThatQueuedBehindAWriteComesAfterIt) {
    run_ok([] {
        Bench b;
        int done = 0;
        sim::I2cExternalMaster::Outcome read;
        b.ap.submit(kAddress, {Segment{false, {1, 0x80, 0xC9, 0x31}, 0}},
                    [&](const sim::I2cExternalMaster::Outcome&) {
                        done++;
                        simcore::irq_set_enabled(I2C1_IRQ, false);  // the stop waits
                        b.ap.submit(
                            kAddress, {Segment{false, {1, 0x80, 0x16, 0x32}, 0}},
                            [&](const sim::I2cExternalMaster::Outcome&) {
                                done++;
                                b.ap.submit(kAddress,
                                            {Segment{false, {1, 0x80}, 0}, Segment{true, {}, 2}},
                                            [&](const sim::I2cExternalMaster::Outcome& o) {
                                                read = o;
                                                done++;
                                            });
                            });
                    });
        for (int i = 0; i < 200 && done < 2; i++) {
            molt_delay_us(10);
        }
        molt_delay_us(100);  // the read has begun and waits for its first byte
        EXPECT_EQ(done, 2);
        EXPECT_EQ(g_seen, "S R:1,128, R:201,49, ");
        irq_set_enabled(I2C1_IRQ, true);
        for (int i = 0; i < 200 && done < 3; i++) {
            molt_delay_us(10);
        }
        EXPECT_EQ(done, 3);
        EXPECT_EQ(read.status, Status::Ok);
        EXPECT_EQ(g_seen, "S R:1,128, R:201,49, R: E S R:1,128,22,50, E S R:1,128, P Q Q E ");
    });
}

// The same outside a transaction: the interrupt comes only once a register read waits for its
// byte, and the write that follows the read queues behind its stop. The repeated start is
// reported before the request it led to; reported after it, it began a new segment after the
// read, and the write's bytes were taken as part of the read (and dropped by the handler).
TEST(I2cSlave, AWriteThatQueuedBehindALateRegisterReadIsItsOwnTransaction) {
    run_ok([] {
        Bench b;
        int done = 0;
        irq_set_enabled(I2C1_IRQ, false);
        b.ap.submit(kAddress, {Segment{false, {1, 0x80}, 0}, Segment{true, {}, 1}},
                    [&](const sim::I2cExternalMaster::Outcome&) {
                        done++;
                        simcore::irq_set_enabled(I2C1_IRQ, false);  // the stop waits
                        b.ap.submit(kAddress, {Segment{false, {4, 5, 6}, 0}},
                                    [&](const sim::I2cExternalMaster::Outcome&) { done++; });
                    });
        molt_delay_us(100);  // the read waits for its byte
        EXPECT_EQ(g_seen, "");
        irq_set_enabled(I2C1_IRQ, true);
        for (int i = 0; i < 200 && done < 2; i++) {
            molt_delay_us(10);
        }
        EXPECT_EQ(done, 2);
        EXPECT_EQ(g_seen, "S R:1,128, P Q ");
        irq_set_enabled(I2C1_IRQ, true);
        molt_delay_ms(1);
        EXPECT_EQ(g_seen, "S R:1,128, P Q R: E S R:4,5,6, E ");
    });
}

TEST(I2cSlave, DeinitStopsAnsweringAndResetRestoresTheSlave) {
    run_ok([] {
        Bench b;
        i2c_slave_deinit(i2c1);
        EXPECT_EQ(b.run({Segment{false, {1, 2}, 0}}).status, Status::AddressNack);
        EXPECT_EQ(g_seen, "");
        EXPECT_TRUE(i2c_get_hw(i2c1)->con & I2C_IC_CON_MASTER_MODE_BITS);
        EXPECT_EQ(i2c_get_hw(i2c1)->intr_mask, I2C_IC_INTR_MASK_RESET);

        i2c_slave_init(i2c1, kAddress, handler);
        i2c_slave_reset(i2c1);  // deinit and init again with the same address and handler
        EXPECT_EQ(b.run({Segment{false, {9, 8}, 0}}).status, Status::Ok);
        EXPECT_EQ(g_seen, "S R:9,8, E ");
    });
}

TEST(I2cSlave, ResetOfAnUnconfiguredControllerDoesNothing) {
    run_ok([] {
        sim::Chip chip;
        i2c_slave_reset(i2c0);
        EXPECT_EQ(irq_get_exclusive_handler(I2C0_IRQ), nullptr);
        EXPECT_FALSE(irq_is_enabled(I2C0_IRQ));
    });
}

TEST(I2cSlave, InitWithoutHandlerIsFatal) {
    run_crash(
        [] {
            sim::Chip chip;
            i2c_slave_init(i2c1, kAddress, nullptr);
        },
        "molt_check failed");
}

}  // namespace
