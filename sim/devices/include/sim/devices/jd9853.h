// JD9853 panel controller on a four-line serial (QSPI-style) bus, modelled at bit level from the
// levels of the chip's pads GPIO 12-19 (reported by the HSTX block at every half-cycle edge) and
// the nets of chip select, reset and the tearing-effect line.
//
// Wiring: SCL GPIO 18; data line 0 GPIO 19 (the single line of serial phases), lines 1-3 on
// GPIO 16, 15, 14; CSX GPIO 17 (active low); RESX GPIO 12 (active low); TE GPIO 5 (output).
//
// Bus: every transaction starts with chip select falling. Data is sampled on the rising edge of
// SCL. First an 8-bit instruction and a 24-bit address on line 0, most significant bit first;
// the address's middle byte is the controller command. Instruction 0x02 sends its parameters on
// line 0; instruction 0x32 sends them four bits per clock (line 3 carries bit 3). A partial byte
// is dropped when chip select rises.
//
// Commands (standard ones as the DCS set defines them): SWRESET, SLPIN/SLPOUT, DISPOFF/DISPON,
// CASET/RASET (window), RAMWR/RAMWRC (18-bit pixels, three bytes of which the top six bits
// count), MADCTL (MY, MX, MV, BGR), COLMOD, TEON/TEOFF, NOP. Vendor commands (0xB0-0xFF) are
// accepted and kept per command page (0xDE selects the page). Every command with its
// parameters is recorded. Frame memory is 240 x 320 pixels; content after power-on is random.
//
// TE: while TEON and out of sleep, the line goes high for `te_high_us` once per frame (60 Hz by
// default), scanning starting 5 ms after SLPOUT.
//
// The glass is mounted turned by half a turn, so that seen from the front its sub-pixels read
// B, G, R from the left; with
// MADCTL 0xC8 (MY, MX, BGR) the bytes of one row of the window 0x4D-0xA2 x 0xB0-0x13F appear in
// the order they were sent: one grey sub-pixel per byte, a 258 x 144 screen.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Chip;

class Jd9853 {
public:
    static constexpr unsigned kColumns = 240, kRows = 320;
    static constexpr unsigned kScreenWidth = 258, kScreenHeight = 144;
    static constexpr unsigned kScreenColumn = 0x4D, kScreenRow = 0xB0;  // first visible pixel
    static constexpr unsigned kPinScl = 18, kPinCs = 17, kPinReset = 12, kPinTe = 5;
    static constexpr unsigned kPinLine0 = 19, kPinLine1 = 16, kPinLine2 = 15, kPinLine3 = 14;

    struct Config {
        double frame_rate_hz = 60.0;
        uint64_t te_high_us = 1000;
    };

    struct Command {
        uint8_t instruction = 0;     // 0x02 single line, 0x32 quad
        uint8_t command = 0;
        std::vector<uint8_t> params; // for RAMWR/RAMWRC: empty (see data_bytes)
        size_t data_bytes = 0;       // bytes after the address
        uint64_t time_us = 0;        // the command byte arrived
        uint64_t end_us = 0;         // the transaction ended
    };

    explicit Jd9853(Chip& chip);
    Jd9853(Chip& chip, Config config);
    ~Jd9853();
    Jd9853(const Jd9853&) = delete;
    Jd9853& operator=(const Jd9853&) = delete;

    // ---- the world's side ----
    // An absent panel drives nothing and decodes nothing.
    void set_connected(bool connected);
    bool connected() const { return connected_; }
    void set_frame_rate(double hz) { config_.frame_rate_hz = hz; }

    // What the panel shows: 258 x 144 grey pixels (six significant bits, the low two copied from
    // the top), black while asleep or the display is off.
    std::vector<uint8_t> screen() const;
    // Called (device context) at the end of every bus transaction, after its command took
    // effect, and when the panel is connected or disconnected: what it shows may have changed.
    // Empty (the default) costs nothing.
    void set_change_listener(std::function<void()> fn) { changed_ = std::move(fn); }
    // The raw window bytes as stored (R, G, B per pixel in sent order), 258 x 144.
    std::vector<uint8_t> window_bytes() const;

    // Frame memory, as stored: pixel (column, row), component 0 R, 1 G, 2 B (six bits in D7..D2).
    uint8_t gram(unsigned column, unsigned row, unsigned component) const;

    const std::vector<Command>& commands() const { return commands_; }
    void clear_commands() { commands_.clear(); }
    // The last parameters of a vendor command on a page.
    const std::vector<uint8_t>* vendor(unsigned page, uint8_t command) const;
    // Timing rules broken by the host (a command too soon after SLPOUT, ...), for tests.
    const std::vector<std::string>& violations() const { return violations_; }

    bool sleeping() const { return sleeping_; }
    bool display_on() const { return display_on_; }
    bool te_enabled() const { return te_on_; }
    uint8_t madctl() const { return madctl_; }
    uint8_t colmod() const { return colmod_; }
    unsigned frames_written() const { return frames_; }  // RAMWR streams that filled the window
    unsigned resets() const { return resets_; }
    unsigned te_pulses() const { return te_pulses_; }

private:
    void bus_levels(uint8_t levels);
    void cs_level(bool high);
    void reset_level(bool high);
    void end_transaction();
    void begin_command(uint8_t command);
    void parameter(uint8_t byte);
    void finish_command();
    void pixel_byte(uint8_t byte);
    void software_reset();
    void update_te();
    void te_edge();
    bool in_reset() const;

    Chip& chip_;
    Config config_;
    bool connected_ = true;
    unsigned hstx_observer_ = 0;
    unsigned cs_watch_ = 0, reset_watch_ = 0;
    unsigned te_driver_ = 0;

    // bus decoder
    bool cs_low_ = false;
    bool scl_ = false;
    unsigned bits_ = 0;       // bits received in this transaction
    uint32_t shift_ = 0;
    unsigned byte_bits_ = 0;  // bits of the current data byte
    uint8_t instruction_ = 0;
    bool in_command_ = false;
    Command current_;

    // controller state
    std::vector<uint8_t> gram_;  // kColumns x kRows x 3
    bool sleeping_ = true, display_on_ = false, te_on_ = false;
    uint8_t madctl_ = 0, colmod_ = 0x66;
    uint16_t xs_ = 0, xe_ = kColumns - 1, ys_ = 0, ye_ = kRows - 1;
    uint16_t x_ = 0, y_ = 0;
    uint8_t pixel_[3] = {};
    unsigned pixel_fill_ = 0;
    size_t stream_pixels_ = 0;
    bool writing_ = false;
    unsigned page_ = 0;
    std::array<std::array<std::vector<uint8_t>, 256>, 4> vendor_{};
    uint64_t sleep_out_at_ = 0, reset_done_at_ = 0, reset_fell_at_ = 0;
    bool reset_low_ = false;
    std::vector<Command> commands_;
    std::vector<std::string> violations_;
    unsigned frames_ = 0, resets_ = 0, te_pulses_ = 0;

    std::function<void()> changed_;

    // tearing effect
    uint64_t te_event_ = 0;
    bool te_high_ = false;
};

}  // namespace sim
