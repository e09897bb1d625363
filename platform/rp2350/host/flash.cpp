// Flash erase and program, safe execution and the boot ROM's calls over the simulated flash,
// OTP and boot ROM.
#include "host.h"

#include <platform/rp2350/bootrom.h>
#include <platform/rp2350/flash.h>
#include <platform/rp2350/irq.h>

#include <kernel/krn.h>

#include <cstring>

using namespace platform_host;

namespace {

// Carries out flash, OTP and boot ROM calls on the simulated chip after checking their arguments.
// Erase and program first spend the configured busy time and then change the contents.
// flash_safe_execute runs a function with interrupts masked, while flash_range_program_irq_on
// works page by page and leaves one interrupt line enabled. Bad arguments halt the simulation in
// the flash calls, but come back as error codes from the rom_ calls that return a result.
void check_flash_result(sim::Flash::Result r, const char* what) {
    switch (r) {
    case sim::Flash::Result::Ok:
    case sim::Flash::Result::PowerCut:  // not reached: the cut halts the core
        return;
    case sim::Flash::Result::Misaligned:
        fail(what);
    case sim::Flash::Result::OutOfRange:
        fail(what);
    }
}

// One flag for each boot ROM lock, true while held. Static storage starts as false, so the locks
// begin free.
bool g_locks[3];

}  // namespace

extern "C" void flash_range_erase(uint32_t flash_offs, size_t count) {
    enter();
    sim::Flash& f = *chip().flash;
    // Both values must be multiples of the sector: offset 8192 with size 4096 passes, the same
    // offset with size 100 does not.
    if (flash_offs % FLASH_SECTOR_SIZE || count % FLASH_SECTOR_SIZE) {
        fail("flash_range_erase: offset and size must be whole 4096-byte sectors");
    }
    // Compares with the space left instead of adding, since offset plus size could wrap. The first
    // test keeps the subtraction from going below zero: in a 4 MiB flash, offset 0x3FF000 leaves
    // 0x1000 bytes.
    if (flash_offs > f.size() || count > f.size() - flash_offs) {
        fail("flash_range_erase: beyond the end of flash");
    }
    // The wait grows with the number of sectors, so 8192 bytes take two erase times. A configured
    // time of 0 skips it.
    if (f.erase_time_us()) {
        // The flash is busy (and the code runs from RAM): interrupts wait if masked.
        simcore::busy_wait_us(uint64_t{f.erase_time_us()} * (count / FLASH_SECTOR_SIZE));
    }
    // The contents change only after the wait, so an interrupt served during it still finds the
    // old data.
    check_flash_result(f.erase(flash_offs, count), "flash_range_erase: refused");
}

extern "C" void flash_range_program(uint32_t flash_offs, const uint8_t* data, size_t count) {
    enter();
    sim::Flash& f = *chip().flash;
    // A null pointer is accepted only together with a size of 0.
    if (!data && count) {
        fail("flash_range_program: no data");
    }
    if (flash_offs % FLASH_PAGE_SIZE || count % FLASH_PAGE_SIZE) {
        fail("flash_range_program: offset and size must be whole 256-byte pages");
    }
    if (flash_offs > f.size() || count > f.size() - flash_offs) {
        fail("flash_range_program: beyond the end of flash");
    }
    if (f.program_time_us()) {
        simcore::busy_wait_us(uint64_t{f.program_time_us()} * (count / FLASH_PAGE_SIZE));
    }
    check_flash_result(f.program(flash_offs, data, count), "flash_range_program: refused");
}

// Holds every enabled line but one, and the tick, for the time the flash is busy with a page;
// the release lets them in again, pending ones first.
class HeldInterrupts {
public:
    // Remembers only the lines it switches off itself, so the release cannot enable one that was
    // already off. The line let in is left as it is and must have been enabled by the caller.
    explicit HeldInterrupts(unsigned let_in) {
        for (unsigned line = 0; line < simcore::kIrqLines; line++) {
            if (line != let_in && simcore::irq_is_enabled(line)) {
                // One bit per line in 64 bits, so the scheme holds for at most 64 lines.
                held_ |= uint64_t{1} << line;
                simcore::irq_set_enabled(line, false);
            }
        }
        simcore::tick_hold(true);
    }
    ~HeldInterrupts() {
        for (unsigned line = 0; line < simcore::kIrqLines; line++) {
            if (held_ & (uint64_t{1} << line)) {
                simcore::irq_set_enabled(line, true);
            }
        }
        simcore::tick_hold(false);
        // Comes last, when the held lines and the tick are all back, so that what became pending
        // meanwhile can be served in its proper order.
        simcore::switch_point();
    }
    // A copy would release the same lines a second time, possibly in the middle of another hold.
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

private:
    uint64_t held_ = 0;
};

