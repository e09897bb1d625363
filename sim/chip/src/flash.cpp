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
        fresh = stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size;
        fd_ = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    }
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "flash image " + path);
    }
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

void Flash::fill_erased() { memset(mem_, 0xFF, size_); }

void Flash::sync() {
    if (!path_.empty()) {
        msync(mem_, size_, MS_ASYNC);
    }
}

void Flash::write_raw(uint32_t offset, const uint8_t* data, size_t count) {
    if (offset > size_ || count > size_ - offset) {
        throw std::out_of_range("Flash::write_raw out of range");
    }
    memcpy(mem_ + offset, data, count);
    sync();
}

void Flash::arm_power_cut(unsigned n, uint32_t seed) {
    cut_in_ = n;
    rng_.seed(seed);
}

bool Flash::strike() {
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
    erases_++;
    if (strike()) {
        // The cut lands somewhere inside the operation: the sectors before it are erased, the
        // one it hits only partly.
        const size_t sectors = count / kFlashSectorSize;
        const size_t hit = std::uniform_int_distribution<size_t>(0, sectors - 1)(rng_);
        memset(mem_ + offset, 0xFF, hit * kFlashSectorSize);
        uint8_t* s = mem_ + offset + hit * kFlashSectorSize;
        for (size_t i = 0; i < kFlashSectorSize; i++) {
            if (rng_() & 1) {
                s[i] = 0xFF;
            }
        }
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
    if (strike()) {
        // A torn program: the pages before the cut are complete; in the page it hits, only a
        // random part of the bits that should clear did.
        const size_t pages = count / kFlashPageSize;
        const size_t hit = std::uniform_int_distribution<size_t>(0, pages - 1)(rng_);
        for (size_t i = 0; i < hit * kFlashPageSize; i++) {
            mem_[offset + i] &= data[i];
        }
        bool torn = false;
        size_t last_change = SIZE_MAX;
        uint8_t last_old = 0;
        for (size_t i = hit * kFlashPageSize; i < (hit + 1) * kFlashPageSize; i++) {
            const uint8_t old = mem_[offset + i];
            const uint8_t keep = static_cast<uint8_t>(rng_());
            mem_[offset + i] = old & static_cast<uint8_t>(data[i] | keep);
            if ((old & data[i]) != old) {
                last_change = i;
                last_old = old;
            }
            torn |= mem_[offset + i] != (old & data[i]);
        }
        if (!torn && last_change != SIZE_MAX) {
            mem_[offset + last_change] = last_old;  // the cut always leaves a mark
        }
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

}  // namespace sim
