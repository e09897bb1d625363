// A full GUI frame from a view change to the panel: a menu's sub-label changes, the GUI lays the
// views out, renders, hands the frame to the display driver, which sends it on the next
// tearing-effect pulse through DMA and the HSTX block, bit by bit into the panel model.
//
//   gui_frame_benchmark                   host time per frame (Google Benchmark)
//   gui_frame_benchmark --frames N        N frames with callgrind's instrumentation on only
//                                         around them: valgrind --tool=callgrind
//                                         --instr-atstart=no gui_frame_benchmark --frames 50
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <gui/gui.h>
#include <gui/modules/menu.h>
#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <sim/chip/chip.h>
#include <sim/devices/jd9853.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

sim::Jd9853* g_panel = nullptr;
Menu* g_menu = nullptr;
MenuItem* g_item = nullptr;
unsigned g_toggle = 0;

void setup() {
    molt_thread_init();
    molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
    molt_record_init();
    molt_hal_gpio_interrupt_init();
    molt_record_create(RECORD_INPUT_EVENTS, molt_pubsub_alloc());
    molt_record_create(RECORD_INPUT_TOUCH_EVENTS, molt_pubsub_alloc());
    MoltThread* thread = molt_thread_alloc_service("GuiSrv", 16384, gui_srv, nullptr);
    molt_thread_start(thread);
    Gui* gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    View* view = view_alloc();
    g_menu = menu_alloc(view);
    menu_set_title(g_menu, "> Settings");
    g_item = menu_add_item(g_menu, "Display", 1, MenuItemSubTypeLabel);
    for (const char* label : {"Power Management", "Self Check", "Maskrom", "Testing", "Info"}) {
        menu_add_item(g_menu, label, 2, MenuItemSubTypeNone);
    }
    MenuItem* s = menu_add_item(g_menu, "Backlight", 7, MenuItemSubTypeSelector);
    menu_item_selector_configure(g_menu, s, 3, [](MenuItem*, size_t, void*) {});
    menu_item_selector_set_value(g_menu, s, 1, "50%");
    gui_add_view(gui, view, GuiViewPriorityApplication);
    molt_delay_ms(500);
}

// One view change and the wait until the panel holds the frame.
void frame() {
    const unsigned before = g_panel->frames_written();
    menu_item_sublabel_set(g_menu, g_item, (g_toggle++ & 1) ? "Backlight 50%" : "Backlight 100%");
    while (g_panel->frames_written() == before) {
        molt_delay_tick(1);
    }
}

void BM_GuiFrameToPanel(benchmark::State& state) {
    for (auto _ : state) {
        frame();
    }
}
BENCHMARK(BM_GuiFrameToPanel)->Unit(benchmark::kMicrosecond);

struct Task {
    std::function<void()> body;
    bool done = false;
    KrnTcb tcb{};
    uint32_t stack[4096] = {};
};

void entry(void* param) {
    auto* t = static_cast<Task*>(param);
    t->body();
    t->done = true;
    krn_task_suspend(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 0;
    if (argc == 3 && strcmp(argv[1], "--frames") == 0) {
        frames = atoi(argv[2]);
    } else {
        benchmark::Initialize(&argc, argv);
    }
    simcore::Config config;
    config.mode = simcore::TimeMode::Virtual;
    simcore::init(config);
    sim::ChipConfig chip_config;
    chip_config.uart_instant = true;
    sim::Chip chip(chip_config);
    chip.prepare_boot();
    sim::Jd9853 panel(chip);
    g_panel = &panel;
    auto task = std::make_unique<Task>();
    task->body = [frames] {
        setup();
        if (frames > 0) {
            const auto t0 = std::chrono::steady_clock::now();
            CALLGRIND_START_INSTRUMENTATION;
            for (int i = 0; i < frames; i++) {
                frame();
            }
            CALLGRIND_STOP_INSTRUMENTATION;
            const auto t1 = std::chrono::steady_clock::now();
            printf("%d frames, %.1f us host time per frame\n", frames,
                   std::chrono::duration<double, std::micro>(t1 - t0).count() / frames);
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
    };
    Task* t = task.get();
    simcore::boot([t] {
        krn_task_create_static(&entry, "Bench", 4096, t, 16, t->stack, &t->tcb);
        krn_start_scheduler();
    });
    simcore::run_until_condition([t] { return t->done; }, 36'000'000'000ull);
    if (frames == 0) {
        benchmark::Shutdown();
    }
    return t->done && !simcore::halted() ? 0 : 1;
}
