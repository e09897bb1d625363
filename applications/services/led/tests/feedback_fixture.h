// The board for the feedback services' tests, built inside the test task: the simulated chip
// with the board wired on (expanders, LED strings, backlight, haptic driver), the core runtime's
// thread bookkeeping and records, the buses, the settings store and the expanders' board layer.
#pragma once

#include <kernel/simcore.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_bsp/expander.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <molt_hal/nvm.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>

#include <memory>
#include <string>

namespace feedback_test {

inline sim::Chip* make_chip(const std::string& state_dir) {
    sim::ChipConfig config;
    config.state_dir = state_dir;
    auto* chip = new sim::Chip(config);
    chip->prepare_boot();
    return chip;
}

struct Board {
    explicit Board(const std::string& state_dir = "")
        : chip(make_chip(state_dir)), board(sim::Board::attach(*chip, sim::BoardConfig{})) {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_nvm_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_bsp_expander_init();
    }
    // Lets the services finish what they were doing while the chip still exists.
    ~Board() { molt_delay_ms(10); }

    sim::Feedback& feedback() { return board->feedback(); }

    std::unique_ptr<sim::Chip> chip;
    std::unique_ptr<sim::Board> board;
};

// Starts a service thread as the firmware's start-up does and waits for its record.
inline void start_service(const char* name, uint32_t stack, MoltThreadCallback body,
                          const char* record) {
    MoltThread* thread = molt_thread_alloc_service(name, stack, body, nullptr);
    molt_thread_start(thread);
    (void)molt_record_open(record);
    molt_record_close(record);
}

}  // namespace feedback_test
