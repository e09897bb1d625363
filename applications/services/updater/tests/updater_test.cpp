// The updater service on the simulated chip's flash, driven through its register callbacks in
// interrupt context as the host link calls them: the checks of an update, the version stamp and
// the boot ROM model's choice after the reset, and a power loss at every flash operation.
#include <updater/updater.h>

#include <gtest/gtest.h>

#include <fwimage/fwimage.h>
#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <sim/chip/boot_rom.h>
#include <sim/chip/chip.h>
#include <sim/chip/flash.h>
#include <updater/crc16.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using molt::testing::plain;

constexpr uint32_t kSlotA = 2 * 4096;
constexpr uint32_t kSlotB = 1024 * 4096;

struct Seen {
    UpdaterState state = UpdaterStateIdle;
    UpdaterError error = UpdaterErrorNone;
    unsigned changes = 0;
};
Seen g_seen;

// The board as provisioned: slot A holds `running` (and B optionally `stale`).
// The chip is built on the test's simulated core and kept for the process's life.
sim::Chip* g_chip = nullptr;
sim::Chip* make_chip(const std::vector<uint8_t>& running, const std::vector<uint8_t>& stale = {}) {
    sim::ChipConfig config;
    auto* chip = new sim::Chip(config);
    g_chip = chip;
    chip->flash->write_raw(kSlotA, running.data(), running.size());
    if (!stale.empty()) {
        chip->flash->write_raw(kSlotB, stale.data(), stale.size());
    }
    chip->prepare_boot();
    return chip;
}

Updater* start_updater() {
    molt_thread_init();
    molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
    molt_record_init();
    MoltThread* thread = molt_thread_alloc_service("UpdaterSrv", 2048, updater_srv, nullptr);
    molt_thread_start(thread);
    auto* updater = static_cast<Updater*>(molt_record_open(RECORD_UPDATER));
    g_seen = Seen{};
    updater_set_state_callback(
        updater,
        [](UpdaterState state, UpdaterError error, void*) {
            g_seen.state = state;
            g_seen.error = error;
            g_seen.changes++;
        },
        nullptr);
    return updater;
}

// The application processor's side, one register write or frame byte per interrupt.
struct Host {
    Updater* updater;
    void reg(void (*fn)(void*, uint16_t, uint16_t), uint16_t value) {
        molt::testing::in_interrupt(1, [&] { fn(updater, 0, value); });
        molt_delay_ms(1);
    }
    void frame_bytes(const uint8_t* bytes, uint16_t from, uint16_t count) {
        molt::testing::in_interrupt(1, [&] {
            for (uint16_t i = 0; i < count; i++) {
                (void)updater_on_i2c_data_write(updater, static_cast<uint16_t>(from + i), bytes[i]);
            }
        });
    }
    // Lets the updater take what was sent, then polls the status until it leaves Busy.
    UpdaterState settle() {
        molt_delay_ms(1);
        for (int i = 0; i < 200000 && g_seen.state == UpdaterStateBusy; i++) {
            molt_delay_ms(1);
        }
        molt_delay_ms(1);
        return g_seen.state;
    }
    void params(uint16_t crc, uint16_t blocks) {
        reg(updater_on_i2c_crc_reg_write, crc);
        reg(updater_on_i2c_blocks_reg_write, blocks);
    }
    UpdaterState start() {
        reg(updater_on_i2c_command_reg_write, UPDATER_COMMAND_START);
        return settle();
    }
    void abort() { reg(updater_on_i2c_command_reg_write, UPDATER_COMMAND_ABORT); }
    UpdaterState block(const std::vector<uint8_t>& image, uint16_t index, int crc_delta = 0) {
        uint8_t frame[UPDATER_FRAME_SIZE];
        std::memcpy(frame, image.data() + size_t{index} * 256, 256);
        const uint16_t crc = static_cast<uint16_t>(updater_crc16_update(0, frame, 256) + crc_delta);
        frame[256] = uint8_t(index);
        frame[257] = uint8_t(index >> 8);
        frame[258] = uint8_t(crc);
        frame[259] = uint8_t(crc >> 8);
        frame_bytes(frame, 0, 130);
        frame_bytes(frame + 130, 130, 130);
        return settle();
    }
    // The whole protocol; the state it ends in.
    UpdaterState update(const std::vector<uint8_t>& image) {
        const auto blocks = static_cast<uint16_t>(image.size() / 256);
        params(fwimage::crc16(image), blocks);
        UpdaterState s = start();
        for (uint16_t i = 0; i < blocks && s == UpdaterStateRunning; i++) {
            s = block(image, i);
        }
        return s;
    }
};

