// The simulated core as the kernel's host port and its tests see it: the core itself
// (sim/core) and a harness call that runs a body as a kernel task on a fresh core.
#pragma once

#include <sim/core/simcore.h>

#include <cstdint>
#include <functional>
#include <string>

namespace simcore {

// For tests: boots a fresh core whose main creates one task running `body` at `priority` and
// starts the scheduler; runs until the body returns, the core halts or `timeout_us` of simulated
// time passes.
struct TaskRun {
    bool finished = false;  // the body returned
    bool halted = false;    // the core halted (crash); see message
    std::string message;
};
TaskRun run_task(std::function<void()> body, uint32_t priority = 16,
                 uint64_t timeout_us = 60'000'000, const Config& config = {});

}  // namespace simcore
