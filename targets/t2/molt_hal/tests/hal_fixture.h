// A simulated chip with the core runtime's thread bookkeeping, for the hardware layer's tests.
// The body runs as a firmware task on the one simulated core the chip serves; the chip's models
// are reachable through `chip`. A crash halts the core and is reported in the run's result.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <molt/core/log.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <sim/chip/chip.h>

struct HalRun {
    bool finished = false;
    bool halted = false;
    std::string message;
    std::string log;  // every byte the log handlers received
};

struct HalFixture : ::testing::Test {
    static constexpr uint64_t kTimeoutUs = 60'000'000;  // simulated

    void SetUp() override {
        simcore::init({});
        chip = std::make_unique<sim::Chip>(chip_config());
        chip->prepare_boot();
        chip->set_debug_log_sink(
            [this](uint8_t byte) { debug_log.push_back(static_cast<char>(byte)); });
    }

    virtual sim::ChipConfig chip_config() {
        sim::ChipConfig config;
        config.uart_instant = true;
        return config;
    }

    // Runs `body` as the task "Test" (priority 16) with the thread bookkeeping and its scrubber.
    HalRun run(std::function<void()> body) {
        state_ = std::make_unique<State>();
        state_->body = std::move(body);
        State* state = state_.get();
        simcore::boot([state] {
            krn_task_create_static(&task_entry, "Test", 1024, state, 16, state->stack,
                                   &state->tcb);
            krn_start_scheduler();
        });
        simcore::run_until_condition([state] { return state->finished; }, kTimeoutUs);
        HalRun result;
        result.finished = state->finished;
        result.halted = simcore::halted();
        result.message = result.halted ? simcore::halt_message() : std::string();
        result.log = state->log;
        return result;
    }
    HalRun run_ok(std::function<void()> body) {
        HalRun result = run(std::move(body));
        EXPECT_FALSE(result.halted) << result.message << "\n" << result.log;
        EXPECT_TRUE(result.finished) << result.log;
        return result;
    }
    HalRun run_crash(std::function<void()> body, const std::string& message) {
        HalRun result = run(std::move(body));
        EXPECT_TRUE(result.halted) << "expected the crash \"" << message << "\"\n" << result.log;
        EXPECT_FALSE(result.finished);
        EXPECT_EQ(result.message, message) << result.log;
        return result;
    }

    std::unique_ptr<sim::Chip> chip;
    std::string debug_log;  // bytes of the PIO UART on the debug pin

private:
    struct State {
        std::function<void()> body;
        bool finished = false;
        std::string log;
        KrnTcb tcb{};
        uint32_t stack[1024] = {};
    };

    static void capture(const uint8_t* data, size_t size, void* context) {
        static_cast<State*>(context)->log.append(reinterpret_cast<const char*>(data), size);
    }

    static void task_entry(void* param) {
        auto* state = static_cast<State*>(param);
        molt_log_add_handler({&capture, state});
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        state->body();
        state->finished = true;
        krn_task_suspend(nullptr);
    }

    std::unique_ptr<State> state_;
};

inline constexpr const char* kCheckFailed = "molt_check failed";
