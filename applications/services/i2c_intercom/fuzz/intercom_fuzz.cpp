// Fuzzing the host link from the application processor's side: random sequences of
// transactions (writes, reads, repeated starts, address-only and single-address-byte
// transactions, transactions queued while interrupts are held back) and thread-side interrupt
// raises and register updates, run through the slave driver, the bus layer, the transaction
// state machine and the register file of a booted simulated core. After every input the register
// file must be consistent: the status register mirrors the interrupt registers, the line mirrors
// the status register, read-only registers keep their values, and a completed plain write
// transaction stored exactly its bytes.
//
// libFuzzer runs inside the firmware task (LLVMFuzzerRunDriver), so the core boots once.
#include <i2c_intercom/i2c_intercom.h>
#include <i2c_intercom/i2c_registers.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/chip/i2c_controller.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

// Plays the I2C master against a simulated chip running the real slave code, and aborts at the
// first broken rule. Inside the firmware task, main builds one Link, which installs the register
// map, and gives one_input to libFuzzer's driver. Each input starts with a reset, then its bytes
// are decoded by Input into operations that go over the bus or straight into the register file,
// with a consistency check after each. The Link outlives every input, so whatever an input leaves
// in the registers has to be undone by that reset.
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*user_callback)(const uint8_t* data, size_t size));

namespace {

using Segment = sim::I2cExternalMaster::Segment;
using Status = sim::I2cExternalMaster::Status;
using Outcome = sim::I2cExternalMaster::Outcome;

constexpr uint8_t kAddress = 0x69;
constexpr unsigned kIntPin = 35;

// Aborting makes libFuzzer treat the current input as a crash and keep it; the two numbers are
// printed in hex.
[[noreturn]] void fail(const char* what, unsigned a = 0, unsigned b = 0) {
    std::fprintf(stderr, "intercom fuzz: %s (0x%X, 0x%X)\n", what, a, b);
    std::abort();
}

struct Readable {
    uint16_t address;
    uint16_t value;
};
constexpr std::array<Readable, 4> kReadable = {
    {{0x0080, 0xA1B2}, {0x0200, 0x0000}, {0x0202, 0x1234}, {0x020A, 0x0000}}};
// Each entry is the even address of a 16-bit register. 0xFFFE is the last one in the address
// space, so more than two data bytes written there run past the end.
constexpr std::array<uint16_t, 6> kWritable = {0x0040, 0x0300, 0x0302, 0x0310, 0x0350, 0xFFFE};
// The bit field is the position in the status register at 0x0000 that is set while the register at
// address is nonzero.
struct Interrupt {
    uint16_t address;
    uint16_t mask;
    uint8_t bit;
};
constexpr std::array<Interrupt, 2> kInterrupts = {{{0x0100, 0x0180, 0}, {0x0110, 0x0190, 5}}};
constexpr uint16_t kRegionBase = 0x2000;
constexpr uint16_t kRegionLength = 6;
constexpr uint16_t kBufferBase = 0xF040;
constexpr uint16_t kBufferLength = 260;

std::array<uint8_t, kRegionLength> g_region{};
std::array<uint8_t, kBufferLength> g_buffer{};
uint32_t g_callbacks = 0;

// The register must already hold the new value when its callback runs, so the callback reads it
// back and compares.
void on_write(void*, uint16_t address, uint16_t value) {
    uint16_t stored = 0;
    if (!i2c_register_get(address, &stored) || stored != value) {
        fail("callback value differs from the register", address, value);
    }
    g_callbacks++;
}
// Offsets count from the region's base. The fuzzer deliberately starts outside the region too, so
// an offset past the end means the register file let a foreign address through.
bool region_read(void*, uint16_t offset, uint8_t* byte) {
    if (offset >= kRegionLength) {
        fail("region read out of range", offset);
    }
    *byte = g_region[offset];
    return true;
}
bool region_write(void*, uint16_t offset, uint8_t byte) {
    if (offset >= kRegionLength) {
        fail("region write out of range", offset);
    }
    g_region[offset] = byte;
    return true;
}
bool buffer_write(void*, uint16_t offset, uint8_t byte) {
    if (offset >= kBufferLength) {
        fail("buffer write out of range", offset);
    }
    g_buffer[offset] = byte;
    return true;
}

// Owns the chip, the master and the handle to the service. The chip is declared before the master
// because members are built in that order and the master is constructed from the chip's
// controller.
struct Link {
    sim::Chip chip;
    sim::I2cExternalMaster ap{chip.i2c_1, 1'000'000};
    I2CIntercom* intercom = nullptr;

