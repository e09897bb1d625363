// The simulated chip for the hardware layer's tests: firmware bodies run on it through
// molt::testing::run_ok / run_crash; boot() is a reset (flash and OTP keep their contents).
#pragma once

#include <gtest/gtest.h>
#include <kernel/simcore.h>
#include <molt/core/testing/testing.h>
#include <sim/chip/chip.h>

#include <memory>
#include <string>
#include <vector>

// Every run starts a fresh simulated core and parks the one before (as a reset does).

namespace molt_hal::testing {

struct HalTest : ::testing::Test {
    void SetUp() override { make_chip(); }
    void make_chip(sim::ChipConfig config = {}) {
        chip.reset();
        simcore::init({});  // the chip models need a core to attach to
        chip = std::make_unique<sim::Chip>(std::move(config));
        chip->prepare_boot();
    }
    void boot() { chip->prepare_boot(); }
    void put(uint32_t offset, const std::vector<uint8_t>& bytes) {
        chip->flash->write_raw(offset, bytes.data(), bytes.size());
    }
    std::vector<uint8_t> flash_bytes(uint32_t offset, size_t n) const {
        return {chip->flash->data() + offset, chip->flash->data() + offset + n};
    }
    std::unique_ptr<sim::Chip> chip;
};

}  // namespace molt_hal::testing
