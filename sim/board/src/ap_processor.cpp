/*
 * Plays the application processor of the board: it powers up, reports its boot states to the host
 * over I2C and, once online, sends grey frames over the link at a fixed rate. supply() starts the
 * boot timers; the reports pass through a queue that sends one write at a time and retries
 * failures, while frame_tick() keeps rescheduling itself. Timers and write callbacks remember the
 * epoch they were made in. Cutting the power raises the epoch, which silences what is left of the
 * old run.
 */
#include <sim/board/ap_processor.h>

#include <sim/chip/gpio_bank.h>
#include <sim/core/simcore.h>
#include <sim/screen/screen.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace sim {

namespace {

// Applies to one queued report: after the third failed write it is recorded as failed and dropped,
// so that later reports can go out.
constexpr unsigned kWriteTries = 3;
constexpr uint64_t kWriteRetryUs = 50'000;
constexpr uint64_t kBusWaitUs = 1'000;
constexpr size_t kMaxPngFiles = 1000;

// 5 x 7 digits, one byte per row, bit 4 the leftmost column.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(uint8_t* p, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Any PNG as 258 x 144 grey, nearest neighbour.
bool load_png_frame(const std::string& path, std::vector<uint8_t>& frame, std::string* error) {
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    if (!screen::read_png_grey(path, pixels, w, h, error) || w == 0 || h == 0) {
        return false;
    }
    frame.assign(ApProcessor::kFrameSize, 0);
    for (unsigned y = 0; y < ApProcessor::kHeight; y++) {
        // Since y is below kHeight, the result stays below h, so no clamp is needed. Across, a
        // picture 516 pixels wide gives column 257 * 516 / 258 = 514 for the last x.
        const size_t sy = size_t{y} * h / ApProcessor::kHeight;
        for (unsigned x = 0; x < ApProcessor::kWidth; x++) {
            const size_t sx = size_t{x} * w / ApProcessor::kWidth;
            frame[size_t{y} * ApProcessor::kWidth + x] = pixels[sy * w + sx];
        }
    }
    return true;
}

}  // namespace

ApProcessor::ApProcessor(I2cController& slave, GpioBank& gpio) : master_(slave), link_(gpio) {}

ApProcessor::~ApProcessor() { cancel_all(); }

unsigned ApProcessor::add_line_listener(std::function<void(bool, uint64_t)> fn) {
    listeners_.emplace_back(next_listener_, std::move(fn));
    return next_listener_++;
}

