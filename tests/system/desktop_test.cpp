// The home screen and its menus as a user meets them: the whole firmware boots, keys are pressed
// on the control expander's lines, and the panel's memory is compared screen by screen with
// golden images; the self check at boot and from the menu; the CPU application with the
// application processor's model (power, boot, frames on the link, its CPU state reports); the
// commands "desktop" and "saradc" on the USB command line, byte for byte.
#include <gtest/gtest.h>

#include <golden.h>

#include <optional>
#include <string>
#include <vector>

#include "system_fixture.h"

#include <sim/board/ap_master.h>
#include <sim/board/ap_processor.h>
#include <sim/devices/frame_link.h>

namespace {

// Key lines of the control expander (the bit of the key's InputKey value).
constexpr unsigned kKey1 = 1, kKey2 = 0, kPower = 2, kKey4 = 3, kKey5 = 4, kSw = 5, kBack = 6,
                   kDown = 7, kOk = 9, kUp = 11;

constexpr const char* kPrompt = "\r\ncontrol>: ";

struct Terminal {
    system_test::Device& device;
    std::string text;

    void send(const std::string& line) {
        const std::string bytes = line + "\r";
        device.usb().host_send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    bool wait_for(const std::string& needle, size_t from, uint64_t timeout_us = 2'000'000) {
        for (uint64_t waited = 0; waited < timeout_us; waited += 10'000) {
            collect();
            if (text.find(needle, from) != std::string::npos) {
                return true;
            }
            device.run_for(10'000);
        }
        collect();
        return text.find(needle, from) != std::string::npos;
    }
    // The bytes a command printed between its echo and the next prompt.
    std::string run(const std::string& line) {
        const size_t from = text.size();
        send(line);
        if (!wait_for(kPrompt, from + line.size())) {
            return "<no prompt>: " + text.substr(from);
        }
        const size_t start = text.find("\r\n", from) + 2;
        const size_t end = text.find(kPrompt, start);
        return text.substr(start, end - start);
    }
    void collect() {
        const std::vector<uint8_t> bytes = device.usb().host_take();
        text.append(bytes.begin(), bytes.end());
    }
};

constexpr uint32_t kHeaderRows = 11, kVersionColumns = 180;

struct Desk {
    system_test::Device device;

    void boot() {
        ASSERT_TRUE(device.boot_until("IQS7211E device ready at address 0x56")) << device.log();
        device.run_for(1'000'000);
    }
    void tap(unsigned line) {
        device.board().set_key(line, true);
        device.run_for(100'000);
        device.board().set_key(line, false);
        device.run_for(400'000);
    }
    void hold(unsigned line, bool held) {
        device.board().set_key(line, held);
        device.run_for(400'000);
    }
    // The header's version text names the build's branch and commit: it is blanked (left part
    // of the 11 header rows) before the comparison, after checking something is drawn there.
    void expect_screen(const char* name, bool header = true) {
        std::vector<uint8_t> screen = device.board().panel().screen();
        if (header) {
            bool drawn = false;
            for (uint32_t y = 0; y < kHeaderRows; y++) {
                for (uint32_t x = 0; x < kVersionColumns; x++) {
                    uint8_t& px = screen[y * sim::Jd9853::kScreenWidth + x];
                    drawn = drawn || px < 250;
                    px = 255;
                }
            }
            EXPECT_TRUE(drawn) << name << ": no version text in the header";
        }
        expect_golden(name, screen.data(), sim::Jd9853::kScreenWidth, sim::Jd9853::kScreenHeight);
    }
    size_t count_logged(const std::string& line) const {
        size_t n = 0;
        for (const std::string& l : device.log_lines()) {
            n += l == line;
        }
        return n;
    }
    bool logged(const std::string& line) const {
        for (const std::string& l : device.log_lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
};

TEST(Desktop, AKeypadSessionThroughTheMenus) {
    Desk d;
    d.boot();
    d.expect_screen("home");

    d.hold(kKey4, true);  // the Settings soft key pressed, the settings menu behind it
    d.expect_screen("settings");
    d.hold(kKey4, false);
    d.tap(kBack);
    EXPECT_TRUE(d.logged("[I][SettingsMenu] Exit")) << d.device.log();
    d.expect_screen("home");

    d.tap(kKey4);
    d.tap(kOk);  // Display
    d.expect_screen("display_settings");
    d.tap(kBack);
    EXPECT_TRUE(d.logged("[I][DisplaySettings] Exit"));
    d.tap(kDown);
    d.tap(kOk);  // Power Management
    d.expect_screen("power_settings");
    d.tap(kBack);
    EXPECT_TRUE(d.logged("[I][PowerSettings] Exit"));
    d.tap(kUp);
    d.tap(kUp);  // Testing (from Power Management: Display, Info, Testing)
    d.tap(kOk);
    d.expect_screen("testing");
    d.tap(kOk);  // LEDs
    d.expect_screen("leds");
    d.tap(kBack);
    d.tap(kBack);
    d.tap(kBack);
    d.expect_screen("home");

    d.tap(kPower);
    d.expect_screen("power_popup");
    d.tap(kBack);
    EXPECT_TRUE(d.logged("[I][DesktopPowerMenu] Exit"));
    d.expect_screen("home");

    d.tap(kSw);
    d.expect_screen("debug_list", false);
    d.tap(kUp);  // wraps to the last application
    d.expect_screen("debug_list_last", false);
    d.tap(kKey1);  // no other firmware slot: no rollback, nothing happens
    EXPECT_FALSE(d.logged("[E][DebugApps] Failed to invalidate active partition"));
    d.tap(kOk);
    EXPECT_TRUE(d.logged("[I][DesktopSrv] Starting Display Test")) << d.device.log();
    d.expect_screen("display_test", false);
    d.tap(kBack);  // the test screen leaves on its own exit signal
    EXPECT_TRUE(d.logged("[I][DesktopSrv] App returned: 0")) << d.device.log();
    d.tap(kBack);
    d.expect_screen("home");
    (void)kKey2;
    (void)kKey5;
    EXPECT_FALSE(d.device.halted());
}

// Keys far faster than the desktop takes scene events: what does not fit is dropped and logged,
// and the device goes on.
TEST(Desktop, AFloodOfSceneEventsIsDroppedNotFatal) {
    Desk d;
    d.boot();
    for (int i = 0; i < 40; i++) {
        d.device.board().set_key(kPower, true);
        d.device.run_for(30'000);
        d.device.board().set_key(kPower, false);
        d.device.run_for(30'000);
    }
    d.device.run_for(1'000'000);
    EXPECT_FALSE(d.device.halted()) << d.device.log();
}

// ---- the self check ----

constexpr uint8_t kDoubleClick = 10;  // the haptic library's "double click, 100 %"

bool played(system_test::Device& device, uint8_t effect) {
    for (const auto& p : device.board().feedback().haptic().playback()) {
        if (p.effect == effect) {
            return true;
        }
    }
    return false;
}

// The status text names the free heap, which moves with every change to the firmware: its figure
// is checked for text and blanked before the comparison.
constexpr uint32_t kMemoryFreeTop = 24, kMemoryFreeBottom = 33, kMemoryFreeLeft = 80,
                   kMemoryFreeRight = 130;

void expect_self_check_screen(Desk& d, const char* name) {
    std::vector<uint8_t> screen = d.device.board().panel().screen();
    bool drawn = false;
    for (uint32_t y = kMemoryFreeTop; y < kMemoryFreeBottom; y++) {
        for (uint32_t x = kMemoryFreeLeft; x < kMemoryFreeRight; x++) {
            uint8_t& px = screen[y * sim::Jd9853::kScreenWidth + x];
            drawn = drawn || px < 128;
            px = 255;
        }
    }
    EXPECT_TRUE(drawn) << name << ": no free memory figure";
    expect_golden(name, screen.data(), sim::Jd9853::kScreenWidth, sim::Jd9853::kScreenHeight);
}

// Every chip answers: the autorun check registers, finds nothing missing and unregisters; the
// home screen is all a user sees, and nothing vibrates.
TEST(SelfCheck, AtBootWithEveryChipPresentNothingIsShown) {
    Desk d;
    d.boot();
    EXPECT_TRUE(d.logged("[I][SelfCheck] Starting self check autorun")) << d.device.log();
    EXPECT_TRUE(d.logged("[I][DesktopSrv] App registered as running: self_check"));
    EXPECT_TRUE(d.logged("[I][DesktopSrv] Registered app exiting: self_check"));
    EXPECT_FALSE(d.logged("[E][SelfCheck] Failed to register with desktop"));
    EXPECT_FALSE(played(d.device, kDoubleClick));
    d.expect_screen("home");
    d.device.usb().host_open(true);
    Terminal t{d.device, {}};
    ASSERT_TRUE(t.wait_for(">: ", 0)) << t.text;
    EXPECT_EQ(t.run("desktop get_run_app"), "no app is running\r\n");
}

// Chosen from the settings menu, the check shows its screen even with every chip there, and OK
// leaves it.
TEST(SelfCheck, FromTheSettingsMenuEveryChipReadsOk) {
    Desk d;
    d.boot();
    d.tap(kKey4);
    d.tap(kDown);
    d.tap(kDown);  // Self Check
    d.tap(kOk);
    EXPECT_TRUE(d.logged("[I][DesktopSrv] Starting Self Check")) << d.device.log();
    expect_self_check_screen(d, "self_check_all_ok");
    EXPECT_FALSE(played(d.device, kDoubleClick));
    d.tap(kOk);
    EXPECT_TRUE(d.logged("[I][DesktopSrv] App returned: 0")) << d.device.log();
    d.tap(kBack);
    d.expect_screen("home");
}

// The touchpad does not answer: at boot the check vibrates, shows its line as "NOT FOUND" and
// stays until OK or Back; then it unregisters and the home screen is back.
TEST(SelfCheck, WithTheTouchpadMissingTheScreenStaysUntilBack) {
    Desk d;
    sim::I2cFault absent;
    absent.kind = sim::I2cFault::Kind::Absent;
    d.device.chip().bus_control.set_fault(0x56, absent);
    ASSERT_TRUE(d.device.boot_until("Startup complete")) << d.device.log();
    d.device.run_for(1'500'000);
    EXPECT_TRUE(d.logged("[I][DesktopSrv] App registered as running: self_check")) << d.device.log();
    EXPECT_TRUE(played(d.device, kDoubleClick));
    expect_self_check_screen(d, "self_check_touchpad_missing");
    d.tap(kDown);  // any other key leaves the screen where it is
    d.device.run_for(2'000'000);
    expect_self_check_screen(d, "self_check_touchpad_missing");
    EXPECT_FALSE(d.logged("[I][DesktopSrv] Registered app exiting: self_check"));
    d.tap(kBack);
    d.device.run_for(500'000);
    EXPECT_TRUE(d.logged("[I][DesktopSrv] Registered app exiting: self_check")) << d.device.log();
    EXPECT_TRUE(d.logged("[I][DesktopSrv] App returned: 0"));
    d.expect_screen("home");
    EXPECT_FALSE(d.device.halted());
}

// ---- the CPU application ----

constexpr uint16_t kOutputsIdle = 0x0800, kOutputsRunning = 0x1900, kMaskromStrap = 0x8000;
constexpr const char* kAppReturned = "[I][DesktopSrv] App returned: 0";  // the self check's too

// The panel keeps six bits of each grey byte (the low two copied from the top).
std::vector<uint8_t> as_shown(std::vector<uint8_t> bytes) {
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>((b & 0xFC) | b >> 6);
    }
    return bytes;
}

struct CpuDesk : Desk {
    sim::ApProcessor& ap() { return device.board().ap(); }
    // Power, then OK on "Start Quarlo OS".
    void start_quarlo_os() {
        tap(kPower);
        tap(kOk);
    }
    // The processor's popup: Power, then the choice (Stop 0, Reboot 1) from where it stands.
    void choose(int moves_down) {
        tap(kPower);
        for (int i = 0; i < moves_down; i++) {
            tap(kDown);
        }
        for (int i = 0; i > moves_down; i--) {
            tap(kUp);
        }
        tap(kOk);
    }
    // Runs until the processor has sent `count` more whole frames, then `settle_us` more.
    bool run_frames(uint64_t count, uint64_t settle_us = 20'000, uint64_t timeout_us = 10'000'000) {
        const uint64_t until = ap().frames_sent() + count;
        const bool ok = simcore::run_until_condition(
            [this, until] { return ap().frames_sent() >= until; }, timeout_us, 1'000);
        device.run_for(settle_us);
        return ok;
    }
    // The numbered frame the panel shows, if the whole screen is one of the last ten sent.
    std::optional<uint32_t> shown() {
        const std::vector<uint8_t> screen = device.board().panel().screen();
        const uint32_t next = ap().next_frame_number();
        for (uint32_t n = next; n-- > (next > 10 ? next - 10 : 0);) {
            if (screen == as_shown(sim::ApProcessor::numbered_frame(n))) {
                return n;
            }
        }
        return std::nullopt;
    }
};

// Quarlo OS from the power menu: the outputs go from 0x0800 to 0x1900, the processor boots (its
// states reach the CPU mode service) and its frames replace the start-up picture on the panel,
// byte for byte, the newest one each time. Stop returns the outputs to 0x0800.
TEST(CpuApp, StartingQuarloOsShowsTheProcessorsFramesAndStopPowersItOff) {
    CpuDesk d;
    d.boot();
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsIdle);
    EXPECT_FALSE(d.ap().powered());
    d.start_quarlo_os();
    EXPECT_TRUE(d.logged("[I][DesktopSrv] Starting CPU App Start")) << d.device.log();
    EXPECT_TRUE(d.logged("[I][CpuApp] CPU app started with arg: start"));
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsRunning);
    EXPECT_TRUE(d.ap().powered());
    EXPECT_FALSE(d.ap().booted_maskrom());
    d.expect_screen("cpu_app_starting", false);

    ASSERT_TRUE(d.run_frames(3)) << d.ap().info();
    EXPECT_EQ(d.ap().stage(), sim::ApProcessor::Stage::Online);
    std::optional<uint32_t> shown = d.shown();
    ASSERT_TRUE(shown.has_value()) << "the panel does not show the processor's frame";
    EXPECT_EQ(*shown + 1, d.ap().next_frame_number()) << "not the newest frame";
    ASSERT_TRUE(d.run_frames(5));
    ASSERT_TRUE(d.shown().has_value());
    EXPECT_EQ(*d.shown() + 1, d.ap().next_frame_number());

    d.tap(kPower);  // the popup over the processor's picture
    d.expect_screen("cpu_app_menu", false);
    d.tap(kOk);  // Stop
    d.device.run_for(500'000);
    EXPECT_EQ(d.count_logged(kAppReturned), 2u) << d.device.log();
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsIdle);
    EXPECT_FALSE(d.ap().powered());
    d.expect_screen("home");
    EXPECT_FALSE(d.device.halted());
}

// "Reboot" in the popup: the processor is power-cycled and boots again; the start-up picture
// comes back, the first two frames it sends are dropped and the third one is shown.
TEST(CpuApp, RebootDropsTwoFramesAndShowsTheThird) {
    CpuDesk d;
    d.boot();
    d.start_quarlo_os();
    ASSERT_TRUE(d.run_frames(3)) << d.ap().info();
    ASSERT_TRUE(d.shown().has_value());
    const unsigned power_ups = d.ap().power_ups();

    d.choose(1);  // Reboot
    EXPECT_EQ(d.ap().power_ups(), power_ups + 1) << d.device.log();
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsRunning);
    EXPECT_NE(d.ap().stage(), sim::ApProcessor::Stage::Online);
    d.expect_screen("cpu_app_starting", false);

    ASSERT_TRUE(d.run_frames(1));
    d.expect_screen("cpu_app_starting", false);
    ASSERT_TRUE(d.run_frames(1));
    d.expect_screen("cpu_app_starting", false);  // two frames dropped
    ASSERT_TRUE(d.run_frames(1));
    ASSERT_TRUE(d.shown().has_value()) << "the third frame is not shown";
    EXPECT_EQ(*d.shown() + 1, d.ap().next_frame_number());
    EXPECT_FALSE(d.device.halted());
}

// The processor reports itself powered off: 300 ms later the desktop stops the application and
// the outputs return to 0x0800. A report of another state within those 300 ms keeps it running.
TEST(CpuApp, StatePoweredOffStopsTheApplication300msLater) {
    CpuDesk d;
    d.boot();
    d.start_quarlo_os();
    ASSERT_TRUE(d.run_frames(1)) << d.ap().info();  // booted: no reports of its own to come

    ASSERT_TRUE(d.ap().report_state(9));
    d.device.run_for(100'000);
    ASSERT_TRUE(d.ap().report_state(1));  // booting again
    d.device.run_for(600'000);
    EXPECT_FALSE(d.logged("[I][DesktopSrv] App stop requested, sending exit signal"));
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsRunning);

    ASSERT_TRUE(d.ap().report_state(9));
    d.device.run_for(280'000);
    EXPECT_FALSE(d.logged("[I][DesktopSrv] App stop requested, sending exit signal"));
    d.device.run_for(40'000);
    EXPECT_TRUE(d.logged("[I][DesktopSrv] App stop requested, sending exit signal"))
        << d.device.log();
    d.device.run_for(500'000);
    EXPECT_EQ(d.count_logged(kAppReturned), 2u);
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsIdle);
    EXPECT_FALSE(d.ap().powered());
    d.expect_screen("home");
    EXPECT_FALSE(d.device.halted());
}

// "Maskrom" in the settings menu: the processor powers up with the strap set, stays in its boot
// ROM, and the strap is released 1000 ms later while the power stays on.
TEST(CpuApp, MaskromHoldsTheStrapForOneSecond) {
    CpuDesk d;
    d.boot();
    d.tap(kKey4);
    for (int i = 0; i < 3; i++) {
        d.tap(kDown);
    }
    d.device.board().set_key(kOk, true);
    uint64_t set_at = 0, released_at = 0;
    for (uint64_t t = 0; t < 3'000'000 && !released_at; t += 1'000) {
        d.device.run_for(1'000);
        if (t == 100'000) {
            d.device.board().set_key(kOk, false);
        }
        const bool strap = d.device.board().main_outputs() & kMaskromStrap;
        if (strap && !set_at) {
            set_at = t;
        } else if (!strap && set_at) {
            released_at = t;
        }
    }
    ASSERT_NE(set_at, 0u) << d.device.log();
    ASSERT_NE(released_at, 0u);
    EXPECT_NEAR(double(released_at - set_at), 1'000'000.0, 20'000.0);
    EXPECT_TRUE(d.logged("[I][CpuApp] CPU app started with arg: maskrom"));
    EXPECT_TRUE(d.ap().booted_maskrom());
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsRunning);
    d.device.run_for(4'000'000);
    EXPECT_EQ(d.ap().frames_sent(), 0u) << "a processor in its boot ROM sends nothing";
    EXPECT_FALSE(d.device.halted());
}

// The processor's link driven far faster than the display (frames back to back, a frame in
// 3 ms). `held_up` lets the USB-C controller stop answering once the stream runs, so that the
// application waits on its time-outs while restoring the configuration for a Reboot.
struct Flood {
    CpuDesk& d;
    std::vector<uint32_t> sent;
    uint32_t number = 1;

    void run_for(uint64_t us) {
        for (uint64_t t = 0; t < us; t += 200) {
            sim::FrameLinkSender& link = d.ap().link();
            if (link.powered() && !link.busy()) {
                const uint32_t n = number++;
                link.send(sim::ApProcessor::numbered_frame(n), [this, n](bool whole) {
                    if (whole) {
                        sent.push_back(n);
                    }
                });
            }
            d.device.run_for(200);
        }
    }
    void press(unsigned key) {
        d.device.board().set_key(key, true);
        run_for(60'000);
        d.device.board().set_key(key, false);
        run_for(60'000);
    }
};

void start_flooded(CpuDesk& d, Flood& flood) {
    d.boot();
    d.ap().set_frames(sim::ApProcessor::Frames::Off);  // the test drives the link itself
    d.ap().set_boot_times({50'000, 100'000, 150'000});
    d.ap().link().set_clock_hz(100'000'000);
    d.start_quarlo_os();
    flood.run_for(300'000);
}

// A flood of frames: the application keeps only the newest, and Reboot and Stop still act.
TEST(CpuApp, AFloodOfFramesNeitherStopsTheDeviceNorDelaysStop) {
    CpuDesk d;
    Flood flood{d, {}};
    start_flooded(d, flood);
    flood.press(kPower);
    flood.press(kDown);
    flood.press(kOk);  // Reboot
    flood.run_for(300'000);
    EXPECT_GE(flood.sent.size(), 100u);
    EXPECT_EQ(d.ap().power_ups(), 2u) << d.device.log();
    flood.press(kPower);
    flood.press(kUp);  // the popup opens on its last choice, Reboot
    flood.press(kOk);  // Stop
    flood.run_for(400'000);
    EXPECT_EQ(d.count_logged(kAppReturned), 2u) << d.device.log();
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsIdle);
    EXPECT_FALSE(d.device.halted()) << d.device.log();
}

// While the application is held up (the USB-C controller stops answering, so restoring its
// configuration for a Reboot takes its time-outs), the link keeps delivering frames. They must
// not take the room that Stop needs: the Stop chosen meanwhile is carried out once the Reboot is
// over, and the device goes on.
TEST(CpuApp, FramesWhileTheApplicationIsHeldUpLeaveRoomForStop) {
    CpuDesk d;
    Flood flood{d, {}};
    start_flooded(d, flood);
    sim::I2cFault stuck;
    stuck.kind = sim::I2cFault::Kind::Timeout;
    d.device.chip().bus_main.set_fault(0x22, stuck);
    flood.press(kPower);
    flood.press(kDown);
    flood.press(kOk);  // Reboot: the application now waits on the controller
    const size_t before = flood.sent.size();
    flood.press(kPower);
    flood.press(kUp);
    flood.press(kOk);  // Stop
    EXPECT_GE(flood.sent.size(), before + 64) << "frames while the application was held up";
    EXPECT_FALSE(d.device.halted()) << simcore::halt_message() << "\n" << d.device.log();
    d.device.chip().bus_main.clear_fault(0x22);
    flood.run_for(4'000'000);
    EXPECT_EQ(d.count_logged(kAppReturned), 2u) << d.device.log();
    EXPECT_EQ(d.device.board().main_outputs(), kOutputsIdle);
    EXPECT_FALSE(d.device.halted()) << simcore::halt_message();
}

TEST(Desktop, TheDesktopCommand) {
    Desk d;
    d.boot();
    d.device.usb().host_open(true);
    Terminal t{d.device, {}};
    ASSERT_TRUE(t.wait_for(">: ", 0)) << t.text;
    EXPECT_EQ(t.run("desktop"),
              "Usage:\r\ndesktop <cmd>\r\nCmd list:\r\n"
              "\tstart_app <\"app name\"|appid> - Start an application by name or appid\r\n"
              "\tstop_app  - Request graceful exit of the running app\r\n"
              "\tlist_apps  - List available apps\r\n"
              "\tget_run_app  - Get the appid of the currently running app\r\n");
    EXPECT_EQ(t.run("desktop list_apps"),
              "Available apps:\r\n"
              "\tSelf Check (self_check)\r\n"
              "\tKeypad Test (keypad_test)\r\n"
              "\tTouchpad Test (touchpad_test)\r\n"
              "\tTouchpad Test V2 (touchpad_test_v2)\r\n"
              "\tHaptic Test (haptic_test)\r\n"
              "\tFont Test (font_test)\r\n"
              "\tCPU App Start (cpu_app_start)\r\n"
              "\tCPU App Maskrom (cpu_app_maskrom)\r\n"
              "\tDisplay Test (display_test)\r\n");
    EXPECT_EQ(t.run("desktop get_run_app"), "no app is running\r\n");
    EXPECT_EQ(t.run("desktop stop_app"), "no app is running\r\n");
    EXPECT_EQ(t.run("desktop start_app nothing"),
              "app not found: nothing\r\nusage: desktop start_app <\"app name\"|appid>\r\n");
    EXPECT_EQ(t.run("desktop start_app \"Keypad Test\""), "started Keypad Test (keypad_test)\r\n");
    EXPECT_EQ(t.run("desktop get_run_app"), "running app: keypad_test\r\n");
    EXPECT_EQ(t.run("desktop start_app haptic_test"),
              "failed to start haptic_test: keypad_test is already running\r\n"
              "usage: desktop start_app <\"app name\"|appid>\r\n");
    EXPECT_TRUE(d.logged(
        "[E][DesktopSrv] App start requested for haptic_test, but Keypad Test is already running"));
    EXPECT_EQ(t.run("desktop stop_app"), "stop requested: keypad_test\r\n");
    d.device.run_for(200'000);
    EXPECT_EQ(t.run("desktop get_run_app"), "no app is running\r\n");
    EXPECT_EQ(t.run("desktop start_app keypad_test"), "started Keypad Test (keypad_test)\r\n");
    EXPECT_EQ(t.run("desktop stop_app"), "stop requested: keypad_test\r\n");
}

TEST(Desktop, TheSaradcCommand) {
    Desk d;
    d.boot();
    d.device.usb().host_open(true);
    Terminal t{d.device, {}};
    ASSERT_TRUE(t.wait_for(">: ", 0)) << t.text;
    const std::string usage =
        "Usage:\r\nsaradc <cmd>\r\nCmd list:\r\n"
        "\tset_id <id> - Set SARADC ID\r\n"
        "\tget_id  - Get SARADC ID\r\n"
        "SARADC ID range: 1..11\r\n";
    EXPECT_EQ(t.run("saradc"), usage);
    EXPECT_EQ(t.run("saradc what"), usage);
    EXPECT_EQ(t.run("saradc get_id"), "\33[32mCurrent SARADC ID:\33[0m 1\r\n");
    for (const char* bad : {"12", "0", "5x", "-3", ""}) {
        EXPECT_EQ(t.run(std::string("saradc set_id ") + bad),
                  std::string("\33[31mInvalid SARADC ID:\33[0m ") + bad +
                      "\r\nusage: saradc set_id <id>\r\n")
            << bad;
    }
    EXPECT_EQ(t.run("saradc get_id"), "\33[32mCurrent SARADC ID:\33[0m 1\r\n") << "unchanged";
    EXPECT_EQ(t.run("saradc set_id 5"), "\33[32mSARADC ID set to\33[0m 5\r\n");
    EXPECT_EQ(t.run("saradc get_id"), "\33[32mCurrent SARADC ID:\33[0m 5\r\n");
    EXPECT_EQ(t.run("saradc set_id 11"), "\33[32mSARADC ID set to\33[0m 11\r\n");
}

}  // namespace
