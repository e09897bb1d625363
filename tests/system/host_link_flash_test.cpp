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

// A firmware thread that saves one setting again and again, as a service saving its state does,
// until a save has to erase a sector first; that save is the one measured.
struct SettingsWriter {
    KrnTcb tcb;
    uint32_t stack[4096];
    std::vector<uint8_t> value = std::vector<uint8_t>(600, 0x5A);
    const sim::Flash* flash = nullptr;
    volatile bool done = false;
    MoltHalNvmStorage result = MoltHalNvmStorageError;
    uint64_t took_us = 0;
    unsigned saves = 0;
    bool read_back = false;  // the last value saved reads back
};
SettingsWriter g_writer;

}  // namespace

// A settings write erases and programs flash with interrupts masked (sector erase 45 ms on this
// part): the companion is deaf to the host link meanwhile. The application processor's writes
// queue in the receive FIFO, the clock is stretched, and every transaction still completes with
// its data intact, none timing out.
TEST(HostLink, SurvivesASettingsWriteDuringAStreamOfWrites) {
    system_test::Device device;
    g_writer.flash = device.chip().flash.get();
    ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
    // The slave answers once every service of the register map has its record.
    ASSERT_TRUE(device.run_until_log("enabling I2C slave mode", 10'000'000)) << device.log();
    device.run_for(100'000);
    const uint64_t erases_before = device.chip().flash->erase_count();

    using sim::ApI2cMaster;
    ApI2cMaster& master = device.board().ap().master();
    uint16_t mask = 0;  // the model of the mask register
    unsigned sent = 0, failed = 0, wrong = 0;
    std::string first_wrong;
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
                   [&, read, value, index = sent - 1](const ApI2cMaster::Result& r) {
                       if (r.status != ApI2cMaster::Status::Ok) {
                           failed++;
                       } else if (read) {
                           const auto& o = r.ops;
                           const uint16_t got =
                               static_cast<uint16_t>(o[o.size() - 3].byte | o[o.size() - 2].byte << 8);
                           if (got != mask && wrong++ == 0) {
                               char text[96];
                               std::snprintf(text, sizeof text,
                                             "transaction %u at %llu us read 0x%04x, wrote 0x%04x",
                                             index, static_cast<unsigned long long>(r.end_us),
                                             got, mask);
                               first_wrong = text;
                           }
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
                                   // The store erases only once its fresh sectors are used up.
                                   for (unsigned i = 0; i < 2000; i++) {
                                       const uint64_t erases = g_writer.flash->erase_count();
                                       g_writer.value[0] = static_cast<uint8_t>(i);
                                       g_writer.value[1] = static_cast<uint8_t>(i >> 8);
                                       const uint64_t t0 = simcore::now_us();
                                       g_writer.result = molt_hal_nvm_set_struct(
                                           "ut_struct", g_writer.value.data(),
                                           g_writer.value.size());
                                       g_writer.took_us = simcore::now_us() - t0;
                                       g_writer.saves++;
                                       if (g_writer.result != MoltHalNvmStorageOK ||
                                           g_writer.flash->erase_count() > erases) {
                                           break;
                                       }
                                       krn_delay(5);  // a service saves now and then
                                   }
                                   std::vector<uint8_t> stored(g_writer.value.size());
                                   g_writer.read_back =
                                       molt_hal_nvm_get_struct("ut_struct", stored.data(),
                                                               stored.size()) ==
                                           MoltHalNvmStorageOK &&
                                       stored == g_writer.value;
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
        [&] { return g_writer.done && sent >= 200 && !master.busy(); }, 60'000'000, 100));
    EXPECT_EQ(g_writer.result, MoltHalNvmStorageOK);
    EXPECT_TRUE(g_writer.read_back) << "the setting is there";
    EXPECT_GT(device.chip().flash->erase_count(), erases_before);
    EXPECT_GE(g_writer.took_us, 45'000u) << "the write erased a sector";
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(wrong, 0u) << "first: " << first_wrong;
    EXPECT_GE(longest_gap, 40'000u) << "the stream ran while the flash was busy";
    std::printf("%u transactions, %u saves, the erasing one %llu us, longest wait %llu us\n", sent,
                g_writer.saves,
                static_cast<unsigned long long>(g_writer.took_us),
                static_cast<unsigned long long>(longest_gap));
    // No byte went anywhere but the mask register: the intercom counts (and reports once a
    // second) every write to an address no register covers.
    device.run_for(1'100'000);
    EXPECT_EQ(device.log().find("invalid access"), std::string::npos) << device.log();
    EXPECT_FALSE(device.halted()) << simcore::halt_message();
}
