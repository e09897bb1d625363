/*
 * Keeps the flash image in a file mapped into memory, with an optional read-only view of the same
 * file at a fixed address. Erase sets bytes to 0xFF and program can only clear bits, as in NOR
 * flash. Both check alignment and range, mark the sectors touched and ask strike() whether power
 * fails now; if so, they leave a torn result and call the cut handler. The touched marks pile up
 * until forget_touched().
 */
#include <sim/chip/flash.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sim {

Flash::Flash(const std::string& path, size_t size, bool map_window) : path_(path), size_(size) {
    bool fresh = false;
    if (path.empty()) {
        fd_ = memfd_create("flash", 0);
        fresh = true;
    } else {
        struct stat st {};
        // A file of another size counts as fresh too, so its old contents are replaced by 0xFF.
        fresh = stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size;
        fd_ = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    }
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "flash image " + path);
    }
    // Comes before the mapping, because access to pages past the end of a file faults. The bytes
    // it adds are zero, which would read as programmed; fill_erased() corrects that.
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        throw std::system_error(errno, std::generic_category(), "flash image size");
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "flash image map");
    }
    mem_ = static_cast<uint8_t*>(m);
    if (fresh) {
        fill_erased();
    }
    if (map_window) {
        // Both mappings are shared views of one file, so writes through mem_ show up in the
        // window. The flag makes the call fail where something is mapped already; kernels that do
        // not know it may pick another address, hence the comparison below.
        void* w = mmap(reinterpret_cast<void*>(kFlashReadWindow), size, PROT_READ,
                       MAP_SHARED | MAP_FIXED_NOREPLACE, fd_, 0);
        if (w == MAP_FAILED || w != reinterpret_cast<void*>(kFlashReadWindow)) {
            if (w != MAP_FAILED) {
                munmap(w, size);
            }
            throw std::runtime_error("flash read window 0x1C000000 is not available");
        }
        window_ = static_cast<uint8_t*>(w);
    }
}