std::vector<uint8_t> payload(size_t size, uint8_t seed) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; i++) {
        p[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return p;
}

const std::vector<uint8_t> kRunning = fwimage::build(0x0200, 5, payload(20000, 1));

std::optional<sim::ImageInfo> slot_image(sim::Chip* chip, uint32_t base) {
    return sim::BootRom::find_image(*chip->flash, base);
}

// The reset: the boot ROM model's choice over the flash as the update left it.
int boot_after_reset(sim::Chip* chip) {
    sim::BootRom rom;
    return rom.choose_boot_partition(*chip->flash);
}

}  // namespace

TEST(Updater, ACompleteUpgradeIsStampedAndBootedAfterTheReset) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0300, 9, payload(30000, 2));
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        EXPECT_EQ(updater_get_current_fw_version(host.updater), 0x0200);
        EXPECT_EQ(host.update(image), UpdaterStateDone)
            << int(g_seen.error) << plain(molt::testing::captured_log());
    });
    EXPECT_NE(plain(run.log).find("[I][Updater] Current FW slot: A, version: 0200, counter: 5"),
              std::string::npos)
        << plain(run.log);
    EXPECT_NE(plain(run.log).find("ver: 0200->0300, cnt: 5->0, downgrade: no"), std::string::npos);
    EXPECT_EQ(boot_after_reset(chip), 1);
    const auto info = slot_image(chip, kSlotB);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->major, 0x0300);
    EXPECT_EQ(info->minor, 0);
    // Everything but the stamp is the image as sent; the running slot is untouched.
    std::vector<uint8_t> stamped = image;
    stamped[fwimage::kVersionWordOffset] = 0;
    stamped[fwimage::kVersionWordOffset + 1] = 0;
    EXPECT_EQ(0, std::memcmp(chip->flash->data() + kSlotB, stamped.data(), stamped.size()));
    EXPECT_EQ(0, std::memcmp(chip->flash->data() + kSlotA, kRunning.data(), kRunning.size()));
}

TEST(Updater, TheSameVersionBumpsTheCounterSoTheNewSlotWins) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0200, 0, payload(17000, 3));
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        EXPECT_EQ(host.update(image), UpdaterStateDone)
            << int(g_seen.error) << plain(molt::testing::captured_log());
    });
    EXPECT_NE(plain(run.log).find("ver: 0200->0200, cnt: 5->6, downgrade: no"), std::string::npos);
    EXPECT_EQ(boot_after_reset(chip), 1);
    EXPECT_EQ(slot_image(chip, kSlotB)->minor, 6);
    EXPECT_TRUE(slot_image(chip, kSlotA)) << "an update of the same version keeps the old slot";
}

TEST(Updater, ADowngradeInvalidatesTheRunningSlotOnlyAfterTheNewSlotIsProved) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0100, 0, payload(17000, 4));
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        EXPECT_EQ(host.update(image), UpdaterStateDone)
            << int(g_seen.error) << plain(molt::testing::captured_log());
    });
    EXPECT_NE(plain(run.log).find("downgrade: YES"), std::string::npos);
    EXPECT_FALSE(slot_image(chip, kSlotA));
    EXPECT_EQ(boot_after_reset(chip), 1);
    EXPECT_EQ(slot_image(chip, kSlotB)->major, 0x0100);
}

// A slot disturbed after the image CRC was checked (a byte of block 20 changes while the first
// sector is programmed) fails the proof: the running slot stays valid, the new one is
// invalidated, and the update ends in Error.
TEST(Updater, ADowngradeWhoseNewSlotFailsItsProofLeavesTheRunningSlot) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0100, 0, payload(17000, 5));
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        const auto blocks = static_cast<uint16_t>(image.size() / 256);
        host.params(fwimage::crc16(image), blocks);
        UpdaterState s = host.start();
        for (uint16_t i = 0; i + 1 < blocks && s == UpdaterStateRunning; i++) {
            s = host.block(image, i);
        }
        ASSERT_EQ(s, UpdaterStateRunning);
        // The last block: 0.7 ms to program it, then the first sector's 11 ms.
        simcore::schedule_at(simcore::now_us() + 6000, [chip, &image] {
            const uint8_t changed = static_cast<uint8_t>(image[20 * 256 + 7] & 0x0F);
            chip->flash->write_raw(kSlotB + 20 * 256 + 7, &changed, 1);
        });
        EXPECT_EQ(host.block(image, static_cast<uint16_t>(blocks - 1)), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorFwWriteError);
    });
    EXPECT_NE(plain(run.log).find("New slot CRC reads back"), std::string::npos) << plain(run.log);
    EXPECT_TRUE(slot_image(chip, kSlotA)) << "the running slot was invalidated without proof";
    EXPECT_FALSE(slot_image(chip, kSlotB)) << "an unproved slot stays bootable";
    EXPECT_EQ(boot_after_reset(chip), 0);
}