void ApProcessor::remove_line_listener(unsigned id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

// Repeating the present level is ignored, so changes_ and the listeners see edges only. The edge
// is stored before the listeners run, and they share its time stamp.
void ApProcessor::line(bool high) {
    if (high == line_high_) {
        return;
    }
    line_high_ = high;
    const uint64_t now = simcore::now_us();
    changes_.push_back({now, high});
    // Because the round runs on the copy, a listener removed by another one during it is still
    // called this once.
    auto listeners = listeners_;  // a listener may remove itself
    for (auto& l : listeners) {
        l.second(high, now);
    }
}

const char* ApProcessor::stage_name(Stage stage) {
    switch (stage) {
    case Stage::Off: return "off";
    case Stage::Maskrom: return "maskrom";
    case Stage::Booting: return "booting";
    case Stage::Online: return "online";
    }
    return "?";
}

const char* ApProcessor::frames_name(Frames mode) {
    switch (mode) {
    case Frames::Off: return "off";
    case Frames::Numbered: return "numbered";
    case Frames::Pattern: return "pattern";
    case Frames::Png: return "png";
    }
    return "?";
}

// Runs fn only if the object still exists and cancel_all() has not run since. That is why the
// callers can capture a bare this.
void ApProcessor::schedule(uint64_t delay_us, std::function<void()> fn) {
    std::weak_ptr<uint64_t> epoch = epoch_;
    const uint64_t at = *epoch_;
    simcore::schedule_in(delay_us, [epoch, at, fn = std::move(fn)]() {
        if (auto e = epoch.lock(); e && *e == at) {
            fn();
        }
    });
}

// Timers are not taken out of the scheduler; they find a changed epoch and do nothing. The flags
// must be cleared here, because the callbacks that would have cleared them no longer act.
void ApProcessor::cancel_all() {
    ++*epoch_;
    writes_.clear();
    writing_ = false;
    ticking_ = false;
}

// The strap decides the boot path only at the moment power comes on. A later change while powered
// is stored in strap_ but does not alter the stage.
void ApProcessor::supply(bool on, bool strap) {
    strap_ = strap;
    if (on == powered_) {
        return;
    }
    powered_ = on;
    if (!on) {
        cancel_all();
        stage_ = Stage::Off;
        link_.set_powered(false);
        return;
    }
    power_ups_++;
    booted_maskrom_ = strap;
    if (strap) {
        // In this stage no boot timers are started, and report_state() refuses to queue anything.
        stage_ = Stage::Maskrom;
        return;
    }
    stage_ = Stage::Booting;
    // Without software the stage stays at Booting: no states are reported and the link is not
    // powered.
    if (!software_) {
        return;
    }
    schedule(boot_times_.bootloader_us, [this] { report_state(1); });
    schedule(boot_times_.kernel_init_us, [this] { report_state(2); });
    // The link comes up as soon as state 3 is queued; it does not wait for that write to succeed.
    schedule(boot_times_.online_us, [this] {
        report_state(3);
        online();
    });
}

// True means only that the state was queued. The outcome is added to reports_ later.
bool ApProcessor::report_state(uint8_t state) {
    if (!powered_ || stage_ == Stage::Maskrom) {
        return false;
    }
    writes_.push_back({state, 0});
    next_write();
    return true;
}

// writing_ is also set while a timer for the bus or a retry is pending, so a new report arriving
// in between joins the queue and does not start a second write.
void ApProcessor::next_write() {
    if (writing_ || writes_.empty()) {
        return;
    }
    // The master may still be finishing a transaction from before a power cut, or one left open
    // without a stop. Waiting here costs the report none of its tries.
    if (master_.busy() || master_.in_transaction()) {
        writing_ = true;
        schedule(kBusWaitUs, [this] {
            writing_ = false;
            next_write();
        });
        return;
    }
    writing_ = true;
    const Write w = writes_.front();
    // The register number goes first, high byte before low byte, followed by the state and a zero
    // byte.
    const std::vector<uint8_t> data = {static_cast<uint8_t>(kCpuStateRegister >> 8),
                                       static_cast<uint8_t>(kCpuStateRegister & 0xFF), w.state,
                                       0x00};
    std::weak_ptr<uint64_t> epoch = epoch_;
    const uint64_t at = *epoch_;
    master_.run(ApI2cMaster::transaction(kHostAddress, {{false, data, 0}}), true,
                [this, epoch, at](const ApI2cMaster::Result& result) {
                    auto e = epoch.lock();
                    // A write that was under way when power was cut still ends and calls back
                    // here. By then the queue is empty or belongs to a new run, so the result must
                    // be dropped.
                    if (!e || *e != at || writes_.empty()) {
                        return;
                    }
                    writing_ = false;
                    Write& front = writes_.front();
                    const bool ok = result.status == ApI2cMaster::Status::Ok;
                    // Busy means the write was not attempted, so it does not use up a try.
                    if (!ok && result.status != ApI2cMaster::Status::Busy) {
                        front.tries++;
                    }
                    // A failed report stays at the front until it succeeds or runs out of tries,
                    // which keeps the states in order. With no acknowledge at all it is sent three
                    // times, about 50 ms apart, then stored with ok false.
                    if (ok || front.tries >= kWriteTries) {
                        reports_.push_back({simcore::now_us(), front.state, ok});
                        writes_.erase(writes_.begin());
                        next_write();
                        return;
                    }
                    writing_ = true;
                    schedule(kWriteRetryUs, [this] {
                        writing_ = false;
                        next_write();
                    });
                });
}

void ApProcessor::online() {
    stage_ = Stage::Online;
    link_.set_powered(true);
    // One chain of ticks is enough; a second would double the frame rate.
    if (!ticking_) {
        ticking_ = true;
        frame_tick();
    }
}

void ApProcessor::frame_tick() {
    if (!powered_ || stage_ != Stage::Online) {
        ticking_ = false;
        return;
    }
    // If the link is still busy, this tick is skipped and no frame number is used up. With frames
    // off the ticks go on, so a later set_frames() takes effect without a restart.
    if (frames_ != Frames::Off && !link_.busy()) {
        link_.send(make_frame());
    }
    // The rate is read at each tick, so a change applies after the wait already running. At 60 fps
    // the wait is 16666 us.
    schedule(1'000'000 / fps_, [this] { frame_tick(); });
}

std::vector<uint8_t> ApProcessor::make_frame() {
    // Each frame made takes a number, also in the modes that do not show it.
    const uint32_t n = frame_number_++;
    switch (frames_) {
    case Frames::Pattern:
        return pattern_frame(n);
    case Frames::Png:
        if (!png_frames_.empty()) {
            const std::vector<uint8_t>& f = png_frames_[png_index_ % png_frames_.size()];
            png_index_++;
            return f;
        }
        return numbered_frame(n);
    case Frames::Numbered:
    case Frames::Off:
        break;
    }
    return numbered_frame(n);
}

// On failure the earlier mode and pictures stay in use, because both are replaced only after at
// least one file has loaded.
bool ApProcessor::set_frames(Frames mode, const std::string& png_dir, std::string* error) {
    std::string scratch;
    std::string& err = error ? *error : scratch;
    if (mode == Frames::Png) {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(png_dir, ec)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file(ec) && (ext == ".png" || ext == ".PNG")) {
                files.push_back(entry.path().string());
            }
        }
        if (ec) {
            err = "cannot read directory " + png_dir;
            return false;
        }
        // Directory order is unspecified, so sorting by path gives the same sequence on each run.
        // The limit is applied after it and keeps the first 1000 names, before it is known which
        // can be read.
        std::sort(files.begin(), files.end());
        if (files.size() > kMaxPngFiles) {
            files.resize(kMaxPngFiles);
        }
        std::vector<std::vector<uint8_t>> loaded;
        for (const std::string& f : files) {
            std::vector<uint8_t> frame;
            std::string why;
            // A file that cannot be decoded is skipped, and its reason is not passed on.
            if (load_png_frame(f, frame, &why)) {
                loaded.push_back(std::move(frame));
            }
        }
        if (loaded.empty()) {
            err = "no readable PNG file in " + png_dir;
            return false;
        }
        png_frames_ = std::move(loaded);
        png_index_ = 0;
    }
    frames_ = mode;
    return true;
}