    Link() {
        // The pull-up makes the line read high unless it is driven low, and check_consistency
        // takes low as asserted.
        chip.gpio.net(kIntPin).set_external_pull(sim::Pull::Up);
        chip.bus_cpu.set_log_enabled(false);  // millions of transactions: keep no record
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_cpu();
        MoltThread* srv =
            molt_thread_alloc_service("I2CIntercomSrv", 2048, i2c_intercom_srv, nullptr);
        molt_thread_start(srv);
        intercom = static_cast<I2CIntercom*>(molt_record_open(RECORD_I2C_INTERCOM));
        for (const Readable& r : kReadable) {
            i2c_register_add_readable(r.address, r.value);
        }
        for (uint16_t a : kWritable) {
            i2c_register_add_writable(a, 0, on_write, nullptr);
        }
        for (const Interrupt& i : kInterrupts) {
            i2c_register_add_interrupt(i.address, i.mask, i.bit);
        }
        i2c_register_add_region(kRegionBase, kRegionLength, region_read, region_write, nullptr);
        // This region has no read handler, which makes it write-only.
        i2c_register_add_region(kBufferBase, kBufferLength, nullptr, buffer_write, nullptr);
        // Setup is ended only after all registers and regions are in the map.
        i2c_intercom_setup_end(intercom);
        molt_delay_ms(2);
    }

    // Back to a known register file between inputs.
    void reset() {
        // With the full mask 0xFFFF every bit is replaced, so each register becomes 0 whatever it
        // held.
        for (uint16_t a : kWritable) {
            (void)i2c_register_update(a, 0, 0xFFFF);
        }
        // Pending interrupt bits are cleared by reading, as a master would do it. One byte read
        // clears only its own half of the register, so both addresses are read.
        for (const Interrupt& i : kInterrupts) {
            (void)i2c_register_update(i.mask, 0, 0xFFFF);
            // Keeps the bus interrupt from coming between the start and the commit of a read.
            molt::CriticalSection cs;
            uint8_t byte = 0;
            for (uint16_t a = i.address; a < i.address + 2; a++) {
                (void)i2c_register_read_start(a, &byte);
                (void)i2c_register_read_commit(a);
            }
        }
        // The last input may have ended on an odd transaction shape. State and address pointer are
        // shared with the interrupt, so they are put back while it is held off.
        molt::CriticalSection cs;
        intercom->state = I2CIntercomStateIdle;
        intercom->mem_address = 0;
        g_region.fill(0);
    }

    // Submits one transaction and waits for its end. The completion callback writes to locals by
    // reference, so the method must not return while the transaction is pending; it aborts
    // instead.
    Outcome transact(std::vector<Segment> segments, bool held_back) {
        bool done = false;
        Outcome outcome;
        ap.submit(kAddress, std::move(segments), [&](const Outcome& o) {
            outcome = o;
            done = true;
        });
        if (held_back) {
            molt::CriticalSection cs;
            // At most 2000 waits of 5 us, 10 ms in all, are spent with interrupts off. A read that
            // needs the interrupt to supply its bytes cannot finish here, so the limit lets it go
            // on in the loop below.
            for (int i = 0; i < 2000 && !done; i++) {
                molt_delay_us(5);
            }
        }
        for (int i = 0; i < 2000 && !done; i++) {
            molt_delay_ms(1);
        }
        if (!done) {
            fail("transaction never ended");
        }
        molt_delay_us(50);  // let the interrupt finish the transaction's tail
        return outcome;
    }

