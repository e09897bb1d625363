// The register file: a sorted table of registers (binary search, no allocation on lookup) and
// up to four regions. The table grows outside any critical section: a larger copy is built
// first and swapped in inside one, so the I2C interrupt never sees a table being moved and the
// heap is never asked for memory with interrupts masked.
#include <i2c_intercom/i2c_registers.h>
#include <platform/rp2350/ram_func.h>

#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt_hal/gpio.h>
#include <molt_hal/resources.h>

#include <algorithm>
#include <array>
#include <new>

namespace {

// Keeps the register values and regions behind the host's byte accesses. Setup code adds registers
// and regions, each checked against those already there, so an address has at most one owner. The
// byte accessors look for a region first, then for the register at the even address, where bit 0
// picks the half. An interrupt register is tied to a mask register and to one bit of the status
// register, and raising or clearing it also drives the interrupt line. Threads and the bus
// interrupt share the store, so accesses need a critical section.
struct Entry {
    uint16_t address = 0;
    I2CReg reg{};
    bool has_interrupt = false;
    I2CInterruptInfo interrupt{};
    I2CRegisterCallbackWithContext callback{};
};

struct I2CRegisters {
    molt::Vector<Entry> map;  // sorted by address
    std::array<I2CRegion, I2C_REGISTER_MAX_REGIONS> regions{};
    size_t region_count = 0;
};

// Null until i2c_registers_init; store() turns any earlier use into a failed check.
I2CRegisters* g_registers = nullptr;

PLATFORM_RAM_FUNC I2CRegisters& store() {
    molt_check(g_registers != nullptr);
    return *g_registers;
}

// Narrows to the first entry not below the address, then tests for equality. With entries 0, 2 and
// 6, a search for 4 ends at 6 and gives null. The result points into the table, so it is valid
// only until the next insert swaps that table out.
PLATFORM_RAM_FUNC Entry* find(I2CRegisters& s, uint16_t address) {
    // A binary search by hand: the library's would run from flash.
    Entry* entries = s.map.data();
    size_t lo = 0, hi = s.map.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (entries[mid].address < address) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < s.map.size() && entries[lo].address == address ? &entries[lo] : nullptr;
}

// The end is exclusive and kept in 32 bits: base 0xFF00 with length 0x100 ends at 0x10000, which
// 16 bits would turn into 0.
PLATFORM_RAM_FUNC const I2CRegion* find_region(const I2CRegisters& s, uint32_t address) {
    for (size_t i = 0; i < s.region_count; i++) {
        const I2CRegion& r = s.regions[i];
        if (address >= r.base && address < uint32_t{r.base} + r.length) {
            return &r;
        }
    }
    return nullptr;
}

// Regions are looked up first, so a register inside one could never be reached by the host.
void check_register_address(const I2CRegisters& s, uint16_t address) {
    molt_check((address & 1u) == 0);
    molt_check(find_region(s, address) == nullptr);
    molt_check(find_region(s, address + 1u) == nullptr);
}

// Adds `entry`; the address must be free.
void insert(const Entry& entry) {
    I2CRegisters& s = store();
    molt::Vector<Entry> grown;
    // Room for the old entries plus one means that the inserts below cannot reallocate inside the
    // critical section.
    grown.reserve(s.map.size() + 1);  // the only allocation, interrupts enabled
    {
        molt::CriticalSection cs;
        check_register_address(s, entry.address);
        molt_check(find(s, entry.address) == nullptr);
        auto pos = std::lower_bound(s.map.begin(), s.map.end(), entry.address,
                                    [](const Entry& e, uint16_t a) { return e.address < a; });
        grown.insert(grown.end(), s.map.begin(), pos);
        grown.push_back(entry);
        grown.insert(grown.end(), pos, s.map.end());
        s.map.swap(grown);
    }
    // `grown` now holds the old table and frees it here, outside the critical section.
}

// The two pins move in opposite directions: asserting pulls gpio_cpu_int low and drives gpio_m40
// high.
PLATFORM_RAM_FUNC void assert_line(bool asserted) {
    molt_hal_gpio_write_open_drain(&gpio_cpu_int, !asserted);
    molt_hal_gpio_write(&gpio_m40, asserted);
}

}  // namespace