bool ApProcessor::set_fps(unsigned fps) {
    // The lower limit also protects the division in frame_tick().
    if (fps < 1 || fps > 60) {
        return false;
    }
    fps_ = fps;
    return true;
}

std::string ApProcessor::info() const {
    // The last finished report counts even if its write failed; 0 stands for no report yet.
    const uint8_t last = reports_.empty() ? 0 : reports_.back().state;
    char buf[200];
    snprintf(buf, sizeof buf, "power %s stage %s state %u frames %s fps %u sent %llu next %u link %s",
             powered_ ? "on" : "off", stage_name(stage_), unsigned{last}, frames_name(frames_),
             fps_, static_cast<unsigned long long>(link_.frames_sent()), frame_number_,
             link_.path() == FrameLinkSender::Path::Pins ? "pins" : "bytes");
    return buf;
}

std::vector<uint8_t> ApProcessor::numbered_frame(uint32_t number) {
    std::vector<uint8_t> f(kFrameSize, 24);
    // A bar along the bottom that moves with the number, so motion shows on the screen.
    const unsigned bar = (number * 6) % kWidth;
    for (unsigned y = kHeight - 12; y < kHeight - 4; y++) {
        for (unsigned x = 0; x < 24; x++) {
            // The column wraps at the right edge: for number 42 the bar starts at 252 and covers
            // 252 to 257 and 0 to 17.
            f[size_t{y} * kWidth + (bar + x) % kWidth] = 160;
        }
    }
    // Six digits, 6 x 6 pixel dots, centred.
    constexpr unsigned kScale = 6, kPitch = 6 * kScale, kCount = 6;
    // A digit is five dots wide in a pitch of six, so half a dot is added to centre the visible
    // part: (258 - 216) / 2 + 3 = 24, which leaves 24 pixels free on either side.
    const unsigned left = (kWidth - kCount * kPitch) / 2 + kScale / 2;
    const unsigned top = (kHeight - 7 * kScale) / 2;
    uint32_t rest = number;
    for (unsigned d = 0; d < kCount; d++) {
        const unsigned digit = rest % 10;
        rest /= 10;
        // Digits come out lowest first, so they are placed from the right. Leading zeros are
        // drawn, and 1234567 shows as 234567.
        const unsigned x0 = left + (kCount - 1 - d) * kPitch;
        for (unsigned row = 0; row < 7; row++) {
            for (unsigned col = 0; col < 5; col++) {
                if (!((kDigits[digit][row] >> (4 - col)) & 1)) {
                    continue;
                }
                for (unsigned dy = 0; dy < kScale; dy++) {
                    for (unsigned dx = 0; dx < kScale; dx++) {
                        f[size_t{top + row * kScale + dy} * kWidth + x0 + col * kScale + dx] = 255;
                    }
                }
            }
        }
    }
    // The first eight pixels carry the number and its complement, which frame_number() checks.
    // Nothing drawn above reaches the top row, so the mark and the picture do not overlap.
    put_u32(&f[0], number);
    put_u32(&f[4], ~number);
    return f;
}

