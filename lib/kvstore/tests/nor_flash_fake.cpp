/*
 * Emulates NOR flash in a byte vector behind the function table of a blockdevice_t, with faults
 * that a test arms in advance. The read, program and erase callbacks find their object through the
 * device's context and log a wrong call as misuse. Programs and erases are split into pages and
 * sectors, and next_operation() numbers these and picks the fault for each; program_page() and
 * erase_sector() then change the bytes. Reads are not numbered, but they fail too while the power
 * is off. bd_init has to run before these three callbacks.
 */
#include "nor_flash_fake.h"

#include <sim/chip/flash.h>

#include <cstring>

namespace kvstore::testing {

NorFlashFake::NorFlashFake(size_t sectors, uint64_t seed)
    : contents_(sectors * kSectorSize, 0xFF), erase_counts_(sectors, 0), random_(seed),
      tear_random_(static_cast<uint32_t>(seed * 2654435761u + 1)) {
    device_.init = bd_init;
    device_.deinit = bd_deinit;
    device_.sync = bd_sync;
    device_.read = bd_read;
    device_.program = bd_program;
    device_.erase = bd_erase;
    device_.trim = bd_trim;
    device_.size = bd_size;
    device_.read_size = 1;
    device_.program_size = kPageSize;
    device_.erase_size = kSectorSize;
    device_.name = "flash";
    // Ties the table to this address, so the object must stay where it is while the device is in
    // use.
    device_.context = this;
}

NorFlashFake& NorFlashFake::self(blockdevice_t* device) {
    return *static_cast<NorFlashFake*>(device->context);
}

// The count starts from now: after 10 operations, n = 1 cuts at the 11th, the next one. Zero would
// not hit, as the counter is raised before it is compared.
void NorFlashFake::cut_power_after(uint64_t n, CutMode mode) {
    cut_at_ = operations_ + n;
    cut_mode_ = mode;
}

// Brings back the power only; the contents stay as the cut left them.
void NorFlashFake::restore_power() {
    powered_ = true;
    cut_at_ = 0;
}

void NorFlashFake::fail_operation(uint64_t n) {
    fail_at_ = operations_ + n;
}

void NorFlashFake::weaken_program(uint64_t n) {
    weak_at_ = operations_ + n;
}

std::string NorFlashFake::misuse_report() const {
    std::string report;
    for (const std::string& line : misuse_) {
        report += line + "\n";
    }
    return report;
}

void NorFlashFake::record_misuse(const std::string& what) {
    misuse_.push_back(what);
}

// A cut goes before a failure, and a failure before a weak program. A mark hits once, as the count
// only rises.
NorFlashFake::Fault NorFlashFake::next_operation() {
    ++operations_;
    if (cut_at_ != 0 && operations_ == cut_at_) {
        powered_ = false;
        // A torn cut stops this very operation. A clean one lets it finish and report success, and
        // the next one finds the power off.
        return cut_mode_ == CutMode::Torn ? Fault::Cut : Fault::None;
    }
    if (operations_ == fail_at_) {
        return Fault::Fail;
    }
    if (operations_ == weak_at_) {
        return Fault::Weak;
    }
    return Fault::None;
}

void NorFlashFake::program_page(size_t address, const uint8_t* data, Fault fault) {
    uint8_t* page = contents_.data() + address;
    if (fault == Fault::Cut) {
        // The program stopped part-way, as the simulated chip's flash tears a page: a random
        // part of the bits that should clear did.
        sim::Flash::tear_program(page, data, kPageSize, tear_random_);
        return;
    }
    // Programming can only clear bits: 0xF0 programmed with 0x3C becomes 0x30. It takes an erase
    // to set them again.
    for (size_t i = 0; i < kPageSize; ++i) {
        page[i] &= data[i];
    }
    if (fault == Fault::Weak) {
        // One bit that should have been cleared stays set.
        for (size_t i = 0; i < kPageSize; ++i) {
            if (data[i] != 0xFF) {
                // For data 0xF3 the zeros are 0x0C and the lowest is 0x04, so an erased byte ends
                // as 0xF7.
                unsigned zeros = static_cast<uint8_t>(~data[i]);
                page[i] |= static_cast<uint8_t>(zeros & (0u - zeros));  // its lowest cleared bit
                break;
            }
        }
    }
}

// A weak mark has no effect on an erase: the sector is cleared in full and the mark is used up.
void NorFlashFake::erase_sector(size_t sector, Fault fault) {
    uint8_t* bytes = contents_.data() + sector * kSectorSize;
    ++erase_counts_[sector];
    if (fault == Fault::Cut) {
        // The erase stopped part-way, as the chip's flash tears a sector.
        sim::Flash::tear_erase(bytes, kSectorSize, tear_random_);
        return;
    }
    std::memset(bytes, 0xFF, kSectorSize);
}

int NorFlashFake::bd_init(blockdevice_t* device) {
    device->is_initialized = true;
    return BD_ERROR_OK;
}

int NorFlashFake::bd_deinit(blockdevice_t* device) {
    device->is_initialized = false;
    return BD_ERROR_OK;
}

int NorFlashFake::bd_sync(blockdevice_t*) {
    return BD_ERROR_OK;
}

int NorFlashFake::bd_trim(blockdevice_t*, size_t, size_t) {
    return BD_ERROR_OK;
}

size_t NorFlashFake::bd_size(blockdevice_t* device) {
    return self(device).contents_.size();
}

int NorFlashFake::bd_read(blockdevice_t* device, void* buffer, size_t address, size_t length) {
    NorFlashFake& flash = self(device);
    if (!device->is_initialized) {
        flash.record_misuse("read before init");
        return BD_ERROR_INVALID_ARGUMENT;
    }
    // Subtracting after the first test cannot wrap, whereas address + length could for a huge
    // length.
    if (address > flash.contents_.size() || length > flash.contents_.size() - address) {
        flash.record_misuse("read out of range at " + std::to_string(address) + " length " +
                            std::to_string(length));
        return BD_ERROR_INVALID_ARGUMENT;
    }
    if (!flash.powered_) {
        return BD_ERROR_DEVICE_ERROR;
    }
    ++flash.counters_.reads;
    flash.counters_.read_bytes += length;
    std::memcpy(buffer, flash.contents_.data() + address, length);
    return BD_ERROR_OK;
}

int NorFlashFake::bd_program(blockdevice_t* device, const void* buffer, size_t address,
                             size_t length) {
    NorFlashFake& flash = self(device);
    if (!device->is_initialized || buffer == nullptr || address % kPageSize != 0 ||
        length % kPageSize != 0 || length == 0 || address > flash.contents_.size() ||
        length > flash.contents_.size() - address) {
        flash.record_misuse("program at " + std::to_string(address) + " length " +
                            std::to_string(length));
        return BD_ERROR_INVALID_ARGUMENT;
    }
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    // A page is an operation of its own, so a fault in a later page leaves the earlier ones
    // written.
    for (size_t done = 0; done < length; done += kPageSize) {
        if (!flash.powered_) {
            return BD_ERROR_DEVICE_ERROR;
        }
        Fault fault = flash.next_operation();
        if (fault == Fault::Fail) {
            return BD_ERROR_DEVICE_ERROR;
        }
        ++flash.counters_.page_programs;
        flash.program_page(address + done, data + done, fault);
        if (fault == Fault::Cut) {
            return BD_ERROR_DEVICE_ERROR;
        }
    }
    return BD_ERROR_OK;
}

int NorFlashFake::bd_erase(blockdevice_t* device, size_t address, size_t length) {
    NorFlashFake& flash = self(device);
    if (!device->is_initialized || address % kSectorSize != 0 || length % kSectorSize != 0 ||
        length == 0 || address > flash.contents_.size() || length > flash.contents_.size() - address) {
        flash.record_misuse("erase at " + std::to_string(address) + " length " +
                            std::to_string(length));
        return BD_ERROR_INVALID_ARGUMENT;
    }
    for (size_t done = 0; done < length; done += kSectorSize) {
        if (!flash.powered_) {
            return BD_ERROR_DEVICE_ERROR;
        }
        Fault fault = flash.next_operation();
        if (fault == Fault::Fail) {
            return BD_ERROR_DEVICE_ERROR;
        }
        ++flash.counters_.erases;
        flash.erase_sector((address + done) / kSectorSize, fault);
        // The torn bytes are already in place when the error is returned, so an error does not
        // mean that the sector is unchanged.
        if (fault == Fault::Cut) {
            return BD_ERROR_DEVICE_ERROR;
        }
    }
    return BD_ERROR_OK;
}

}  // namespace kvstore::testing