    // Two write transactions back to back while interrupts are held back (flash work): both
    // queue in the receive FIFO before the interrupt sees either.
    void transact_pair_held_back(std::vector<uint8_t> first, std::vector<uint8_t> second) {
        int done = 0;
        Status status = Status::Ok;
        {
            molt::CriticalSection cs;
            // The second write is submitted from the completion of the first, which fixes their
            // order on the bus and needs no interrupt on the firmware side between them.
            ap.submit(kAddress, {Segment{false, std::move(first), 0}}, [&](const Outcome& o) {
                done++;
                // Only a failure replaces the status, so a good second write cannot hide a failed
                // first one.
                status = o.status == Status::Ok ? status : o.status;
                ap.submit(kAddress, {Segment{false, std::move(second), 0}}, [&](const Outcome& o2) {
                    done++;
                    status = o2.status == Status::Ok ? status : o2.status;
                });
            });
            for (int i = 0; i < 2000 && done < 2; i++) {
                molt_delay_us(5);
            }
        }
        for (int i = 0; i < 2000 && done < 2; i++) {
            molt_delay_ms(1);
        }
        if (done < 2 || status != Status::Ok) {
            fail("held-back writes failed", done, static_cast<unsigned>(status));
        }
        molt_delay_us(50);
    }

    // Reads the register file directly rather than over the bus. The checks depend on this leaving
    // pending interrupt bits in place.
    uint16_t get(uint16_t address) {
        uint16_t v = 0;
        if (!i2c_register_get(address, &v)) {
            fail("register vanished", address);
        }
        return v;
    }

