// The host link driven from the application processor's side: a master on the CPU bus runs
// byte-level transactions against I2C1 as the chip's slave, through the slave driver, the bus
// layer, the transaction state machine and the register file.
#include <i2c_intercom/i2c_intercom.h>
#include <i2c_intercom/i2c_registers.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/chip/i2c_controller.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;
using Bytes = std::vector<uint8_t>;
using Segment = sim::I2cExternalMaster::Segment;
using Status = sim::I2cExternalMaster::Status;

// Slave address used by every transaction here. Before i2c_intercom_setup_end it draws an address
// NACK, afterwards the same address answers.
constexpr uint8_t kAddress = 0x69;
// The line is active low: Link pulls it up from outside, so an undriven pin reads high and counts
// as not asserted.
constexpr unsigned kIntPin = 35;
constexpr const char* kCheckFailed = "molt_check failed";

// One recorded on_write call. The defaulted comparison lets a test match the whole history, order
// included, against a literal vector.
struct Written {
    uint16_t address;
    uint16_t value;
    bool operator==(const Written&) const = default;
};
// Its address doubles as the context given at declaration, which lets on_write check that the
// register file hands the pointer back unchanged.
std::vector<Written> g_written;

// Runs on the interrupt side, so tests look at g_written only after the transaction that caused
// the call has completed.
void on_write(void* context, uint16_t address, uint16_t value) {
    EXPECT_EQ(context, &g_written);
    EXPECT_TRUE(molt_kernel_is_irq_or_masked());
    g_written.push_back({address, value});
}

// The link: chip, application processor, and "I2CIntercomSrv" running.
struct Link {
    // Must stay ahead of ap, whose initializer takes chip.i2c_1; members are constructed in
    // declaration order.
    sim::Chip chip;
    sim::I2cExternalMaster ap{chip.i2c_1, 1'000'000};
    I2CIntercom* intercom = nullptr;

    // Brings the system up in dependency order: thread and record support first, then the service
    // that publishes the record opened at the end. The link is left in setup, so a test declares
    // its registers next and then calls enable().
    Link() {
        chip.gpio.net(kIntPin).set_external_pull(sim::Pull::Up);
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_cpu();
        MoltThread* srv = molt_thread_alloc_service("I2CIntercomSrv", 2048, i2c_intercom_srv,
                                                    nullptr);
        molt_thread_start(srv);
        intercom = static_cast<I2CIntercom*>(molt_record_open(RECORD_I2C_INTERCOM));
        // Drops calls left by an earlier Link in the same process, because expectations compare
        // the complete vector.
        g_written.clear();
    }
    // Call after the declarations. The delay gives the service thread time to switch the slave on
    // before the first transaction.
    void enable() {
        i2c_intercom_setup_end(intercom);
        molt_delay_ms(1);
    }

