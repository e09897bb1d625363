// A NOR flash for tests: 4096-byte sectors that erase to 0xFF, 256-byte pages whose program can
// only clear bits, with power cuts and single faults injected by operation number.
//
// Counted operations are the state-changing ones: one per programmed page, one per erased sector
// (numbered from 1). Reads are counted separately and never fail unless the power is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <kvstore/blockdevice.h>

namespace kvstore::testing {

enum class CutMode {
    Clean,  // the operation completes, everything after it fails
    Torn,   // the operation is left half done (a partly programmed page, a partly erased sector)
};

class NorFlashFake {
public:
    static constexpr size_t kPageSize = 256;
    static constexpr size_t kSectorSize = 4096;

    explicit NorFlashFake(size_t sectors, uint64_t seed = 1);
    NorFlashFake(const NorFlashFake&) = delete;
    NorFlashFake& operator=(const NorFlashFake&) = delete;

    blockdevice_t* device() { return &device_; }

    // Power: after operation `n` (counted from now), the flash stops answering; with Torn the
    // n-th operation itself is interrupted.
    void cut_power_after(uint64_t n, CutMode mode);
    void restore_power();
    bool powered() const { return powered_; }

    // Single faults (the flash stays powered): operation `n` from now fails without changing
    // anything, or programs every bit but one and still reports success.
    void fail_operation(uint64_t n);
    void weaken_program(uint64_t n);

    struct Counters {
        uint64_t reads = 0;
        uint64_t read_bytes = 0;
        uint64_t page_programs = 0;
        uint64_t erases = 0;
    };
    const Counters& counters() const { return counters_; }
    void reset_counters() { counters_ = Counters{}; }
    uint64_t operations() const { return operations_; }

    uint32_t erase_count(size_t sector) const { return erase_counts_.at(sector); }
    size_t sectors() const { return erase_counts_.size(); }

    std::vector<uint8_t>& contents() { return contents_; }
    const std::vector<uint8_t>& contents() const { return contents_; }

    // Requests that broke the device's rules (misaligned, out of range, before init).
    size_t misuse_count() const { return misuse_.size(); }
    std::string misuse_report() const;

private:
    static NorFlashFake& self(blockdevice_t* device);
    static int bd_init(blockdevice_t* device);
    static int bd_deinit(blockdevice_t* device);
    static int bd_sync(blockdevice_t* device);
    static int bd_read(blockdevice_t* device, void* buffer, size_t address, size_t length);
    static int bd_program(blockdevice_t* device, const void* buffer, size_t address, size_t length);
    static int bd_erase(blockdevice_t* device, size_t address, size_t length);
    static int bd_trim(blockdevice_t* device, size_t address, size_t length);
    static size_t bd_size(blockdevice_t* device);

    enum class Fault { None, Fail, Weak, Cut };
    // Counts one operation and says what happens to it.
    Fault next_operation();
    void program_page(size_t address, const uint8_t* data, Fault fault);
    void erase_sector(size_t sector, Fault fault);
    void record_misuse(const std::string& what);

    blockdevice_t device_{};
    std::vector<uint8_t> contents_;
    std::vector<uint32_t> erase_counts_;
    std::mt19937_64 random_;
    std::mt19937 tear_random_;  // how torn operations land (the chip model's tears)
    Counters counters_;
    uint64_t operations_ = 0;
    bool powered_ = true;
    uint64_t cut_at_ = 0;  // 0: no cut armed
    CutMode cut_mode_ = CutMode::Clean;
    uint64_t fail_at_ = 0;
    uint64_t weak_at_ = 0;
    std::vector<std::string> misuse_;
};

}  // namespace kvstore::testing
