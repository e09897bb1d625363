// Partitions, the running slot, slot validity and invalidation, the version item walk, and
// erase and program, on the simulated chip.
#include <gtest/gtest.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/flash.h>
#include <platform/rp2350/bootrom.h>
#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <sim/chip/chip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "hal_fixture.h"

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;
using Bytes = std::vector<uint8_t>;

// Offsets from the start of flash, in 4096-byte sectors. Slot A is 1022 sectors long, so it covers
// sectors 2 to 1023 and ends exactly where slot B begins.
constexpr uint32_t kSlotA = 2 * 4096;  // the board's default table
constexpr uint32_t kSlotB = 1024 * 4096;
constexpr uint32_t kStorage = 2048 * 4096;

using FlashTest = molt_hal::testing::HalTest;

// Appends the low byte first, the order load_word expects on a little-endian host. 0x00000248
// becomes 48 02 00 00, so the type byte 0x48 comes first and the size byte 2 follows it.
void push_word(Bytes& b, uint32_t w) {
    for (int i = 0; i < 4; i++) {
        b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
}

// A buffer of `size` bytes (0xFF) with the boot ROM's minimal block at `at`.
Bytes image_with_block_at(size_t size, size_t at, uint16_t major, uint16_t minor) {
    Bytes image(size, 0xFF);
    const Bytes block = sim::BootRom::build_image_block(major, minor);
    // The copy is clipped at the end of the buffer, which lets a case cut a block short. With size
    // 3456 and at 3452, just the four bytes of the start marker are written.
    if (at < size) {
        std::memcpy(image.data() + at, block.data(), std::min(block.size(), size - at));
    }
    return image;
}

// Each table entry gives a first sector, an inclusive last sector and, in its fourth field, the id
// that is looked up. {2, 9, 0, 0} therefore starts at 2 * 4096 = 8192 and spans 9 - 2 + 1 = 8
// sectors. The position in the table does not decide the match, but a fourth entry is not
// considered, and 0x700000001 matches id 1 through its low word.
TEST_F(FlashTest, PartitionLookupFollowsTheTableIds) {
    struct Case {
        const char* name;
        std::vector<sim::Partition> table;
        FlashPartitionId id;
        bool found;
        uint32_t base, size;
    };
    const std::vector<Case> cases = {
        {"default A", sim::BootRom::default_table(), FlashPartitionIdFwA, true, kSlotA,
         1022 * 4096},
        {"default B", sim::BootRom::default_table(), FlashPartitionIdFwB, true, kSlotB,
         1022 * 4096},
        {"default storage", sim::BootRom::default_table(), FlashPartitionIdStorage, true, kStorage,
         64 * 4096},
        {"two partitions: A",
         {{2, 9, 0, 0}, {10, 17, 0, 1}},
         FlashPartitionIdFwA,
         true,
         8192,
         8 * 4096},
        {"two partitions: no storage",
         {{2, 9, 0, 0}, {10, 17, 0, 1}},
         FlashPartitionIdStorage,
         false,
         0,
         0},
        {"ids out of order",
         {{2, 9, 0, 2}, {10, 17, 0, 0}, {18, 25, 0, 1}},
         FlashPartitionIdStorage,
         true,
         8192,
         8 * 4096},
        {"high id word ignored",
         {{2, 9, 0, 0}, {10, 17, 0, 0x700000001ull}},
         FlashPartitionIdFwB,
         true,
         10 * 4096,
         8 * 4096},
        {"only the first three count",
         {{2, 9, 0, 0}, {10, 17, 0, 1}, {18, 25, 0, 7}, {26, 30, 0, 2}},
         FlashPartitionIdStorage,
         false,
         0,
         0},
        {"empty table", {}, FlashPartitionIdFwA, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip->boot_rom.set_partition_table(c.table);
        run_ok([&] {
            // Values that no case expects, so a lookup that returns true without filling its
            // outputs fails the comparisons below.
            uint32_t base = 0xDEAD, size = 0xBEEF;
            EXPECT_EQ(molt_hal_flash_get_partition_info(c.id, &base, &size), c.found);
            if (c.found) {
                EXPECT_EQ(base, c.base);
                EXPECT_EQ(size, c.size);
                // Either output may be left out.
                EXPECT_TRUE(molt_hal_flash_get_partition_info(c.id, nullptr, &size));
                EXPECT_TRUE(molt_hal_flash_get_partition_info(c.id, &base, nullptr));
            }
        });
    }
}

// The lookup must report failure while the lock is held, not wait for it: this body holds the lock
// itself, so waiting would never end. The second lookup succeeds with the same arguments, which
// ties the failure to the lock and also shows that both outputs may be null at once.
TEST_F(FlashTest, PartitionLookupFailsWhileTheBootRomIsBusy) {
    run_ok([] {
        ASSERT_TRUE(bootrom_try_acquire_lock(BOOTROM_LOCK_FLASH_OP));
        EXPECT_FALSE(molt_hal_flash_get_partition_info(FlashPartitionIdStorage, nullptr, nullptr));
        bootrom_release_lock(BOOTROM_LOCK_FLASH_OP);
        EXPECT_TRUE(molt_hal_flash_get_partition_info(FlashPartitionIdStorage, nullptr, nullptr));
    });
}

// Both slots hold a block with major 0x10, and the higher minor, 4 against 3, makes the boot ROM
// choose slot B. With that block erased, slot A is the one left to start.
TEST_F(FlashTest, ActiveSlotIsTheOneTheBootRomStarted) {
    put(kSlotA, sim::BootRom::build_image_block(0x10, 3));
    put(kSlotB, sim::BootRom::build_image_block(0x10, 4));
    boot();
    run_ok([] {
        // Preset to an id that is not a firmware slot, so an output left unwritten cannot pass for
        // the right answer.
        FlashPartitionId id = FlashPartitionIdStorage;
        ASSERT_TRUE(molt_hal_flash_get_active_fw_partition(&id));
        EXPECT_EQ(id, FlashPartitionIdFwB);
    });
    // One sector is enough, because the block was put at the very start of the slot.
    ASSERT_EQ(chip->flash->erase(kSlotB, 4096), sim::Flash::Result::Ok);
    // The active slot is settled at boot, so the erase shows up in the answer only after another
    // reset.
    boot();
    run_ok([] {
        FlashPartitionId id = FlashPartitionIdStorage;
        ASSERT_TRUE(molt_hal_flash_get_active_fw_partition(&id));
        EXPECT_EQ(id, FlashPartitionIdFwA);
    });
}

// Nothing is put into flash here, so the boot ROM finds no image to start. The call must return
// false, leave the caller's id as it was and log the partition number -1.
TEST_F(FlashTest, NoBootedSlotIsReportedAndLogged) {
    const auto run = run_ok([] {
        FlashPartitionId id = FlashPartitionIdStorage;
        EXPECT_FALSE(molt_hal_flash_get_active_fw_partition(&id));
        EXPECT_EQ(id, FlashPartitionIdStorage);
    });
    EXPECT_NE(molt::testing::plain(run.log).find(
                  "[E][molt_hal_flash] Boot partition -1 is not a firmware partition\r\n"),
              std::string::npos)
        << run.log;
    // A null output is a caller's mistake, so it ends in a failed check and not in a false result.
    run_crash([] { (void)molt_hal_flash_get_active_fw_partition(nullptr); }, "molt_check failed");
}

// Validity and invalidation look at different lengths of the slot: a valid block must end within
// the first 3456 bytes, while invalidation still reaches one that ends within the first 4096. The
// block is 28 bytes long, so at 3456 - 24 = 3432 it ends at 3460, which is not valid but can still
// be invalidated.
TEST_F(FlashTest, SlotValidityAndInvalidationByBlockPosition) {
    struct Case {
        const char* name;
        std::optional<uint32_t> block_at;  // within slot A; none: empty slot
        bool valid;
        bool invalidates;
    };
    const Case cases[] = {
        {"block at the start", 0, true, true},
        {"block ending at byte 3456", 3456 - 28, true, true},
        {"block crossing byte 3456", 3456 - 24, false, true},
        {"start marker at byte 3456", 3456, false, true},
        {"block ending at byte 4096", 4096 - 28, false, true},
        {"block crossing byte 4096", 4096 - 24, false, false},
        {"empty slot", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the block left by the previous case, which would otherwise still be found at its
        // old position.
        chip->flash->fill_erased();
        if (c.block_at) {
            put(kSlotA + *c.block_at, sim::BootRom::build_image_block(0x10, 0));
        }
        // Two sectors are compared, so a stray write just behind the first sector is noticed too.
        const Bytes before = flash_bytes(kSlotA, 8192);
        // Read after the block has been put, so the difference counts only what the firmware calls
        // program.
        const uint64_t programs = chip->flash->program_count();
        run_ok([&] {
            EXPECT_EQ(molt_hal_flash_fw_partition_is_valid(FlashPartitionIdFwA), c.valid);
            EXPECT_EQ(molt_hal_flash_fw_partition_invalidate(FlashPartitionIdFwA), c.invalidates);
            // Holds for every row: a slot that was valid has lost its start marker, and the others
            // were not valid before.
            EXPECT_FALSE(molt_hal_flash_fw_partition_is_valid(FlashPartitionIdFwA));
        });
        const Bytes after = flash_bytes(kSlotA, 8192);
        if (!c.invalidates) {
            EXPECT_EQ(chip->flash->program_count(), programs) << "nothing may be written";
            EXPECT_EQ(after, before);
            continue;
        }
        // Exactly the start marker word became zero.
        Bytes expected = before;
        // Programming can clear bits without an erase, so the marker can be zeroed while the rest
        // of the sector keeps its contents.
        std::memset(expected.data() + *c.block_at, 0, 4);
        EXPECT_EQ(after, expected);
        // The boot ROM model must agree that the slot no longer holds an image.
        EXPECT_FALSE(sim::BootRom::find_image(*chip->flash, kSlotA).has_value());
    }
}

// Every case goes through a get, a set and, where the item exists, a second get. Get and set must
// accept exactly the same images, so one `found` value serves both.
TEST_F(FlashTest, VersionItemWalkStaysInsideTheBuffer) {
    // Each image is an exact-size heap buffer, so any read past its end is caught.
    struct Case {
        const char* name;
        Bytes image;
        bool found;
        uint16_t major, minor;
    };
    std::vector<Case> cases;
    cases.push_back({"own image", image_with_block_at(4096, 0, 0x0010, 0), true, 0x0010, 0});
    // The block takes bytes 3428 to 3455, so its end marker is the last word of the buffer and
    // must still be read.
    cases.push_back(
        {"block ending at 3456", image_with_block_at(3456, 3456 - 28, 7, 9), true, 7, 9});
    // The block is complete inside the 4096-byte buffer but ends at byte 3460. It must not be
    // found, so the search stops at 3456 bytes even when the caller passes more.
    cases.push_back(
        {"block crossing 3456", image_with_block_at(4096, 3456 - 24, 7, 9), false, 0, 0});
    // Only 20 of the block's 28 bytes fit, so the end marker is missing and find_block rejects the
    // block before any item is read.
    cases.push_back(
        {"buffer ends inside the block", image_with_block_at(20, 0, 7, 9), false, 0, 0});
    cases.push_back(
        {"buffer ends at the version item", image_with_block_at(12, 0, 7, 9), false, 0, 0});
    // The search for the end marker would begin at byte 3456, where no whole word is left.
    cases.push_back(
        {"start marker in the last word", image_with_block_at(3456, 3452, 7, 9), false, 0, 0});
    cases.push_back({"empty buffer", Bytes{}, false, 0, 0});
    {
        // An item whose size runs far beyond the buffer, with no end marker: the walk must stop
        // at the buffer's end.
        Bytes b;
        push_word(b, 0xFFFFDED3);
        // The item starts at byte 4, so the next one would be at 4 + 255 * 4 = 1024, far behind
        // the 12 bytes of this buffer.
        push_word(b, 0x0000FF42);  // large size byte, 255 words
        // find_block needs this marker; without it the block would be rejected before the item
        // walk began.
        push_word(b, 0xAB123579);
        cases.push_back({"item size past the end", b, false, 0, 0});
    }
    {
        // A large item (16-bit size) before the version item is stepped over.
        Bytes b;
        push_word(b, 0xFFFFDED3);
        // Types from 0x80 up take their size from two bytes, here 03 00. The item starts at byte 4
        // and is three words long, so the walk continues at byte 16, on the version item.
        push_word(b, 0x00000383);  // type 0x83, 3 words
        push_word(b, 0x11111111);
        push_word(b, 0x22222222);
        push_word(b, 0x00000248);
        push_word(b, 0x00050004);  // major 5, minor 4
        push_word(b, 0x000005FF);
        push_word(b, 0xAB123579);
        cases.push_back({"large item first", b, true, 5, 4});
    }
    {
        Bytes b;
        push_word(b, 0xFFFFDED3);
        // The type matches but the size is not two words, so the walk gives up instead of reading
        // a version from an item of another shape.
        push_word(b, 0x00000348);  // version item of three words
        push_word(b, 0x00050004);
        push_word(b, 0);
        push_word(b, 0xAB123579);
        cases.push_back({"version item of wrong size", b, false, 0, 0});
    }
    {
        Bytes b;
        push_word(b, 0xFFFFDED3);
        // Adding 0 * 4 would leave the offset unchanged, so the walk ends here and never sees the
        // valid version item behind it.
        push_word(b, 0x00000042);  // size 0: the walk cannot advance
        push_word(b, 0x00000248);
        push_word(b, 0x00050004);
        push_word(b, 0xAB123579);
        cases.push_back({"item of size 0", b, false, 0, 0});
    }
    {
        Bytes b;
        push_word(b, 0xFFFFDED3);
        // The last item ends the walk whatever follows, so the version item behind it does not
        // count.
        push_word(b, 0x000001FF);  // last item before the version
        push_word(b, 0x00000248);
        push_word(b, 0x00050004);
        push_word(b, 0xAB123579);
        cases.push_back({"last item first", b, false, 0, 0});
    }
    for (uint32_t padding_words : {156u, 157u}) {
        // A padding item moves the version item to byte 4 + 4 * padding_words of the block.
        Bytes b;
        push_word(b, 0xFFFFDED3);
        // The size goes into bytes 1 and 2 of the word: 156 is 0x9C, which gives 0x00009C83.
        push_word(b, 0x00000083u | (padding_words << 8));
        // Starts at 1 because the item's size includes its own header word.
        for (uint32_t i = 1; i < padding_words; i++) {
            push_word(b, 0);
        }
        push_word(b, 0x00000248);
        push_word(b, 0x00030002);
        push_word(b, 0xAB123579);
        const bool inside = 4 + 4 * padding_words < 640;
        cases.push_back(
            {inside ? "version item at byte 628" : "version item at byte 640", b, inside, 3, 2});
    }
    run_ok([&] {
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Exact-size copy on the host heap.
            std::unique_ptr<uint8_t[]> buffer(
                new uint8_t[c.image.size() + (c.image.empty() ? 1 : 0)]);
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!c.image.empty()) {
                std::memcpy(buffer.get(), c.image.data(), c.image.size());
            }
            uint16_t version[2] = {0xAAAA, 0xBBBB};
            EXPECT_EQ(molt_hal_flash_get_image_version(buffer.get(), c.image.size(), version),
                      c.found);
            if (c.found) {
                EXPECT_EQ(version[0], c.major);
                EXPECT_EQ(version[1], c.minor);
            }
            const uint16_t next[2] = {0x1234, 0x5678};
            EXPECT_EQ(molt_hal_flash_set_image_version(buffer.get(), c.image.size(), next),
                      c.found);
            if (!c.found) {
                EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), buffer.get()))
                    << "a failed set must not write";
                continue;
            }
            // Reading back through the same call shows that set and get agree on which half is the
            // major and which is the minor.
            uint16_t again[2] = {};
            ASSERT_TRUE(molt_hal_flash_get_image_version(buffer.get(), c.image.size(), again));
            EXPECT_EQ(again[0], 0x1234);
            EXPECT_EQ(again[1], 0x5678);
        }
    });
}