std::vector<uint8_t> ApProcessor::pattern_frame(uint32_t number) {
    std::vector<uint8_t> f(kFrameSize);
    const unsigned bar = (number * 4) % kWidth;
    for (unsigned y = 0; y < kHeight; y++) {
        for (unsigned x = 0; x < kWidth; x++) {
            // Dividing by kWidth - 1 makes the ramp reach both ends, 0 at the left and 255 at the
            // right.
            uint8_t v = static_cast<uint8_t>(x * 255 / (kWidth - 1));
            if (y >= kHeight / 2) {
                // The lower half inverts every other band of 32 columns, which gives hard edges:
                // column 31 is 225 and column 32 is 31.
                v = static_cast<uint8_t>(((x / 32) % 2 == 0) ? 255 - v : v);  // bands
            }
            // The bar is cut off at the right edge and does not wrap: for frame 64 it starts at
            // 256 and shows two columns.
            if (x >= bar && x < bar + 6) {
                v = (y / 8) % 2 ? 255 : 0;
            }
            f[size_t{y} * kWidth + x] = v;
        }
    }
    return f;
}

// Reads back the mark left by numbered_frame(). The complement rejects a blank frame, where both
// words are 0, and number is written only on success; it may be null to test for the mark alone.
bool ApProcessor::frame_number(const uint8_t* frame, size_t size, uint32_t* number) {
    if (frame == nullptr || size < 8) {
        return false;
    }
    const uint32_t n = get_u32(frame);
    if (get_u32(frame + 4) != ~n) {
        return false;
    }
    if (number) {
        *number = n;
    }
    return true;
}

}  // namespace sim
