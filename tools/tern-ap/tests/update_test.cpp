// tern-ap update against a device whose thread takes each command some time after its write:
// the status still reads what it read before (Idle after the start, Error after the abort) for
// a few polls. The tool waits for the command to be taken instead of calling it refused.
#include <tern_ap/update.h>

#include <gtest/gtest.h>

#include <sstream>

namespace tern_ap {
namespace {

constexpr uint16_t kIdle = 0, kRunning = 1, kDone = 3, kError = 4;

class LateDevice : public Transport {
public:
    uint16_t state = kError | (3u << 8);  // a failed update left behind
    int late_polls = 3;                   // status reads before a written command is taken
    uint16_t pending = 0xFFFF;            // the state the last command leads to
    int polls_left = 0;
    unsigned blocks_taken = 0;
    unsigned blocks = 0;

    bool transfer(uint8_t, std::vector<Message>& messages, std::string&) override {
        const std::vector<uint8_t>& w = messages[0].data;
        const uint16_t reg = static_cast<uint16_t>(w[0] << 8 | w[1]);
        if (messages.size() == 2 && messages[1].read) {  // a register read
            uint16_t value = 0;
            if (reg == 0xF000) {
                if (pending != 0xFFFF && polls_left-- <= 0) {
                    state = pending;
                    pending = 0xFFFF;
                }
                value = state;
            } else if (reg == 0xF002) {
                value = 0x0100;
            }
            messages[1].data = {uint8_t(value), uint8_t(value >> 8)};
            return true;
        }
        if (reg == 0xF004) {
            const uint16_t command = static_cast<uint16_t>(w[2] | w[3] << 8);
            pending = command == 1 ? kRunning : kIdle;
            polls_left = late_polls;
        } else if (reg == 0xF020) {
            blocks = static_cast<uint16_t>(w[4] | w[5] << 8);
        } else if (reg == 0xF040) {
            state = ++blocks_taken == blocks ? kDone : kRunning;
        }
        return true;
    }
    int wait_interrupt(int, std::string&) override { return 0; }
};

TEST(TernApUpdate, ACommandTakenAFewPollsAfterItsWriteIsNotARefusal) {
    LateDevice device;
    const std::vector<uint8_t> image(4 * 256, 0x5A);
    std::ostringstream out, err;
    UpdateOptions options;
    options.bar = false;
    EXPECT_EQ(run_update(device, 0x69, image, options, out, err), 0) << err.str();
    EXPECT_EQ(device.blocks_taken, 4u);
    EXPECT_NE(out.str().find("done"), std::string::npos) << out.str();
}

TEST(TernApUpdate, AStartNeverTakenIsReportedWithTheStateItStayedIn) {
    LateDevice device;
    device.state = kIdle;
    device.late_polls = 1 << 30;  // the start is never taken
    const std::vector<uint8_t> image(4 * 256, 0x5A);
    std::ostringstream out, err;
    UpdateOptions options;
    options.bar = false;
    EXPECT_EQ(run_update(device, 0x69, image, options, out, err), 1);
    EXPECT_NE(err.str().find("start: the device is Idle"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace tern_ap