extern "C" void flash_range_program_irq_on(uint32_t flash_offs, const uint8_t* data,
                                           size_t count, uint irq_num) {
    enter();
    sim::Flash& f = *chip().flash;
    if (!data && count) {
        fail("flash_range_program_irq_on: no data");
    }
    if (flash_offs % FLASH_PAGE_SIZE || count % FLASH_PAGE_SIZE) {
        fail("flash_range_program_irq_on: offset and size must be whole 256-byte pages");
    }
    if (flash_offs > f.size() || count > f.size() - flash_offs) {
        fail("flash_range_program_irq_on: beyond the end of flash");
    }
    if (irq_num >= NUM_IRQS) {
        fail("flash_range_program_irq_on: line out of range");
    }
    // A scheduler that has not been started passes as well as a suspended one; only the running
    // state is refused.
    if (krn_get_scheduler_state() == KrnSchedulerRunning) {
        fail("flash_range_program_irq_on: the scheduler must be suspended");
    }
    uint8_t page[FLASH_PAGE_SIZE];
    // One pass per page: 512 bytes take two passes, and the held interrupts get in between them.
    for (size_t done = 0; done < count; done += FLASH_PAGE_SIZE) {
        // The command carries the page's bytes: what the caller's buffer holds now is programmed.
        std::memcpy(page, data + done, FLASH_PAGE_SIZE);
        {
            // Lives for one page only, so a held interrupt waits about one page's programming time
            // rather than that of the whole range.
            const HeldInterrupts held(irq_num);
            if (f.program_time_us()) {
                // The flash is busy; the one line let in runs (its handler is in RAM) if nothing
                // masks it.
                simcore::busy_wait_us(f.program_time_us());
            }
            // Programs from the copy, so a handler that refills the caller's buffer during the
            // wait does not alter this page. It can still alter the pages not yet copied.
            check_flash_result(f.program(static_cast<uint32_t>(flash_offs + done), page,
                                         FLASH_PAGE_SIZE),
                               "flash_range_program_irq_on: refused");
        }
    }
}

// Calls func once, on the calling core, before returning. The result is PICO_OK whatever func did,
// so func must report its own errors through param.
extern "C" int flash_safe_execute(void (*func)(void*), void* param,
                                  uint32_t enter_exit_timeout_ms) {
    enter();
    (void)enter_exit_timeout_ms;  // core 1 is parked in its boot ROM: nothing to wait for
    if (!func) {
        fail("flash_safe_execute: no function");
    }
    // Keeping the earlier mask lets a caller that already had interrupts masked find them still
    // masked afterwards.
    const uint32_t saved = save_and_disable_interrupts();
    func(param);
    restore_interrupts(saved);
    return PICO_OK;
}

// ---- boot ROM ----

extern "C" bool bootrom_try_acquire_lock(uint lock_num) {
    if (lock_num >= 3) {
        fail("bootrom: lock out of range");
    }
    // Does not wait: a held lock gives false at once, and since no owner is recorded, this
    // includes a second try by the holder.
    if (g_locks[lock_num]) {
        return false;
    }
    g_locks[lock_num] = true;
    return true;
}

extern "C" void bootrom_release_lock(uint lock_num) {
    if (lock_num >= 3) {
        fail("bootrom: lock out of range");
    }
    g_locks[lock_num] = false;
}

extern "C" int rom_get_partition_table_info(uint32_t* out, uint32_t out_words, uint32_t flags) {
    enter();
    if (!out || out_words == 0) {
        return BOOTROM_ERROR_BUFFER_TOO_SMALL;
    }
    const uint32_t supported = PT_INFO_PARTITION_LOCATION_AND_FLAGS | PT_INFO_PARTITION_ID;
    // Unknown flags are refused, because the caller could not tell where the words it asked for
    // would lie.
    if (flags & ~supported) {
        return BOOTROM_ERROR_INVALID_ARG;
    }
    const auto& table = chip().boot_rom.partition_table();
    uint32_t n = 0;
    out[n++] = flags;
    // Words per partition: 4 with both flags, 2 with one. A buffer of 10 words then holds the
    // flags word and two whole partitions, and the call returns 9.
    const uint32_t per = ((flags & PT_INFO_PARTITION_LOCATION_AND_FLAGS) ? 2u : 0u) +
                         ((flags & PT_INFO_PARTITION_ID) ? 2u : 0u);
    for (const sim::Partition& p : table) {
        if (n + per > out_words) {
            break;  // only whole partitions are returned
        }
        if (flags & PT_INFO_PARTITION_LOCATION_AND_FLAGS) {
            out[n++] = p.location();
            out[n++] = p.flags;
        }
        if (flags & PT_INFO_PARTITION_ID) {
            // The 64-bit id goes out low word first, unlike the chip's unique id in
            // rom_get_sys_info.
            out[n++] = static_cast<uint32_t>(p.id);
            out[n++] = static_cast<uint32_t>(p.id >> 32);
        }
    }
    return static_cast<int>(n);
}