    // Runs one transaction to completion from thread code. The callback stores the outcome and
    // sets done while the loop waits in 1 ms steps; after 1000 rounds it gives up, so a stuck bus
    // fails the test instead of hanging it.
    sim::I2cExternalMaster::Outcome transact(std::vector<Segment> segments) {
        bool done = false;
        sim::I2cExternalMaster::Outcome outcome;
        ap.submit(kAddress, std::move(segments), [&](const sim::I2cExternalMaster::Outcome& o) {
            outcome = o;
            done = true;
        });
        for (int i = 0; i < 1000 && !done; i++) {
            molt_delay_ms(1);
        }
        EXPECT_TRUE(done);
        return outcome;
    }
    // Addresses travel high byte first, the opposite of register data: 0x0182 becomes {0x01,
    // 0x82}.
    static Bytes address_bytes(uint16_t address) {
        return {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    }
    // The address write and the read are two segments of one transaction, so the read starts at
    // the address just sent.
    Bytes read(uint16_t address, size_t n) {
        auto o = transact({Segment{false, address_bytes(address), 0}, Segment{true, {}, n}});
        EXPECT_EQ(o.status, Status::Ok);
        return o.read;
    }
    // Puts the low byte first: {0xB2, 0xA1} gives 0xA1B2. A short read returns 0xDEAD, which then
    // fails the caller's comparison.
    uint16_t read16(uint16_t address) {
        const Bytes b = read(address, 2);
        return b.size() == 2 ? static_cast<uint16_t>(b[0] | b[1] << 8) : 0xDEAD;
    }
    // Address and data share one segment; the slave tells them apart by position, the first two
    // bytes being the address.
    void write(uint16_t address, const Bytes& data) {
        Bytes bytes = address_bytes(address);
        bytes.insert(bytes.end(), data.begin(), data.end());
        EXPECT_EQ(transact({Segment{false, bytes, 0}}).status, Status::Ok);
    }
    // The interrupt line: true while asserted (low).
    bool line_asserted() { return !chip.gpio.net(kIntPin).level(); }
    // Looks into the register file without using the bus, so unlike read() it neither clears
    // interrupt bits nor moves the current address.
    uint16_t value(uint16_t address) {
        uint16_t v = 0;
        EXPECT_TRUE(i2c_register_get(address, &v));
        return v;
    }
    // Takes the counters the service would report.
    std::array<uint32_t, 3> counters() {
        // Keeps the bus interrupt from changing a counter between the three reads. The result is
        // ordered invalid reads, invalid writes, dropped bytes.
        molt::CriticalSection cs;
        return {intercom->invalid_read_count, intercom->invalid_write_count,
                intercom->dropped_byte_count};
    }
};

TEST(I2cIntercom, NotAcknowledgedUntilSetupEnds) {
    const auto run = run_ok([] {
        Link link;
        i2c_register_add_readable(0x0080, 1);
        // The register is already declared, so the NACK can only come from the slave being off.
        EXPECT_EQ(link.transact({Segment{false, {0x00, 0x80}, 0}}).status, Status::AddressNack);
        link.enable();
        EXPECT_EQ(link.read16(0x0080), 1);
    });
    const std::string log = plain(run.log);
    EXPECT_NE(log.find("[I][I2CIntercom] Started\r\n"), std::string::npos);
    EXPECT_NE(log.find("[I][I2CIntercom] Setup completed, enabling I2C slave mode\r\n"),
              std::string::npos);
}

TEST(I2cIntercom, ReadsAndWritesAcrossRegisterBoundaries) {
    run_ok([] {
        Link link;
        i2c_register_add_readable(0x0080, 0xA1B2);
        i2c_register_add_writable(0x0082, 0x0000, on_write, &g_written);
        i2c_register_add_writable(0x0084, 0x1234, nullptr, nullptr);
        link.enable();
        // A burst from the status register on: 0x0000 is 0, 0x0002 is nothing (0x00, counted).
        EXPECT_EQ(link.read(0x0000, 4), (Bytes{0, 0, 0, 0}));
        // Counted per byte, not per register: 0x0002 and 0x0003 make two.
        EXPECT_EQ(link.counters()[0], 2u);
        // Across three registers, low byte first.
        EXPECT_EQ(link.read(0x0080, 6), (Bytes{0xB2, 0xA1, 0x00, 0x00, 0x34, 0x12}));
        // A write of two registers: the callback fires on each high byte with the whole value.
        link.write(0x0082, {0x11, 0x22, 0x33, 0x44});
        // One entry for two written registers, since 0x0084 was declared without a callback and
        // its new value shows only in the register.
        EXPECT_EQ(g_written, (std::vector<Written>{{0x0082, 0x2211}}));
        EXPECT_EQ(link.value(0x0084), 0x4433);
        // Starting on an odd address: the high byte, then the next register's low byte.
        link.write(0x0083, {0x99, 0x55});
        // 0x99 replaces the high byte of 0x2211, giving 0x9911, and 0x55 then replaces the low
        // byte of 0x4433, giving 0x4455.
        EXPECT_EQ(link.value(0x0082), 0x9911);
        EXPECT_EQ(link.value(0x0084), 0x4455);
        EXPECT_EQ(g_written.back(), (Written{0x0082, 0x9911}));
        // The read-only register ignores writes, which are counted.
        link.write(0x0080, {0x00, 0x00});
        EXPECT_EQ(link.value(0x0080), 0xA1B2);
        EXPECT_EQ(link.counters()[1], 2u);
    });
}

TEST(I2cIntercom, LowByteAloneStoresWithoutCallback) {
    run_ok([] {
        Link link;
        // Starting from all ones makes the untouched half visible: 0xFFFF becomes 0xFF12 after the
        // low byte and 0x3412 after the high byte.
        i2c_register_add_writable(0x0040, 0xFFFF, on_write, &g_written);
        link.enable();
        link.write(0x0040, {0x12});  // three bytes on the wire: address and one data byte
        EXPECT_EQ(link.value(0x0040), 0xFF12);
        EXPECT_TRUE(g_written.empty());
        link.write(0x0041, {0x34});  // the high byte alone: callback with the combined value
        EXPECT_EQ(g_written, (std::vector<Written>{{0x0040, 0x3412}}));
    });
}

TEST(I2cIntercom, InterruptRegistersClearByReadingAndReleaseTheLine) {
    run_ok([] {
        Link link;
        // The last argument is the bit number in the status register at 0x0000, so these two
        // registers show up there as 0x0001 and 0x0008.
        i2c_register_add_interrupt(0x0100, 0x0180, 0);
        i2c_register_add_interrupt(0x0110, 0x0190, 3);
        link.enable();
        EXPECT_FALSE(link.line_asserted());
        // Bits in both bytes, so that clearing can be watched one byte at a time: 0x0105, then
        // 0x0100, then 0.
        i2c_register_set_interrupt(0x0100, 0x0105);
        i2c_register_set_interrupt(0x0110, 0x0002);
        EXPECT_TRUE(link.line_asserted());
        // Bit 0 plus bit 3. Reading the status register clears nothing; its bits go away only when
        // the interrupt registers are read empty.
        EXPECT_EQ(link.read16(0x0000), 0x0009);
        // The low byte alone clears only that byte; the line stays.
        EXPECT_EQ(link.read(0x0100, 1), (Bytes{0x05}));
        EXPECT_EQ(link.value(0x0100), 0x0100);
        EXPECT_TRUE(link.line_asserted());
        EXPECT_EQ(link.read(0x0101, 1), (Bytes{0x01}));
        EXPECT_EQ(link.value(0x0100), 0);
        EXPECT_EQ(link.read16(0x0000), 0x0008);
        EXPECT_TRUE(link.line_asserted());  // 0x0110 still holds a bit
        EXPECT_EQ(link.read16(0x0110), 0x0002);
        EXPECT_EQ(link.read16(0x0000), 0x0000);
        EXPECT_FALSE(link.line_asserted());
        // A second read finds 0, because the first one took the bit with it.
        EXPECT_EQ(link.read16(0x0110), 0x0000);
    });
}

TEST(I2cIntercom, MaskedBitsDoNotAssertTheLine) {
    run_ok([] {
        Link link;
        i2c_register_add_interrupt(0x0100, 0x0180, 0);
        link.enable();
        link.write(0x0180, {0x06, 0x00});  // suppress bits 1 and 2
        i2c_register_set_interrupt(0x0100, 0x0006);
        // A suppressed bit is discarded when it is raised, not kept pending behind the mask.
        EXPECT_EQ(link.value(0x0100), 0);
        EXPECT_FALSE(link.line_asserted());
        i2c_register_set_interrupt(0x0100, 0x0001);
        EXPECT_TRUE(link.line_asserted());
        i2c_register_set_interrupt(0x0100, 0x0004);  // masked, the line stays as it is
        // Bit 2 was dropped, so bit 0 comes back alone, and reading it releases the line.
        EXPECT_EQ(link.read16(0x0100), 0x0001);
        EXPECT_FALSE(link.line_asserted());
    });
}

TEST(I2cIntercom, SingleAddressByteLeavesTheCurrentAddress) {
    run_ok([] {
        Link link;
        i2c_register_add_readable(0x0080, 0xA1B2);
        // A decoy: if the lone byte 0x12 replaced the high half of the current address 0x0081, the
        // read would hit 0x1281 and return 0x55 instead of 0xA1.
        i2c_register_add_readable(0x1280, 0x5555);
        link.enable();
        EXPECT_EQ(link.read(0x0080, 1), (Bytes{0xB2}));  // current address now 0x0081
        auto o = link.transact({Segment{false, {0x12}, 0}, Segment{true, {}, 1}});
        EXPECT_EQ(o.status, Status::Ok);
        EXPECT_EQ(o.read, (Bytes{0xA1}));
        EXPECT_EQ(link.intercom->state, I2CIntercomStateIdle);
    });
}

// Region of 6 bytes at 0x2000: reads give offset + 0x40, writes land in `bytes`; offset 5 refuses.
struct Region {
    std::array<uint8_t, 6> bytes{};
};
// The offset counts from the region's base, so 0x2003 arrives as 3. Returning false makes the host
// read 0x00 and adds one invalid read.
bool region_read(void*, uint16_t offset, uint8_t* byte) {
    if (offset == 5) {
        return false;
    }
    *byte = static_cast<uint8_t>(0x40 + offset);
    return true;
}
// A refusal leaves the array alone and adds one invalid write. Offsets stay within the array
// because the larger region is declared with the same length, 6.
bool region_write(void* context, uint16_t offset, uint8_t byte) {
    if (offset == 5) {
        return false;
    }
    static_cast<Region*>(context)->bytes[offset] = byte;
    return true;
}

TEST(I2cIntercom, RegionsAreByteAddressed) {
    run_ok([] {
        Link link;
        Region region;
        i2c_register_add_region(0x2000, 6, region_read, region_write, &region);
        i2c_register_add_region(0x3000, 2, nullptr, region_write, &region);
        i2c_register_add_readable(0x2006, 0x7766);
        link.enable();
        // One burst runs out of the region into the register behind it: offsets 3 and 4 give 0x43
        // and 0x44, offset 5 is refused and reads 0x00, then 0x7766 follows low byte first.
        EXPECT_EQ(link.read(0x2003, 5), (Bytes{0x43, 0x44, 0x00, 0x66, 0x77}));
        EXPECT_EQ(link.counters()[0], 1u);
        // Offsets 1 to 4 take the values 1 to 4; the 5 meets the refused offset and is counted.
        link.write(0x2001, {1, 2, 3, 4, 5});
        EXPECT_EQ(region.bytes, (std::array<uint8_t, 6>{0, 1, 2, 3, 4, 0}));
        EXPECT_EQ(link.counters()[1], 1u);
        EXPECT_EQ(link.read(0x3000, 1), (Bytes{0x00}));  // no read function
        EXPECT_EQ(link.counters()[0], 2u);
    });
}

TEST(I2cIntercom, InvalidAccessesAreReportedOnceASecond) {
    const auto run = run_ok([] {
        Link link;
        link.enable();
        (void)link.read(0x4000, 3);
        link.write(0x4000, {1, 2});
        // Longer than the one-second report period, so the report has gone out and the counters
        // are back at zero.
        molt_delay_ms(1100);
        EXPECT_EQ(link.counters(), (std::array<uint32_t, 3>{0, 0, 0}));
    });
    EXPECT_NE(plain(run.log).find(
                  "[W][I2CIntercom] invalid access: 3 reads, 2 writes, 0 dropped bytes\r\n"),
              std::string::npos);
}

TEST(I2cIntercom, BackToBackWritesWhileInterruptsAreHeldBackStayApart) {
    run_ok([] {
        Link link;
        i2c_register_add_writable(0x0300, 0, on_write, &g_written);
        i2c_register_add_writable(0x0350, 0, on_write, &g_written);
        link.enable();
        int done = 0;
        {
            // Flash work: interrupts masked while the application processor writes twice.
            molt::CriticalSection cs;
            // The second write is submitted from the completion callback of the first, so they
            // follow each other with no chance for the slave's interrupt to run in between.
            link.ap.submit(kAddress, {Segment{false, {0x03, 0x00, 0x11, 0x22}, 0}},
                           [&](const sim::I2cExternalMaster::Outcome& o) {
                               EXPECT_EQ(o.status, Status::Ok);
                               done++;
                               link.ap.submit(kAddress,
                                              {Segment{false, {0x03, 0x50, 0x33, 0x44}, 0}},
                                              [&](const sim::I2cExternalMaster::Outcome& o2) {
                                                  EXPECT_EQ(o2.status, Status::Ok);
                                                  done++;
                                              });
                           });
            // Waits at most 200 times 10 us, 2 ms in all, without leaving the critical section.
            for (int i = 0; i < 200 && done < 2; i++) {
                molt_delay_us(10);
            }
            EXPECT_EQ(done, 2);
            // Two address and two data bytes per write, twice; nothing has been taken out yet.
            EXPECT_EQ(link.chip.i2c_1.rx_level(), 8u);  // both transactions queued
        }
        // With interrupts open again the slave has to find the boundary between the queued writes.
        // Otherwise 0x03, 0x50, 0x33, 0x44 would continue as data from 0x0302 on, which is
        // undeclared and would raise the invalid write count.
        molt_delay_ms(1);
        EXPECT_EQ(link.value(0x0300), 0x2211);
        EXPECT_EQ(link.value(0x0350), 0x4433);
        EXPECT_EQ(g_written, (std::vector<Written>{{0x0300, 0x2211}, {0x0350, 0x4433}}));
        EXPECT_EQ(link.counters(), (std::array<uint32_t, 3>{0, 0, 0}));
    });
}

TEST(I2cRegisters, LookupsInTheInterruptAllocateNothing) {
    run_ok([] {
        Link link;
        // 128 registers from 0x0100 to 0x01FE, each holding its own address as its value.
        for (uint16_t a = 0x0100; a < 0x0200; a += 2) {
            i2c_register_add_writable(a, a, nullptr, nullptr);
        }
        molt::testing::in_interrupt(1, [] {
            uint8_t byte = 0;
            // Steps by one through both bytes of each register and writes back the byte just read,
            // so the values must come out unchanged.
            for (uint16_t a = 0x0100; a < 0x0200; a++) {
                EXPECT_TRUE(i2c_register_read_start(a, &byte));
                EXPECT_TRUE(i2c_register_write(a, byte));
                EXPECT_TRUE(i2c_register_read_commit(a));
            }
        });
        EXPECT_EQ(link.value(0x01FE), 0x01FE);
    });
}

// Declaration errors are fatal at start-up.
struct Misuse {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the declarations are written as lambdas without captures.
    void (*declare)();
};

class I2cRegistersMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(I2cRegistersMisuse, IsFatal) {
    const Misuse m = GetParam();
    run_crash(
        [m] {
            // The link stays in setup, so the declaration itself has to fail, without any bus
            // traffic.
            Link link;
            m.declare();
        },
        kCheckFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, I2cRegistersMisuse,
    ::testing::Values(
        Misuse{"OddAddress", [] { i2c_register_add_readable(0x0081, 0); }},
        Misuse{"Twice", [] {
                   i2c_register_add_readable(0x0080, 0);
                   // A second declaration of an address is refused even when it is of another
                   // kind.
                   i2c_register_add_writable(0x0080, 0, nullptr, nullptr);
               }},
        Misuse{"StatusAddress", [] { i2c_register_add_readable(0x0000, 0); }},
        Misuse{"InsideRegion", [] {
                   i2c_register_add_region(0x1000, 4, nullptr, nullptr, nullptr);
                   i2c_register_add_readable(0x1002, 0);
               }},
        Misuse{"RegionOverRegister", [] {
                   i2c_register_add_readable(0x1004, 0);
                   // Five bytes from 0x1000 reach 0x1004, so the last one lands on the register;
                   // with a length of 4 the two would not touch.
                   i2c_register_add_region(0x1000, 5, nullptr, nullptr, nullptr);
               }},
        Misuse{"RegionOddBase", [] { i2c_register_add_region(0x1001, 2, nullptr, nullptr, nullptr); }},
        Misuse{"RegionEmpty", [] { i2c_register_add_region(0x1000, 0, nullptr, nullptr, nullptr); }},
        Misuse{"RegionPastTheEnd",
               [] { i2c_register_add_region(0xFFFE, 4, nullptr, nullptr, nullptr); }},
        Misuse{"RegionOverlap", [] {
                   i2c_register_add_region(0x1000, 8, nullptr, nullptr, nullptr);
                   // 0x1000 to 0x1007 and 0x1006 to 0x100D share two bytes.
                   i2c_register_add_region(0x1006, 8, nullptr, nullptr, nullptr);
               }},
        Misuse{"FiveRegions", [] {
                   for (uint16_t i = 0; i < 5; i++) {
                       // The bases lie 0x100 apart and are even, so only the number of regions can
                       // trip the check.
                       i2c_register_add_region(static_cast<uint16_t>(0x1000 + 0x100 * i), 2,
                                               nullptr, nullptr, nullptr);
                   }
               }},
        Misuse{"UpdateMissing", [] { (void)i2c_register_update(0x0200, 1, 1); }},
        Misuse{"InterruptOnPlainRegister", [] {
                   // The register exists, so the failure is about its kind and not about a missing
                   // address.
                   i2c_register_add_readable(0x0200, 0);
                   i2c_register_set_interrupt(0x0200, 1);
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return info.param.name; });

TEST(I2cRegisters, UpdateReportsChanges) {
    run_ok([] {
        Link link;
        i2c_register_add_readable(0x0200, 0x00F0);
        EXPECT_TRUE(i2c_register_update(0x0200, 0x000F, 0x00FF));
        EXPECT_EQ(link.value(0x0200), 0x000F);
        // Bits outside the mask are ignored: the 0xFF in the high byte does not count, and the low
        // byte is already 0x0F.
        EXPECT_FALSE(i2c_register_update(0x0200, 0xFF0F, 0x00FF));
        // Only bit 8 is taken from the value, so 0x000F becomes 0x010F.
        EXPECT_TRUE(i2c_register_update(0x0200, 0xFFFF, 0x0100));
        EXPECT_EQ(link.value(0x0200), 0x010F);
    });
}

}  // namespace