    // Rebuilds the expected status from the interrupt registers themselves: with 0x0100 and 0x0110
    // both nonzero it is bit 0 plus bit 5, 0x0021.
    void check_consistency() {
        const uint16_t status = get(0x0000);
        uint16_t expected = 0;
        for (const Interrupt& i : kInterrupts) {
            if (get(i.address) != 0) {
                expected |= static_cast<uint16_t>(1u << i.bit);
            }
        }
        if (status != expected) {
            fail("status register does not mirror the interrupt registers", status, expected);
        }
        const bool asserted = !chip.gpio.net(kIntPin).level();
        if (asserted != (status != 0)) {
            fail("interrupt line does not mirror the status register", asserted, status);
        }
        for (const Readable& r : kReadable) {
            if (get(r.address) != r.value) {
                fail("read-only register changed", r.address, get(r.address));
            }
        }
    }
};

// The driver's callback receives only data and size, so the Link is reached through this pointer.
// It is set before the driver starts.
Link* g_link = nullptr;

// Reads input bytes; past the end everything is 0.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    // An operation cut off by the end of the input is completed with zeros, so decoding never
    // fails halfway.
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

// An address the map knows most of the time, so that the fuzzer reaches registers quickly.
uint16_t pick_address(Input& in) {
    // The remainder by 8 picks the kind of address and the quotient picks the entry: 25 gives kind
    // 1 and entry 3, which is register 0x0310.
    const uint8_t sel = in.byte();
    switch (sel % 8) {
    case 0: return kReadable[sel / 8 % kReadable.size()].address;
    case 1: return kWritable[sel / 8 % kWritable.size()];
    case 2: return kInterrupts[sel / 8 % 2].address;
    case 3: return kInterrupts[sel / 8 % 2].mask;
    // Gives 0x2000 to 0x2007. The last two lie just behind the six-byte region.
    case 4: return static_cast<uint16_t>(kRegionBase + sel / 8 % (kRegionLength + 2));
    // Starts at offset 0 to 255 of 260, so a long write near the top runs over the buffer's end.
    case 5: return static_cast<uint16_t>(kBufferBase + in.byte());
    case 6: return static_cast<uint16_t>(0xFFFE + sel / 8 % 2);
    default: return in.word();
    }
}

bool is_plain_writable(uint16_t address) {
    for (uint16_t a : kWritable) {
        // Clearing bit 0 maps both byte addresses of a register to its even address: 0x0303
        // belongs to 0x0302.
        if ((address & ~1u) == a) {
            return true;
        }
    }
    return false;
}

// Write transactions that completed, in order: the last byte written to each plain register
// byte must be what it holds.
using Writes = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
// Other addresses are skipped, because writes to read-only registers, regions or unmapped space
// follow other rules.
void check_written(const Writes& writes) {
    std::map<uint16_t, uint8_t> last;
    for (const auto& [address, data] : writes) {
        for (size_t i = 0; i < data.size(); i++) {
            // Later writes replace earlier ones, so overlapping writes are judged by their final
            // bytes. The cast wraps the address: the third byte written at 0xFFFE counts for
            // 0x0000.
            last[static_cast<uint16_t>(address + i)] = data[i];
        }
    }
    for (const auto& [a, byte] : last) {
        if (!is_plain_writable(a)) {
            continue;
        }
        const uint16_t v = g_link->get(static_cast<uint16_t>(a & ~1u));
        // The even address holds the low byte and the odd one the high byte: writing 0x11, 0x22 at
        // 0x0300 must store 0x2211.
        const uint8_t stored = static_cast<uint8_t>((a & 1u) ? v >> 8 : v);
        if (stored != byte) {
            fail("written byte not stored", a, byte);
        }
    }
}

// Returns the bytes as sent on the bus and hands address and data back separately for
// check_written. The data is appended, so payload must come in empty.
std::vector<uint8_t> write_bytes(Input& in, size_t max, uint16_t* address,
                                 std::vector<uint8_t>* payload) {
    *address = pick_address(in);
    // The address goes out high byte first, unlike register data, which goes low byte first.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(*address >> 8),
                                  static_cast<uint8_t>(*address)};
    // The count runs from 0 to max; with 0 the transaction carries only the address.
    const size_t n = in.byte() % (max + 1);
    for (size_t i = 0; i < n; i++) {
        payload->push_back(in.byte());
    }
    bytes.insert(bytes.end(), payload->begin(), payload->end());
    return bytes;
}

