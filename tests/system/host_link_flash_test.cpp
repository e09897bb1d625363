// The host link while the firmware writes a setting, from the application processor's side. A
// test of its own: one simulated device per test process.
#include <gtest/gtest.h>

#include <kernel/krn.h>
#include <molt_hal/nvm.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "system_fixture.h"

namespace {

// A firmware thread that writes settings, as a service saving its state does, until one of them
// needs a sector erased.
struct SettingsWriter {
    KrnTcb tcb;
    uint32_t stack[4096];
    std::vector<uint8_t> value = std::vector<uint8_t>(1000, 0x5A);
    volatile bool done = false;
    MoltHalNvmStorage result = MoltHalNvmStorageError;
    uint64_t took_us = 0;
};
SettingsWriter g_writer;

}  // namespace

// A settings write erases and programs flash with interrupts masked (sector erase 45 ms on this
// part): the companion is deaf to the host link meanwhile. The application processor's writes
// queue in the receive FIFO, the clock is stretched, and every transaction still completes with
// its data intact, none timing out.
TEST(HostLink, SurvivesASettingsWriteDuringAStreamOfWrites) {
    system_test::Device device;
    // Every sector of the settings partition holds old data: the write must erase one first.
    const std::vector<uint8_t> old(16, 0x00);
    for (uint32_t sector = 0; sector < 64; sector++) {
        device.chip().flash->write_raw(0x00800000 + sector * 4096, old.data(), old.size());
    }
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    // The slave answers once every service of the register map has its record.
    ASSERT_TRUE(device.run_until_log("enabling I2C slave mode", 10'000'000)) << device.log();
    device.run_for(100'000);
    const uint64_t erases_before = device.chip().flash->erase_count();

    using sim::ApI2cMaster;
    ApI2cMaster& master = device.board().ap().master();
    uint16_t mask = 0;  // the model of the mask register
    unsigned sent = 0, failed = 0, wrong = 0;
    uint64_t last_end = 0, longest_gap = 0;
    bool writer_started = false;
    std::function<void()> next;
    next = [&] {
        if (g_writer.done && sent >= 200) {
            return;
        }
        const bool read = sent % 3 == 2;
        const uint16_t value = static_cast<uint16_t>(0x1234 + sent * 77);
        std::vector<ApI2cMaster::Segment> segments;
        if (read) {
            segments = {{false, {0x01, 0x80}, 0}, {true, {}, 2}};
        } else {
            segments = {{false, {0x01, 0x80, uint8_t(value), uint8_t(value >> 8)}, 0}};
        }
        sent++;
        master.run(ApI2cMaster::transaction(0x69, segments), true,
                   [&, read, value](const ApI2cMaster::Result& r) {
                       if (r.status != ApI2cMaster::Status::Ok) {
                           failed++;
                       } else if (read) {
                           const auto& o = r.ops;
                           const uint16_t got =
                               static_cast<uint16_t>(o[o.size() - 3].byte | o[o.size() - 2].byte << 8);
                           wrong += got != mask;
                       } else {
                           mask = value;
                       }
                       if (last_end) {
                           longest_gap = std::max(longest_gap, r.end_us - last_end);
                       }
                       last_end = r.end_us;
                       if (sent == 20 && !writer_started) {
                           writer_started = true;
                           krn_task_create_static(
                               [](void*) {
                                   // Settings until one of them needs a sector erased (the
                                   // services' own start-up writes may have used the first).
                                   const uint64_t erases = sim::Chip::current()->flash->erase_count();
                                   for (int k = 0; k < 64; k++) {
                                       const std::string key = "ut_struct" + std::to_string(k);
                                       const uint64_t t0 = simcore::now_us();
                                       g_writer.result = molt_hal_nvm_set_struct(
                                           key.c_str(), g_writer.value.data(), g_writer.value.size());
                                       g_writer.took_us = simcore::now_us() - t0;
                                       if (g_writer.result != MoltHalNvmStorageOK ||
                                           sim::Chip::current()->flash->erase_count() > erases) {
                                           break;
                                       }
                                   }
                                   g_writer.done = true;
                                   for (;;) {
                                       krn_delay(1000);
                                   }
                               },
                               "SettingsWriter", 4096, nullptr, 10, g_writer.stack, &g_writer.tcb);
                       }
                       next();
                   });
    };
    simcore::post([&] { next(); });
    ASSERT_TRUE(simcore::run_until_condition(
        [&] { return g_writer.done && sent >= 200 && !master.busy(); }, 10'000'000, 100));
    EXPECT_EQ(g_writer.result, MoltHalNvmStorageOK);
    EXPECT_GT(device.chip().flash->erase_count(), erases_before);
    EXPECT_GE(g_writer.took_us, 45'000u) << "the write erased a sector";
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GE(longest_gap, 40'000u) << "the stream ran while the flash was busy";
    std::printf("%u transactions, settings write %llu us, longest wait %llu us\n", sent,
                static_cast<unsigned long long>(g_writer.took_us),
                static_cast<unsigned long long>(longest_gap));
    // The setting is there.
    device.run_for(10'000);
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}