// Reads the version straight from the flash window instead of a RAM copy. The major number is
// expected in `version` and the minor in `counter`, the same order as words[0] and words[1].
TEST_F(FlashTest, VersionOfAnImageInFlashThroughTheReadWindow) {
    put(kSlotB, image_with_block_at(4096, 0, 0x0010, 0));
    run_ok([] {
        ImageVersion v = {};
        ASSERT_TRUE(
            molt_hal_flash_get_image_version(molt_hal_flash_get_read_ptr(kSlotB), 4096, v.words));
        EXPECT_EQ(v.version, 0x0010);
        EXPECT_EQ(v.counter, 0);
    });
}

TEST_F(FlashTest, EraseProgramAndVerify) {
    run_ok([] {
        Bytes data(512);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = static_cast<uint8_t>(i * 7);
        }
        const uint32_t at = kSlotB + 4096;
        // No erase comes first, so this write relies on the new chip's flash still having its bits
        // set here.
        EXPECT_TRUE(molt_hal_flash_write(at, data.data(), data.size()));
        EXPECT_EQ(std::memcmp(molt_hal_flash_get_read_ptr(at), data.data(), data.size()), 0);
        // Programming cannot set bits again: the verify reports it.
        Bytes ones(256, 0xFF);
        EXPECT_FALSE(molt_hal_flash_write(at, ones.data(), ones.size()));
        molt_hal_flash_erase_sector(at);
        EXPECT_EQ(molt_hal_flash_get_read_ptr(at)[0], 0xFF);
        // Checks the last byte as well as the first, so a partial erase of the sector would be
        // noticed.
        EXPECT_EQ(molt_hal_flash_get_read_ptr(at)[4095], 0xFF);
        EXPECT_TRUE(molt_hal_flash_write(at, ones.data(), ones.size()));
        molt_hal_flash_flush_cache();
    });
    // These calls run outside a firmware body, so only addresses are compared and nothing is read
    // through the pointer. The last two values differ by 0x1000000, the 16 MiB that the misuse
    // cases use as the flash size.
    EXPECT_EQ(molt_hal_flash_get_read_ptr(0), reinterpret_cast<const uint8_t*>(0x1C000000));
    EXPECT_EQ(molt_hal_flash_get_base(), 0x10000000u);
    EXPECT_EQ(molt_hal_flash_get_free_end_address(), 0x11000000u);
}