// From block 16 on, a checked block is answered with Running before its page is programmed, so
// that the next block can come in meanwhile; the last one only with the outcome. A page that
// will not program still ends the update (FwWriteError, seen by the block after it at the
// latest), and the new slot stays unbootable.
TEST(Updater, ABlockIsAnsweredWhileItsPageProgramsAndABadPageStillEndsTheUpdate) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0300, 0, payload(64 * 256 - 32, 6));
    const auto blocks = static_cast<uint16_t>(image.size() / 256);
    static int sent;
    static std::vector<int> answered_unprogrammed;
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        sent = -1;
        answered_unprogrammed.clear();
        updater_set_state_callback(
            host.updater,
            [](UpdaterState state, UpdaterError error, void*) {
                g_seen.state = state;
                g_seen.error = error;
                const uint8_t* page = g_chip->flash->data() + kSlotB + sent * 256;
                if (state == UpdaterStateRunning && sent >= 16 &&
                    std::all_of(page, page + 256, [](uint8_t b) { return b == 0xFF; })) {
                    answered_unprogrammed.push_back(sent);
                }
            },
            nullptr);
        host.params(fwimage::crc16(image), blocks);
        UpdaterState s = host.start();
        for (uint16_t i = 0; i < blocks && s == UpdaterStateRunning; i++) {
            sent = i;
            s = host.block(image, i);
        }
        EXPECT_EQ(s, UpdaterStateDone) << plain(molt::testing::captured_log());
        std::vector<int> expected;
        for (int i = 16; i + 1 < blocks; i++) {
            expected.push_back(i);
        }
        EXPECT_EQ(answered_unprogrammed, expected);
        host.abort();

        // Again, with a page of the slot spoilt after the erase: block 30 cannot program.
        host.params(fwimage::crc16(image), blocks);
        s = host.start();
        ASSERT_EQ(s, UpdaterStateRunning);
        const uint8_t zero = 0;
        chip->flash->write_raw(kSlotB + 30 * 256 + 100, &zero, 1);
        uint16_t i = 0;
        for (; i < blocks && s == UpdaterStateRunning; i++) {
            sent = i;
            s = host.block(image, i);
        }
        EXPECT_EQ(s, UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorFwWriteError);
        EXPECT_GE(i, 31);
        EXPECT_LE(i, 32);
    });
    EXPECT_FALSE(slot_image(chip, kSlotB)) << "a slot with a bad page became bootable";
    EXPECT_EQ(boot_after_reset(chip), 0);
}

