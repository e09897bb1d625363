// The application processor as the board sees it: its supply from the main expander's outputs,
// its I2C master on the CPU bus, the interrupt line it watches, and the frame link it drives.
//
// Power: on while VCC5V0_SYS_S5_EN (main expander pin 12) is high. The maskrom strap (pin 15) is
// sampled when the supply comes up: with it the processor sits in its boot ROM (no software, no
// reports, no frames) until the supply goes away.
//
// Booting normally (simulated time after the supply came up, BootTimes):
//   300 ms   writes CPU state 1 (Bootloader) to host-link register 0x0040
//   1500 ms  writes state 2 (KernelInit)
//   3000 ms  writes state 3 (Online), drives the frame link's idle levels and starts streaming
// Each write is one I2C transaction to 0x69: [0x00, 0x40, state, 0x00] (16-bit big-endian
// register address, 16-bit little-endian value). A write waits while the master is busy with
// another transaction and is tried again (up to three times, 50 ms apart) when it is refused.
//
// Frames (from Online on): one chip-select period of 258 x 144 grey bytes per frame period
// (20 frames per second by default), in one of these modes:
//   numbered - the frame's number in big digits, and machine-readable in the first row (bytes
//              0-3 the number little-endian, bytes 4-7 its complement: frame_number());
//   pattern  - a grey ramp with bands and a bar that moves one step per frame;
//   png      - the PNG files of a directory in name order, scaled to 258 x 144, looping;
//   off      - nothing on the link.
// A frame that is still going out when the next period starts delays that frame (none is
// queued). Losing the supply ends everything at once: the link's lines are released, a frame in
// progress ends there (chip select rises through the receiver's pull-up).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sim/board/ap_master.h>
#include <sim/devices/frame_link.h>

namespace sim {

class GpioBank;

class ApProcessor {
public:
    enum class Stage : uint8_t { Off, Maskrom, Booting, Online };
    enum class Frames : uint8_t { Off, Numbered, Pattern, Png };
    struct BootTimes {
        uint64_t bootloader_us = 300'000;
        uint64_t kernel_init_us = 1'500'000;
        uint64_t online_us = 3'000'000;
    };
    struct StateReport {
        uint64_t time_us;
        uint8_t state;
        bool acked;  // the microcontroller took the write
    };
    static constexpr uint8_t kHostAddress = 0x69;
    static constexpr uint16_t kCpuStateRegister = 0x0040;
    static constexpr unsigned kWidth = 258, kHeight = 144;
    static constexpr size_t kFrameSize = size_t{kWidth} * kHeight;

    ApProcessor(I2cController& slave, GpioBank& gpio);
    ~ApProcessor();
    ApProcessor(const ApProcessor&) = delete;
    ApProcessor& operator=(const ApProcessor&) = delete;

    ApI2cMaster& master() { return master_; }
    bool powered() const { return powered_; }
    bool maskrom_strap() const { return strap_; }
    bool booted_maskrom() const { return booted_maskrom_; }
    unsigned power_ups() const { return power_ups_; }
    Stage stage() const { return stage_; }
    // The interrupt line as the processor sees it: true while asserted (low).
    bool interrupt_asserted() const { return !line_high_; }
    struct LineChange {
        uint64_t time_us;
        bool high;
    };
    const std::vector<LineChange>& line_changes() const { return changes_; }
    unsigned add_line_listener(std::function<void(bool high, uint64_t time_us)> fn);
    void remove_line_listener(unsigned id);

    // The processor's software: false keeps it from booting (a processor without an OS; tests
    // that drive its master by hand). Takes effect at the next power-up.
    void set_software(bool runs) { software_ = runs; }
    void set_boot_times(const BootTimes& times) { boot_times_ = times; }
    const BootTimes& boot_times() const { return boot_times_; }

    // Writes `state` to the CPU state register, as its software does (queued behind earlier
    // writes). False while unpowered or in the boot ROM.
    bool report_state(uint8_t state);
    const std::vector<StateReport>& state_reports() const { return reports_; }

    // The frame stream. `png_dir` for Frames::Png: false (and `error`) when it holds no PNG
    // file that can be read.
    bool set_frames(Frames mode, const std::string& png_dir = {}, std::string* error = nullptr);
    Frames frames() const { return frames_; }
    // 1..60 frames per second.
    bool set_fps(unsigned fps);
    unsigned fps() const { return fps_; }
    FrameLinkSender& link() { return link_; }
    // Frames sent whole since the board was made, and the number the next one carries.
    uint64_t frames_sent() const { return link_.frames_sent(); }
    uint32_t next_frame_number() const { return frame_number_; }
    // "power on stage online state 3 frames numbered fps 20 sent 12 next 12 link bytes".
    std::string info() const;

    static std::vector<uint8_t> numbered_frame(uint32_t number);
    static std::vector<uint8_t> pattern_frame(uint32_t number);
    // The number a numbered frame carries; false when `frame` is not one.
    static bool frame_number(const uint8_t* frame, size_t size, uint32_t* number);
    static const char* stage_name(Stage stage);
    static const char* frames_name(Frames mode);

    // From the board wiring.
    void supply(bool on, bool strap);
    void line(bool high);

private:
    void schedule(uint64_t delay_us, std::function<void()> fn);
    void cancel_all();
    void next_write();
    void online();
    void frame_tick();
    std::vector<uint8_t> make_frame();

    ApI2cMaster master_;
    FrameLinkSender link_;
    bool powered_ = false;
    bool strap_ = false;
    bool booted_maskrom_ = false;
    bool software_ = true;
    unsigned power_ups_ = 0;
    Stage stage_ = Stage::Off;
    BootTimes boot_times_;
    bool line_high_ = true;
    std::vector<LineChange> changes_;
    std::vector<std::pair<unsigned, std::function<void(bool, uint64_t)>>> listeners_;
    unsigned next_listener_ = 1;

    struct Write {
        uint8_t state;
        unsigned tries;
    };
    std::vector<Write> writes_;
    bool writing_ = false;
    std::vector<StateReport> reports_;

    Frames frames_ = Frames::Numbered;
    unsigned fps_ = 20;
    uint32_t frame_number_ = 0;
    std::vector<std::vector<uint8_t>> png_frames_;
    size_t png_index_ = 0;
    bool ticking_ = false;

    std::vector<uint64_t> events_;
    std::shared_ptr<uint64_t> epoch_ = std::make_shared<uint64_t>(0);  // bumped at power loss
};

}  // namespace sim
