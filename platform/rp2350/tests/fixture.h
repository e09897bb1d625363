// A simulated chip and one firmware task to run platform calls in, for the platform's tests.
#pragma once

#include <kernel/simcore.h>
#include <sim/chip/chip.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The fixture prepares a core so that the chip can be built, then run_task starts a fresh one
// (the first core is parked, as a reset does).

struct ChipFixture : ::testing::Test {
    void make_chip(sim::ChipConfig config = {}) {
        simcore::init({});
        chip = std::make_unique<sim::Chip>(config);
        chip->prepare_boot();
    }
    void SetUp() override { make_chip(); }
    // Runs `body` as a firmware task; returns the outcome.
    simcore::TaskRun run(std::function<void()> body, uint64_t timeout_us = 10'000'000) {
        return simcore::run_task(std::move(body), 16, timeout_us);
    }
    std::unique_ptr<sim::Chip> chip;
};