TEST(Updater, RefusedUpdatesAndTheirErrorCodes) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0300, 0, payload(17000, 6));
    const uint16_t blocks = static_cast<uint16_t>(image.size() / 256);
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        // 63 blocks, and more blocks than the slot holds.
        host.params(0x1234, 63);
        EXPECT_EQ(host.start(), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorSizeError);
        host.abort();
        EXPECT_EQ(g_seen.state, UpdaterStateIdle);
        host.params(0x1234, 1022 * 16 + 1);
        EXPECT_EQ(host.start(), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorSizeError);
        host.abort();
        // 64 blocks start.
        host.params(0x1234, 64);
        EXPECT_EQ(host.start(), UpdaterStateRunning);
        host.abort();
        // Start without parameters.
        host.reg(updater_on_i2c_command_reg_write, UPDATER_COMMAND_START);
        EXPECT_EQ(host.settle(), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorFwParamsError);
        host.abort();
        // A bad block CRC.
        host.params(fwimage::crc16(image), blocks);
        EXPECT_EQ(host.start(), UpdaterStateRunning);
        EXPECT_EQ(host.block(image, 0, 1), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorBlockCrcError);
        host.abort();
        // Block 1 before block 0.
        host.params(fwimage::crc16(image), blocks);
        EXPECT_EQ(host.start(), UpdaterStateRunning);
        EXPECT_EQ(host.block(image, 1), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorBlockIndexError);
        host.abort();
        // A frame with a gap.
        host.params(fwimage::crc16(image), blocks);
        EXPECT_EQ(host.start(), UpdaterStateRunning);
        const uint8_t bytes[2] = {1, 2};
        host.frame_bytes(bytes, 0, 1);
        host.frame_bytes(bytes + 1, 2, 1);
        molt_delay_ms(5);
        EXPECT_EQ(g_seen.state, UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorProtocolError);
        host.abort();
        // The image CRC differs from the one announced.
        host.params(static_cast<uint16_t>(fwimage::crc16(image) ^ 1), blocks);
        UpdaterState s = host.start();
        for (uint16_t i = 0; i < blocks && s == UpdaterStateRunning; i++) {
            s = host.block(image, i);
        }
        EXPECT_EQ(s, UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorFwCrcError);
        host.abort();
        // An image without a version item.
        std::vector<uint8_t> bare(64 * 256, 0x11);
        EXPECT_EQ(host.update(bare), UpdaterStateError);
        EXPECT_EQ(g_seen.error, UpdaterErrorFwVersionError);
        host.abort();
    });
    const std::string log = plain(run.log);
    EXPECT_NE(log.find("[E][Updater] Block 0 CRC mismatch: expected"), std::string::npos) << log;
    EXPECT_NE(log.find("[E][Updater] Block 1 out of order: expected 0"), std::string::npos);
    EXPECT_NE(log.find("[E][Updater] I2C protocol error"), std::string::npos);
    EXPECT_NE(log.find("[E][Updater] Image CRC mismatch"), std::string::npos);
    EXPECT_NE(log.find("[E][Updater] Update image missing version information"), std::string::npos);
    EXPECT_NE(log.find("[E][Updater] Start without CRC/blocks parameters"), std::string::npos);
    // Nothing of all that made B bootable or touched A.
    EXPECT_FALSE(slot_image(chip, kSlotB));
    EXPECT_EQ(0, std::memcmp(chip->flash->data() + kSlotA, kRunning.data(), kRunning.size()));
}

// An abort while erasing, while running, while a block is being taken, and after Done: each
// returns to Idle, and a new update runs to the end afterwards.
TEST(Updater, AbortAtEveryStage) {
    sim::Chip* chip = nullptr;
    const auto image = fwimage::build(0x0300, 0, payload(100000, 7));
    const uint16_t blocks = static_cast<uint16_t>(image.size() / 256);
    auto run = molt::testing::run_ok([&] {
        chip = make_chip(kRunning);
        Host host{start_updater()};
        host.params(fwimage::crc16(image), blocks);
        host.reg(updater_on_i2c_command_reg_write, UPDATER_COMMAND_START);
        EXPECT_EQ(g_seen.state, UpdaterStateBusy);  // erasing 25 sectors takes over a second
        host.abort();
        EXPECT_EQ(host.settle(), UpdaterStateIdle);
        host.params(fwimage::crc16(image), blocks);
        EXPECT_EQ(host.start(), UpdaterStateRunning);
        EXPECT_EQ(host.block(image, 0), UpdaterStateRunning);
        host.abort();
        EXPECT_EQ(g_seen.state, UpdaterStateIdle);
        // Abort with half a frame in.
        host.params(fwimage::crc16(image), blocks);
        EXPECT_EQ(host.start(), UpdaterStateRunning);
        host.frame_bytes(image.data(), 0, 100);
        host.abort();
        molt_delay_ms(2);
        EXPECT_EQ(g_seen.state, UpdaterStateIdle);
        EXPECT_EQ(host.update(image), UpdaterStateDone)
            << int(g_seen.error) << plain(molt::testing::captured_log());
        host.abort();
        EXPECT_EQ(g_seen.state, UpdaterStateIdle);
    });
    EXPECT_NE(plain(run.log).find("Erase interrupted"), std::string::npos);
    EXPECT_EQ(boot_after_reset(chip), 1);
}