// While the flash is busy with a page, a thread's write lets the host link's interrupt in (it keeps
// receiving during an update) but no other thread: one woken by the interrupt runs only once the
// write is over. Inside a critical section the interrupt waits for the whole write.
namespace busy {
constexpr unsigned kLine = 37;  // I2C1, the host link: the one line served during a page
// Shared through globals because the handler is a plain function and cannot capture anything. Zero
// means "did not run yet".
uint64_t isr_at = 0;
uint64_t task_at = 0;
KrnTask task = nullptr;
void isr() {
    isr_at = simcore::now_us();
    // Passes on the result of the resume, so that a switch to the woken thread can follow the
    // interrupt.
    krn_yield_from_isr(krn_task_resume_from_isr(task));
}
}  // namespace busy

TEST_F(FlashTest, AWriteServesInterruptsButNoThreadWhileTheFlashIsBusy) {
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "inside a critical section" : "from a thread");
        uint64_t start = 0, end = 0;
        bool equal = false;
        run_ok([&] {
            // The globals outlive a run, so times from the first pass must not satisfy the checks
            // of the second.
            busy::isr_at = busy::task_at = 0;
            busy::task = molt::testing::spawn("Woken", 20, [] {
                // The thread suspends itself and can record its time only after the interrupt has
                // resumed it.
                krn_task_suspend(nullptr);
                busy::task_at = simcore::now_us();
            });
            simcore::irq_set_handler(busy::kLine, &busy::isr);
            simcore::irq_set_enabled(busy::kLine, true);
            molt_hal_flash_erase_sector(kSlotB);
            Bytes data(512);
            for (size_t i = 0; i < data.size(); i++) {
                data[i] = static_cast<uint8_t>(i * 5 + 1);
            }
            start = simcore::now_us();
            // 300 us lies inside the first page, which takes 700 us, so the interrupt arrives
            // while the flash is busy.
            simcore::schedule_at(start + 300, [] { simcore::irq_raise(busy::kLine); });
            if (masked) {
                // Lives to the end of this branch, so it covers the whole write and is released
                // before `end` is read.
                molt::CriticalSection critical;
                equal = molt_hal_flash_write(kSlotB, data.data(), data.size());
            } else {
                equal = molt_hal_flash_write(kSlotB, data.data(), data.size());
            }
            end = simcore::now_us();
            // Keeps the body alive long enough for the woken thread to run and record its time.
            molt_delay_ms(2);
        });
        EXPECT_TRUE(equal);
        EXPECT_GE(end - start, 1400u) << "two pages of 0.7 ms";
        ASSERT_NE(busy::isr_at, 0u);
        ASSERT_NE(busy::task_at, 0u);
        if (masked) {
            EXPECT_GE(busy::isr_at, end);
        } else {
            // Equality, not just "before the end": the interrupt must be served in the middle of
            // the page, not held until the page is done.
            EXPECT_EQ(busy::isr_at, start + 300);
        }
        EXPECT_GE(busy::task_at, end);
    }
}

