// The board's QSPI NOR flash as a file in the state directory (or anonymous memory).
//
// NOR semantics: erase sets a 4096-byte sector to 0xFF; a program of whole 256-byte pages can
// only clear bits (new = old & data). Misaligned or out-of-range operations are refused (the
// caller treats that as misuse). Operations may take simulated time. A power cut can be armed
// to strike during the N-th operation from now: a program is then torn (only part of its bits
// reach the array), an erase leaves a partly erased sector, and the chip loses power.
//
// The contents are also mapped, read-only, at the chip's uncached read window address so that
// firmware can read flash through plain pointers as on the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint32_t kFlashSectorSize = 4096;
inline constexpr uint32_t kFlashPageSize = 256;
inline constexpr uintptr_t kFlashReadWindow = 0x1C000000;  // uncached, untranslated

class Flash {
public:
    // `path` empty: anonymous memory. Fresh files are filled with 0xFF (erased).
    // `map_window`: map the contents at the read window address too (one Flash per process).
    Flash(const std::string& path, size_t size, bool map_window);
    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    size_t size() const { return size_; }
    const uint8_t* data() const { return mem_; }
    // Where the firmware reads: the read window (when mapped) or the private mapping.
    const uint8_t* read_window() const { return window_ ? window_ : mem_; }

    enum class Result : uint8_t { Ok, Misaligned, OutOfRange, PowerCut };
    Result erase(uint32_t offset, size_t count);
    Result program(uint32_t offset, const uint8_t* data, size_t count);
    // Direct access for provisioning and tests (no NOR rules, no counting).
    void write_raw(uint32_t offset, const uint8_t* data, size_t count);
    void fill_erased();

    // Time per sector erase and per page program (0: instant).
    void set_timing(uint32_t erase_sector_us, uint32_t program_page_us) {
        erase_us_ = erase_sector_us;
        program_us_ = program_page_us;
    }
    uint32_t erase_time_us() const { return erase_us_; }
    uint32_t program_time_us() const { return program_us_; }

    // Arms a power cut during the operation `n` operations from now (0: the next one). `seed`
    // picks which bits of a torn program land.
    void arm_power_cut(unsigned n, uint32_t seed = 1);
    void disarm_power_cut() { cut_in_ = -1; }
    bool power_cut_armed() const { return cut_in_ >= 0; }
    // Called when a power cut strikes, after the array holds the torn state.
    void set_power_cut_handler(std::function<void()> fn) { on_cut_ = std::move(fn); }

    // How a power cut leaves the unit it strikes, the model's own rule (also used by flash
    // fakes elsewhere so that their tears look like this chip's):
    // a torn page program clears each bit that should clear with even odds, and always at
    // least one and never all of them when there are two or more;
    static void tear_program(uint8_t* page, const uint8_t* data, size_t count, std::mt19937& rng);
    // a torn sector erase leaves every byte either erased or as it was, with even odds.
    static void tear_erase(uint8_t* sector, size_t count, std::mt19937& rng);

    uint64_t erase_count() const { return erases_; }
    uint64_t program_count() const { return programs_; }
    // The sectors whose contents any operation (erase, program, raw write) touched since the
    // last forget_touched(), in ascending order. For harnesses that put the contents back after
    // a run, or check what a run left alone.
    std::vector<uint32_t> touched_sectors() const;
    void forget_touched();

private:
    bool strike();
    void sync();

    std::string path_;
    size_t size_;
    int fd_ = -1;
    uint8_t* mem_ = nullptr;
    uint8_t* window_ = nullptr;
    uint32_t erase_us_ = 0;
    uint32_t program_us_ = 0;
    long cut_in_ = -1;
    std::mt19937 rng_;
    std::function<void()> on_cut_;
    uint64_t erases_ = 0;
    uint64_t programs_ = 0;
    std::vector<bool> touched_;
    void touch(size_t offset, size_t count);
};

}  // namespace sim