namespace {

struct CutResult {
    bool ok = false;
    uint64_t operations = 0;  // of the clean run
};

// Runs one update in a child process (a simulated core per process) with a power cut at flash
// operation `cut` counted from the start command (-1: none), and writes both slots' first bytes
// to `dump`. The parent then plays the reset: the boot ROM model's choice over those bytes.
CutResult run_child(const std::vector<uint8_t>& running, const std::vector<uint8_t>& stale,
                    const std::vector<uint8_t>& image, long cut, const std::string& dump,
                    uint32_t seed = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        sim::Chip* chip = nullptr;
        uint64_t ops = 0;
        molt::testing::run([&] {
            chip = make_chip(running, stale);
            Host host{start_updater()};
            host.params(fwimage::crc16(image), static_cast<uint16_t>(image.size() / 256));
            const uint64_t before = chip->flash->erase_count() + chip->flash->program_count();
            if (cut >= 0) {
                chip->flash->arm_power_cut(static_cast<unsigned>(cut),
                                           seed ? seed : static_cast<uint32_t>(cut + 1));
            }
            UpdaterState s = host.start();
            for (uint16_t i = 0; i < image.size() / 256 && s == UpdaterStateRunning; i++) {
                s = host.block(image, i);
            }
            ops = chip->flash->erase_count() + chip->flash->program_count() - before;
            if (s != UpdaterStateDone) {
                ops = 0;
            }
        });
        FILE* f = fopen(dump.c_str(), "wb");
        const size_t n = image.size() > running.size() ? image.size() : running.size();
        fwrite(chip->flash->data() + kSlotA, 1, n, f);
        fwrite(chip->flash->data() + kSlotB, 1, n, f);
        fwrite(&ops, sizeof ops, 1, f);
        fclose(f);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CutResult r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (FILE* f = fopen(dump.c_str(), "rb")) {
        fseek(f, -static_cast<long>(sizeof r.operations), SEEK_END);
        r.ok = r.ok && fread(&r.operations, sizeof r.operations, 1, f) == 1;
        fclose(f);
    }
    return r;
}

// After the cut: which slot the boot ROM starts, and that it holds the old or the new image
// whole (the new one with only its stamp changed).
void check_boot_after_cut(const std::vector<uint8_t>& running, const std::vector<uint8_t>& image,
                          const std::string& dump, long cut, unsigned& booted_new) {
    const size_t n = image.size() > running.size() ? image.size() : running.size();
    std::vector<uint8_t> bytes(2 * n);
    FILE* f = fopen(dump.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    sim::Flash flash("", 16 * 1024 * 1024, false);
    flash.write_raw(kSlotA, bytes.data(), n);
    flash.write_raw(kSlotB, bytes.data() + n, n);
    sim::BootRom rom;
    const int slot = rom.choose_boot_partition(flash);
    ASSERT_GE(slot, 0) << "cut " << cut << ": nothing to boot";
    const uint8_t* got = flash.data() + (slot == 0 ? kSlotA : kSlotB);
    if (slot == 0) {
        EXPECT_EQ(0, std::memcmp(got, running.data(), running.size()))
            << "cut " << cut << ": slot A boots but is not the old image";
    } else {
        std::vector<uint8_t> as_sent(got, got + image.size());
        std::memcpy(as_sent.data() + fwimage::kVersionWordOffset,
                    image.data() + fwimage::kVersionWordOffset, 2);  // the counter stamp
        EXPECT_EQ(as_sent, image) << "cut " << cut << ": slot B boots but is not the new image";
        booted_new++;
    }
}

void power_cut_sweep(const std::vector<uint8_t>& image, const char* name) {
    // B holds an image from an earlier update, lower than the running one.
    const std::vector<uint8_t> stale = fwimage::build(0x0180, 3, payload(9000, 9));
    const std::string dump = std::string(::testing::TempDir()) + "updater_cut_" + name;
    const CutResult clean = run_child(kRunning, stale, image, -1, dump);
    ASSERT_TRUE(clean.ok);
    ASSERT_GT(clean.operations, 0u) << "the clean update did not finish";
    unsigned booted_new = 0;
    {
        unsigned dummy = 0;
        check_boot_after_cut(kRunning, image, dump, -1, dummy);
        EXPECT_EQ(dummy, 1u) << "a clean update boots the new image";
    }
    for (long cut = 0; cut < static_cast<long>(clean.operations); cut++) {
        ASSERT_TRUE(run_child(kRunning, stale, image, cut, dump).ok) << "cut " << cut;
        check_boot_after_cut(kRunning, image, dump, cut, booted_new);
    }
    std::printf("%s: %llu flash operations in a clean update, cut at each: %u booted the new "
                "image, %llu the old one\n",
                name, static_cast<unsigned long long>(clean.operations), booted_new,
                static_cast<unsigned long long>(clean.operations - booted_new));
}

}  // namespace

TEST(UpdaterPowerLoss, AnUpgradeCutAtEveryFlashOperationAlwaysBootsAWholeImage) {
    power_cut_sweep(fwimage::build(0x0300, 0, payload(17000, 10)), "upgrade");
}

TEST(UpdaterPowerLoss, ADowngradeCutAtEveryFlashOperationAlwaysBootsAWholeImage) {
    power_cut_sweep(fwimage::build(0x0100, 0, payload(17000, 11)), "downgrade");
}