extern "C" int rom_get_sys_info(uint32_t* out, uint32_t out_words, uint32_t flags) {
    enter();
    if (!out || out_words == 0) {
        return BOOTROM_ERROR_BUFFER_TOO_SMALL;
    }
    uint32_t n = 0;
    // Unsupported flags are dropped rather than refused, so the caller must read this word to
    // learn which parts follow.
    out[n++] = flags & (SYS_INFO_CHIP_INFO | SYS_INFO_BOOT_INFO);
    if (flags & SYS_INFO_CHIP_INFO) {
        // A part that does not fit is an error, not a shorter answer, and the words already
        // written stay in the buffer. Asking for both parts needs 1 + 3 + 4 = 8 words.
        if (n + 3 > out_words) {
            return BOOTROM_ERROR_BUFFER_TOO_SMALL;
        }
        const uint64_t uid = chip().config().unique_id;
        out[n++] = 0;  // package: QFN80
        // The high half comes first: an id of 0x1122334455667788 gives 0x11223344 and then
        // 0x55667788.
        out[n++] = static_cast<uint32_t>(uid >> 32);
        out[n++] = static_cast<uint32_t>(uid);
    }
    if (flags & SYS_INFO_BOOT_INFO) {
        if (n + 4 > out_words) {
            return BOOTROM_ERROR_BUFFER_TOO_SMALL;
        }
        for (uint32_t w : chip().boot_rom.boot_info_words()) {
            out[n++] = w;
        }
    }
    return static_cast<int>(n);
}

extern "C" int rom_func_otp_access(uint8_t* buf, uint32_t buf_len, otp_cmd_t cmd) {
    enter();
    const uint32_t row0 = cmd.flags & OTP_CMD_ROW_BITS;
    const bool write = cmd.flags & OTP_CMD_WRITE_BITS;
    const bool ecc = cmd.flags & OTP_CMD_ECC_BITS;
    if (cmd.flags & ~(OTP_CMD_ROW_BITS | OTP_CMD_WRITE_BITS | OTP_CMD_ECC_BITS)) {
        return BOOTROM_ERROR_INVALID_ARG;
    }
    // A row holds 2 data bytes with error correction and takes 4 bytes raw, so an 8-byte buffer
    // covers four rows or two.
    const uint32_t width = ecc ? 2 : 4;
    if (!buf || buf_len % width) {
        return BOOTROM_ERROR_BAD_ALIGNMENT;
    }
    const uint32_t rows = buf_len / width;
    // The whole range is checked before the loop, so a request running past the last row writes
    // nothing.
    if (row0 + rows > NUM_OTP_ROWS) {
        return BOOTROM_ERROR_INVALID_ADDRESS;
    }
    sim::Otp& otp = *chip().otp;
    for (uint32_t i = 0; i < rows; i++) {
        uint8_t* p = buf + i * width;
        const unsigned row = row0 + i;
        if (write) {
            sim::Otp::Result r;
            if (ecc) {
                // The low byte comes first: bytes 0x34, 0x12 are written as 0x1234, and the read
                // below splits the value the same way.
                r = otp.write_ecc(row, static_cast<uint16_t>(p[0] | (p[1] << 8)));
            } else {
                uint32_t v;
                // Copied bytewise because buf need not be aligned for a 32-bit access.
                memcpy(&v, p, 4);
                r = otp.write_raw(row, v);
            }
            // Stops at the first refused row. Rows written before it stay written, as OTP cannot
            // be taken back, so a failed call may have done part of its work.
            if (r != sim::Otp::Result::Ok) {
                return BOOTROM_ERROR_UNSUPPORTED_MODIFICATION;
            }
        } else if (ecc) {
            const uint16_t v = otp.read_ecc(row);
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
        } else {
            const uint32_t v = otp.read_raw(row);
            memcpy(p, &v, 4);
        }
    }
    return BOOTROM_OK;
}

extern "C" void rom_flash_flush_cache(void) { enter(); }

extern "C" void rom_reset_usb_boot(uint32_t usb_activity_gpio_pin_mask,
                                   uint32_t disable_interface_mask) {
    enter();
    (void)usb_activity_gpio_pin_mask;
    (void)disable_interface_mask;
    // Only the kind of reset is passed on; the activity pin and interface masks have no effect
    // here.
    chip().request_reset(sim::ResetKind::UsbBoot);
}