Flash::~Flash() {
    if (window_) {
        munmap(window_, size_);
    }
    if (mem_) {
        msync(mem_, size_, MS_SYNC);
        munmap(mem_, size_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Flash::fill_erased() {
    memset(mem_, 0xFF, size_);
    touch(0, size_);
}

void Flash::touch(size_t offset, size_t count) {
    // With a count of zero, the last-byte sum below could wrap around.
    if (count == 0) {
        return;
    }
    if (touched_.empty()) {
        touched_.resize(size_ / kFlashSectorSize + 1);
    }
    // The last byte decides the end: with 4096-byte sectors, offset 4000 and count 200 reach byte
    // 4199, so sectors 0 and 1 are marked.
    for (size_t s = offset / kFlashSectorSize; s <= (offset + count - 1) / kFlashSectorSize; s++) {
        touched_[s] = true;
    }
}

std::vector<uint32_t> Flash::touched_sectors() const {
    std::vector<uint32_t> sectors;
    for (size_t s = 0; s < touched_.size(); s++) {
        if (touched_[s]) {
            sectors.push_back(static_cast<uint32_t>(s));
        }
    }
    return sectors;
}

void Flash::forget_touched() { touched_.assign(touched_.size(), false); }

void Flash::sync() {
    if (!path_.empty()) {
        // Starts the write-back without waiting; the destructor does the waiting one.
        msync(mem_, size_, MS_ASYNC);
    }
}

// Plain overwrite for preparing an image: it can set bits, needs no alignment, and neither counts
// as an operation nor triggers a power cut.
void Flash::write_raw(uint32_t offset, const uint8_t* data, size_t count) {
    if (offset > size_ || count > size_ - offset) {
        throw std::out_of_range("Flash::write_raw out of range");
    }
    memcpy(mem_ + offset, data, count);
    touch(offset, count);
    sync();
}

// Lets n operations pass and cuts the next: with 2, the third erase or program is hit. The seed
// makes the damage repeatable.
void Flash::arm_power_cut(unsigned n, uint32_t seed) {
    cut_in_ = n;
    rng_.seed(seed);
}

bool Flash::strike() {
    // Negative means disarmed. A strike disarms, so each arming gives one cut at the most.
    if (cut_in_ < 0) {
        return false;
    }
    if (cut_in_ == 0) {
        cut_in_ = -1;
        return true;
    }
    cut_in_--;
    return false;
}

Flash::Result Flash::erase(uint32_t offset, size_t count) {
    if (offset % kFlashSectorSize || count % kFlashSectorSize) {
        return Result::Misaligned;
    }
    if (offset > size_ || count > size_ - offset) {
        return Result::OutOfRange;
    }
    // Rejected requests have returned by now, so they are not counted and do not use up the
    // countdown to a cut.
    erases_++;
    touch(offset, count);
    if (strike()) {
        // The cut lands somewhere inside the operation: the sectors before it are erased, the
        // one it hits only partly.
        const size_t sectors = count / kFlashSectorSize;
        // With four sectors and a hit of 2, sectors 0 and 1 are erased, 2 is torn and 3 keeps its
        // data.
        const size_t hit = std::uniform_int_distribution<size_t>(0, sectors - 1)(rng_);
        memset(mem_ + offset, 0xFF, hit * kFlashSectorSize);
        tear_erase(mem_ + offset + hit * kFlashSectorSize, kFlashSectorSize, rng_);
        // The damage is complete and handed to the file before the handler, which may halt the
        // run.
        sync();
        if (on_cut_) {
            on_cut_();
        }
        return Result::PowerCut;
    }
    memset(mem_ + offset, 0xFF, count);
    sync();
    return Result::Ok;
}

Flash::Result Flash::program(uint32_t offset, const uint8_t* data, size_t count) {
    if (offset % kFlashPageSize || count % kFlashPageSize) {
        return Result::Misaligned;
    }
    if (offset > size_ || count > size_ - offset) {
        return Result::OutOfRange;
    }
    programs_++;
    touch(offset, count);
    if (strike()) {
        // A torn program: the pages before the cut are complete; in the page it hits, only a
        // random part of the bits that should clear did.
        const size_t pages = count / kFlashPageSize;
        const size_t hit = std::uniform_int_distribution<size_t>(0, pages - 1)(rng_);
        for (size_t i = 0; i < hit * kFlashPageSize; i++) {
            mem_[offset + i] &= data[i];
        }
        tear_program(mem_ + offset + hit * kFlashPageSize, data + hit * kFlashPageSize,
                     kFlashPageSize, rng_);
        sync();
        if (on_cut_) {
            on_cut_();
        }
        return Result::PowerCut;
    }
    for (size_t i = 0; i < count; i++) {
        mem_[offset + i] &= data[i];
    }
    sync();
    return Result::Ok;
}

void Flash::tear_program(uint8_t* page, const uint8_t* data, size_t count, std::mt19937& rng) {
    size_t to_clear = 0, cleared = 0;
    size_t first_cleared = SIZE_MAX, first_kept = SIZE_MAX;
    uint8_t first_cleared_old = 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t old = page[i];
        const uint8_t goal = old & data[i];
        const uint8_t keep = static_cast<uint8_t>(rng());
        // Bits set in keep escape clearing. Old 0xFF, data 0x0F and keep 0x30 give 0x3F: bits 6
        // and 7 are cleared, 4 and 5 are not yet. No bit is ever set.
        page[i] = old & static_cast<uint8_t>(data[i] | keep);
        const unsigned want = static_cast<unsigned>(__builtin_popcount(old ^ goal));
        const unsigned done = static_cast<unsigned>(__builtin_popcount(old ^ page[i]));
        to_clear += want;
        cleared += done;
        if (done && first_cleared == SIZE_MAX) {
            first_cleared = i;
            first_cleared_old = old;
        }
        if (done < want && first_kept == SIZE_MAX) {
            first_kept = i;
        }
    }
    // Isolates the lowest set bit: 0x30 gives 0x10.
    const auto lowest = [](uint8_t bits) { return static_cast<uint8_t>(bits & (0u - bits)); };
    // Chance may clear everything or nothing, so one bit is corrected to keep the page torn. A
    // single bit to clear cannot be half done; it always ends up cleared.
    if (to_clear >= 2 && cleared == to_clear && first_cleared != SIZE_MAX) {
        // The cut left part of the page undone: one bit stays set.
        page[first_cleared] |= lowest(first_cleared_old ^ page[first_cleared]);
    } else if (to_clear >= 1 && cleared == 0 && first_kept != SIZE_MAX) {
        // And part of it done: one bit is cleared.
        page[first_kept] &= static_cast<uint8_t>(~lowest(page[first_kept] & ~data[first_kept]));
    }
}

void Flash::tear_erase(uint8_t* sector, size_t count, std::mt19937& rng) {
    for (size_t i = 0; i < count; i++) {
        // Each byte is either erased or keeps its old value, with even odds.
        if (rng() & 1) {
            sector[i] = 0xFF;
        }
    }
}

}  // namespace sim