struct FlashMisuse {
    // Also becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // A plain function pointer accepts only lambdas without captures, which is why the data they
    // use is at namespace scope.
    void (*call)();
};

// Found by googletest through the type's namespace; it prints the name where the raw bytes of the
// struct would appear otherwise.
void PrintTo(const FlashMisuse& misuse, std::ostream* os) {
    *os << misuse.name;
}

class FlashMisuseTest : public FlashTest, public ::testing::WithParamInterface<FlashMisuse> {};

TEST_P(FlashMisuseTest, IsAFailedCheck) {
    run_crash(GetParam().call, "molt_check failed");
}

// As long as the longest write below, 512 bytes, so the data pointer is good for every size passed
// with it.
Bytes g_page(512, 0);

// Each case breaks one rule and keeps the others. WriteBeyondFlash uses a page-aligned address and
// a size of two pages: the first page is the last one in flash, and the second lies outside.
INSTANTIATE_TEST_SUITE_P(
    Flash, FlashMisuseTest,
    ::testing::Values(
        FlashMisuse{"EraseMisaligned", [] { molt_hal_flash_erase_sector(kSlotB + 256); }},
        FlashMisuse{"EraseBeyondFlash", [] { molt_hal_flash_erase_sector(16u << 20); }},
        FlashMisuse{"WriteSizeNotPages",
                    [] { (void)molt_hal_flash_write(kSlotB, g_page.data(), 100); }},
        FlashMisuse{"WriteAddressNotPage",
                    [] { (void)molt_hal_flash_write(kSlotB + 16, g_page.data(), 256); }},
        FlashMisuse{"WriteBeyondFlash",
                    [] { (void)molt_hal_flash_write((16u << 20) - 256, g_page.data(), 512); }},
        FlashMisuse{"WriteWithoutData", [] { (void)molt_hal_flash_write(kSlotB, nullptr, 256); }},
        FlashMisuse{"VersionWithoutBuffer",
                    [] {
                        // A usable output, so the null buffer is the only thing wrong with this
                        // call.
                        uint16_t v[2];
                        (void)molt_hal_flash_get_image_version(nullptr, 16, v);
                    }},
        FlashMisuse{"VersionWithoutOutput",
                    [] { (void)molt_hal_flash_get_image_version(g_page.data(), 16, nullptr); }}),
    [](const ::testing::TestParamInfo<FlashMisuse>& info) { return info.param.name; });

}  // namespace