extern "C" void i2c_registers_init(void) {
    molt_check(g_registers == nullptr);
    molt_hal_gpio_init(&gpio_cpu_int, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
    molt_hal_gpio_write_open_drain(&gpio_cpu_int, true);
    molt_hal_gpio_init(&gpio_m40, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    molt_hal_gpio_write(&gpio_m40, false);
    void* memory = molt_malloc(sizeof(I2CRegisters));
    g_registers = new (memory) I2CRegisters();
    i2c_register_add_readable(I2C_REGISTER_STATUS_ADDRESS, 0);
}

// Only host writes are refused; i2c_register_update ignores the flags and can still change the
// value.
extern "C" void i2c_register_add_readable(uint16_t address, uint16_t default_value) {
    Entry e;
    e.address = address;
    e.reg = {I2CRegFlagRead, default_value};
    insert(e);
}

// The default is stored without running the callback. The context pointer is kept, so it must stay
// valid as long as the register exists.
extern "C" void i2c_register_add_writable(uint16_t address, uint16_t default_value,
                                          I2CRegisterCallback write_callback,
                                          void* write_callback_context) {
    Entry e;
    e.address = address;
    e.reg = {I2CRegFlagRead | I2CRegFlagWrite, default_value};
    e.callback = {write_callback, write_callback_context};
    insert(e);
}

extern "C" void i2c_register_add_interrupt(uint16_t address, uint16_t mask_address,
                                           uint8_t status_register_bit) {
    molt_check(status_register_bit < 16);
    molt_check(address != mask_address);
    Entry reg;
    reg.address = address;
    reg.reg = {I2CRegFlagRead | I2CRegFlagReadToClear | I2CRegFlagInterrupt, 0};
    reg.has_interrupt = true;
    reg.interrupt = {mask_address, status_register_bit};
    Entry mask;
    mask.address = mask_address;
    mask.reg = {I2CRegFlagRead | I2CRegFlagWrite, 0};
    // The mask goes in first, so an interrupt register that can be found already has the mask that
    // i2c_register_set_interrupt demands.
    insert(mask);
    insert(reg);
}

extern "C" void i2c_register_add_region(uint16_t base, uint16_t length, I2CRegionRead read,
                                        I2CRegionWrite write, void* context) {
    I2CRegisters& s = store();
    molt::CriticalSection cs;
    molt_check(length != 0);
    molt_check((base & 1u) == 0);
    const uint32_t end = uint32_t{base} + length;
    molt_check(end <= 0x10000u);
    molt_check(s.region_count < I2C_REGISTER_MAX_REGIONS);
    for (size_t i = 0; i < s.region_count; i++) {
        const I2CRegion& r = s.regions[i];
        // Ranges may touch but not overlap. A region at 0x100 of length 0x10 allows registers at
        // 0xFE and 0x110, but not at 0x10E.
        molt_check(end <= r.base || base >= uint32_t{r.base} + r.length);
    }
    for (const Entry& e : s.map) {
        // A register covers its address and the next.
        molt_check(uint32_t{e.address} + 2u <= base || e.address >= end);
    }
    s.regions[s.region_count++] = {base, length, read, write, context};
}

// Masked bits are discarded, not held back, so clearing the mask later does not raise them. With
// value 0x0001, bits 0x0006 and mask 0x0004 the register becomes 0x0003. Bits already pending
// assert the line again even if all new ones are masked.
extern "C" void i2c_register_set_interrupt(uint16_t interrupt_address, uint16_t interrupt_bits) {
    I2CRegisters& s = store();
    molt::CriticalSection cs;
    Entry* e = find(s, interrupt_address);
    molt_check(e != nullptr && e->has_interrupt);
    Entry* mask = find(s, e->interrupt.mask_reg);
    molt_check(mask != nullptr);
    Entry* status = find(s, I2C_REGISTER_STATUS_ADDRESS);
    molt_check(status != nullptr);
    e->reg.value = static_cast<uint16_t>(e->reg.value | (interrupt_bits & ~mask->reg.value));
    if (e->reg.value != 0) {
        status->reg.value =
            static_cast<uint16_t>(status->reg.value | (1u << e->interrupt.status_register_bit));
        assert_line(true);
    }
}

// Changes the value alone: no callback runs and the interrupt line is not touched. Value 0x00FF
// with mask 0x000F turns 0x1234 into 0x123F.
extern "C" bool i2c_register_update(uint16_t address, uint16_t value, uint16_t mask) {
    I2CRegisters& s = store();
    molt::CriticalSection cs;
    Entry* e = find(s, address);
    molt_check(e != nullptr);
    const auto updated = static_cast<uint16_t>((e->reg.value & ~mask) | (value & mask));
    const bool changed = updated != e->reg.value;
    e->reg.value = updated;
    return changed;
}

// Has no read-to-clear effect. Odd addresses and region addresses give false, as only the register
// table is searched.
extern "C" bool i2c_register_get(uint16_t address, uint16_t* value) {
    molt_check(value != nullptr);
    I2CRegisters& s = store();
    molt::CriticalSection cs;
    const Entry* e = find(s, address);
    if (e == nullptr) {
        return false;
    }
    *value = e->reg.value;
    return true;
}

extern "C" PLATFORM_RAM_FUNC bool i2c_register_read_start(uint16_t address, uint8_t* byte) {
    I2CRegisters& s = store();
    if (const I2CRegion* r = find_region(s, address)) {
        if (r->read == nullptr) {
            return false;
        }
        return r->read(r->context, static_cast<uint16_t>(address - r->base), byte);
    }
    // Both bytes lead to the same entry: with 0x1234 at 0x0102, address 0x0102 gives 0x34 and
    // 0x0103 gives 0x12.
    const Entry* e = find(s, static_cast<uint16_t>(address & ~1u));
    if (e == nullptr || !(e->reg.flags & I2CRegFlagRead)) {
        return false;
    }
    *byte = static_cast<uint8_t>((address & 1u) ? e->reg.value >> 8 : e->reg.value);
    return true;
}

extern "C" PLATFORM_RAM_FUNC bool i2c_register_read_commit(uint16_t address) {
    I2CRegisters& s = store();
    if (find_region(s, address) != nullptr) {
        return true;
    }
    Entry* e = find(s, static_cast<uint16_t>(address & ~1u));
    if (e == nullptr) {
        return false;
    }
    if (!(e->reg.flags & I2CRegFlagReadToClear)) {
        return true;
    }
    // Clears just the half that was sent. From 0x0103, the low byte leaves 0x0100 and the status
    // bit stays; the high byte then leaves 0 and the status bit goes.
    e->reg.value &= (address & 1u) ? 0x00FFu : 0xFF00u;
    if ((e->reg.flags & I2CRegFlagInterrupt) && e->has_interrupt && e->reg.value == 0) {
        Entry* status = find(s, I2C_REGISTER_STATUS_ADDRESS);
        if (status != nullptr) {
            status->reg.value = static_cast<uint16_t>(
                status->reg.value & ~(1u << e->interrupt.status_register_bit));
            // Other interrupt registers may still be pending, so the line is released only with
            // the last status bit.
            if (status->reg.value == 0) {
                assert_line(false);
            }
        }
    }
    return true;
}

extern "C" PLATFORM_RAM_FUNC bool i2c_register_write(uint16_t address, uint8_t byte) {
    I2CRegisters& s = store();
    if (const I2CRegion* r = find_region(s, address)) {
        if (r->write == nullptr) {
            return false;
        }
        return r->write(r->context, static_cast<uint16_t>(address - r->base), byte);
    }
    const uint16_t reg_address = static_cast<uint16_t>(address & ~1u);
    Entry* e = find(s, reg_address);
    if (e == nullptr || !(e->reg.flags & I2CRegFlagWrite)) {
        return false;
    }
    if ((address & 1u) == 0) {
        e->reg.value = static_cast<uint16_t>((e->reg.value & 0xFF00u) | byte);
        return true;
    }
    // The high byte completes a register write, so the host sends the low byte first. A low byte
    // alone changes the value but runs no callback; a high byte alone reports it joined to the
    // current low byte.
    e->reg.value = static_cast<uint16_t>((e->reg.value & 0x00FFu) | (uint16_t{byte} << 8));
    if (e->callback.callback != nullptr) {
        e->callback.callback(e->callback.context, reg_address, e->reg.value);
    }
    return true;
}
