// The board for the key input tests, built inside the test task: the simulated chip with the
// board's models (sim::Board), the hardware layer's buses and the board support's expanders;
// "InputSrv" started as the service table starts it; every event on "input_events" recorded with
// its tick.
#pragma once

#include <input/input.h>

#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt_bsp/expander.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace input_test {

struct Seen {
    uint32_t tick;
    uint16_t key;
    uint8_t type;
    uint32_t counter;
    uint32_t source;
    bool operator==(const Seen&) const = default;
};

inline std::string describe(const std::vector<Seen>& events) {
    std::string out;
    for (const Seen& e : events) {
        out += std::to_string(e.tick) + " " + input_get_key_name(static_cast<InputKey>(e.key)) +
               " " + input_get_type_name(static_cast<InputType>(e.type)) + " #" +
               std::to_string(e.counter) + "\n";
    }
    return out;
}

struct Board {
    sim::Chip chip;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, sim::BoardConfig{});
    std::vector<Seen> events;
    MoltPubSub* pubsub = nullptr;
    MoltPubSubSubscription* subscription = nullptr;

    Board() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_hal_i2c_init_cpu();
    }

    // Board bring-up of the expanders, then the service as the service table starts it; returns
    // once the record exists and the service waits for its first change.
    void start(bool with_expanders = true) {
        if (with_expanders) {
            molt_bsp_expander_init();
        }
        MoltThread* thread = molt_thread_alloc_service("InputSrv", 1152, input_srv, nullptr);
        molt_thread_set_appid(thread, "input_srv");
        molt_thread_start(thread);
        pubsub = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
        subscription = molt_pubsub_subscribe(pubsub, &Board::record, this);
        molt_delay_ms(5);
    }

    static void record(const void* message, void* context) {
        const auto* e = static_cast<const InputEvent*>(message);
        static_cast<Board*>(context)->events.push_back(
            {molt_get_tick(), e->key, e->type, e->sequence_counter, e->sequence_source});
    }

    // A key line held or let go, by its InputKey value.
    void key(InputKey key, bool held) { board->set_key(static_cast<unsigned>(__builtin_ctz(key)), held); }

    ~Board() {
        if (subscription) {
            molt_pubsub_unsubscribe(pubsub, subscription);
            molt_record_close(RECORD_INPUT_EVENTS);
        }
    }
};

}  // namespace input_test