int one_input(const uint8_t* data, size_t size) {
    Link& link = *g_link;
    link.reset();
    Input in{data, size};
    for (int ops = 0; ops < 32 && !in.empty(); ops++) {
        // The remainder by 6 selects the operation, and bit 7 independently holds interrupts back
        // in cases 0 and 3: 0x84 is a plain write with interrupts held back.
        const uint8_t op = in.byte();
        switch (op % 6) {
        case 0: {  // a plain write
            uint16_t address = 0;
            std::vector<uint8_t> payload;
            const Outcome o = link.transact({Segment{false, write_bytes(in, 12, &address, &payload), 0}},
                                            (op & 0x80) != 0);
            if (o.status != Status::Ok) {
                fail("plain write failed", static_cast<unsigned>(o.status));
            }
            // Checked at once, before a later operation can change the same registers.
            check_written({{address, payload}});
            break;
        }
        case 1: {  // two writes queued while interrupts are held back
            uint16_t a1 = 0;
            uint16_t a2 = 0;
            std::vector<uint8_t> p1;
            std::vector<uint8_t> p2;
            // Five data bytes and two address bytes per write keep the pair within 14 bytes, since
            // both have to wait in the receive FIFO together.
            std::vector<uint8_t> first = write_bytes(in, 5, &a1, &p1);
            std::vector<uint8_t> second = write_bytes(in, 5, &a2, &p2);
            link.transact_pair_held_back(std::move(first), std::move(second));
            check_written({{a1, p1}, {a2, p2}});
            break;
        }
        case 2: {  // a register read
            const uint16_t address = pick_address(in);
            const size_t n = 1 + in.byte() % 8;
            // The address is written first and a repeated start turns to reading. If it hits an
            // interrupt register, the read clears bits, and the consistency check then expects
            // status and line to follow.
            const Outcome o = link.transact(
                {Segment{false, {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)}, 0},
                 Segment{true, {}, n}},
                false);
            if (o.status != Status::Ok || o.read.size() != n) {
                fail("register read failed", static_cast<unsigned>(o.status));
            }
            break;
        }
        case 3: {  // any shape: 1..3 segments joined by repeated starts
            std::vector<Segment> segments;
            const unsigned count = 1 + in.byte() % 3;
            for (unsigned s = 0; s < count; s++) {
                const uint8_t shape = in.byte();
                // Bit 0 chooses the direction and the higher bits the length: shape 11 is a read
                // of 1 + 5 = 6 bytes. A read always asks for at least one byte.
                if (shape & 1) {
                    segments.push_back(Segment{true, {}, static_cast<size_t>(1 + shape / 2 % 6)});
                } else {
                    std::vector<uint8_t> bytes;
                    // Lengths 0 to 7 include a write without any bytes and one with half an
                    // address.
                    const size_t n = shape / 2 % 8;
                    for (size_t i = 0; i < n; i++) {
                        // With bit 7 set, the first two bytes are fixed to the writable register
                        // 0x0300 and use up no input. Shape 0x88 sends 03 00 and then two input
                        // bytes.
                        bytes.push_back(i < 2 && (shape & 0x80) ? static_cast<uint8_t>(i == 0 ? 0x03 : 0x00)
                                                                : in.byte());
                    }
                    segments.push_back(Segment{false, bytes, 0});
                }
            }
            // Sometimes while interrupts are held back: a read then waits, stretched, until
            // they come back.
            const Outcome o = link.transact(std::move(segments), (op & 0x80) != 0);
            if (o.status != Status::Ok) {
                fail("transaction failed", static_cast<unsigned>(o.status));
            }
            break;
        }
        case 4: {  // a service raises interrupt bits
            const Interrupt& i = kInterrupts[in.byte() % 2];
            // An earlier write may have set mask bits, so a raise can leave the register
            // unchanged. The check therefore works from what the register holds, not from the bits
            // raised here.
            i2c_register_set_interrupt(i.address, in.word());
            break;
        }
        default: {  // a service publishes state into a register
            const uint16_t address = kWritable[in.byte() % kWritable.size()];
            const uint16_t value = in.word();
            const uint16_t mask = in.word();
            const uint16_t before = link.get(address);
            const bool changed = i2c_register_update(address, value, mask);
            const uint16_t after = link.get(address);
            // Only masked bits may change: 0x00F0 updated with value 0x0F0F and mask 0x00FF
            // becomes 0x000F. The return value must tell whether the stored value differs, so
            // rewriting the same bits reports false.
            if (after != static_cast<uint16_t>((before & ~mask) | (value & mask)) ||
                changed != (after != before)) {
                fail("update result wrong", address, after);
            }
            break;
        }
        }
        // Runs after every operation, so a failure points at the operation that caused it.
        link.check_consistency();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int result = 0;
    const molt::testing::Run run = molt::testing::run(
        [&] {
            // Built inside the firmware task because its constructor starts threads and sleeps.
            g_link = new Link();
            result = LLVMFuzzerRunDriver(&argc, &argv, one_input);
        },
        molt::testing::kDefaultPriority, UINT64_MAX / 4);
    // A halt can leave result at 0, so it is reported with the firmware's log and turned into a
    // failing exit code.
    if (run.halted) {
        std::fprintf(stderr, "intercom fuzz: the firmware halted: %s\n%s\n", run.message.c_str(),
                     run.log.c_str());
        return 1;
    }
    return result;
}
