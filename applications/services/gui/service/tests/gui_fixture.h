// The GUI service on the simulated chip with the panel model: "GuiSrv" started as the service
// table starts it, the input records created by the test (which publishes the events), and a
// frame listener that keeps every frame's number and the last frame.
#pragma once

#include <hal_fixture.h>

#include <gui/gui.h>
#include <gui/view.h>
#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <sim/devices/jd9853.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct GuiFixture : HalFixture {
    void SetUp() override {
        HalFixture::SetUp();
        panel = std::make_unique<sim::Jd9853>(*chip);
    }
    void TearDown() override { panel.reset(); }

    // In the test task: the records, the service, the listener.
    void start() {
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        keys = molt_pubsub_alloc();
        molt_record_create(RECORD_INPUT_EVENTS, keys);
        touches = molt_pubsub_alloc();
        molt_record_create(RECORD_INPUT_TOUCH_EVENTS, touches);
        MoltThread* thread = molt_thread_alloc_service("GuiSrv", 16384, gui_srv, nullptr);
        molt_thread_set_appid(thread, "gui_srv");
        molt_thread_start(thread);
        gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
        gui_add_framebuffer_callback(gui, &GuiFixture::listen, this);
        settle();
    }

    static void listen(const uint8_t* frame, uint32_t width, uint32_t height, void* context) {
        auto* self = static_cast<GuiFixture*>(context);
        self->frames++;
        self->last.assign(frame, frame + width * height);
    }

    // Lets the GUI draw whatever it was asked to (several panel refreshes).
    void settle(uint32_t ms = 200) { molt_delay_ms(ms); }

    // One redraw requested and waited for.
    void redraw() {
        const unsigned before = frames;
        gui_update(gui);
        while (frames == before) {
            molt_delay_ms(1);
        }
    }

    void key(InputKey key, InputType type) {
        InputEvent e{};
        e.key = key;
        e.type = type;
        molt_pubsub_publish(keys, &e);
    }

    Gui* gui = nullptr;
    MoltPubSub* keys = nullptr;
    MoltPubSub* touches = nullptr;
    unsigned frames = 0;
    std::vector<uint8_t> last;
    std::unique_ptr<sim::Jd9853> panel;
};
