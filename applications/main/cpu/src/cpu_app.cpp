// The CPU application.
//
// Control requests (start, reboot, maskrom, stop) go through the message queue; frames from the
// display link never do. The receive callback keeps only the newest frame in a slot and wakes the
// application with a custom event when the slot was empty, so a sender that outruns the display
// can neither fill the queue nor delay a Stop or a Reboot behind its frames.
#include <cpu/cpu_app.h>

#include <gui/assets/assets.h>
#include <gui/clay_helpers.h>
#include <gui/gui.h>
#include <gui/modules/popup_menu.h>
#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt_bsp/molt_bsp.h>
#include <molt_hal/resources.h>
#include <pd/pd.h>
#include <pio_get_frame/pio_get_frame.h>
#include <platform/rp2350/ram_func.h>
#include <power/power.h>

#include <atomic>
#include <new>

#include <string.h>

namespace {

constexpr const char* kTag = "CpuApp";
constexpr uint32_t kPostWaitTicks = 2;
constexpr uint32_t kFrameEvent = 1u << 0;
constexpr size_t kFrameSize = PIO_GET_FRAME_SIZE;
constexpr Clay_Color kWhite{255, 255, 255, 255};
constexpr Clay_Color kBlack{0, 0, 0, 255};

enum CpuAppMessageType : uint8_t {
    CpuAppMessageTypeStart = 0,
    CpuAppMessageTypeReset = 1,
    CpuAppMessageTypeMaskrom = 2,
    CpuAppMessageTypeShutdown = 3,
};

struct CpuAppMessage {
    CpuAppMessageType type;
};

enum CpuAppMenuItem : size_t {
    CpuAppMenuItemStop = 0,
    CpuAppMenuItemReboot = 1,
};

struct CpuAppModel {
    Image frame;
};

struct CpuApp {
    Gui* gui;
    View* display_view;
    View* menu_view;
    PopupMenu* menu;
    MoltEventLoop* event_loop;
    MoltMessageQueue* app_queue;
    PioGetFrame* pio_get_frame;
    uint32_t skip_frames;
    MoltEventLoopTimer* maskrom_timer_off;
    MoltThread* thread;
    // The newest frame not yet taken by the application thread (written in interrupt context).
    std::atomic<const uint8_t*> latest_frame;
};

const Image kStartingPicture = {ImageFormatRawGray8, 256, 144, display_starting_data};

// Fatal when the queue stays full: only the application itself posts this way.
void post(CpuApp* app, CpuAppMessageType type) {
    const CpuAppMessage message{type};
    molt_check(molt_message_queue_put(app->app_queue, &message, kPostWaitTicks) == MoltStatusOk);
}

void set_frame(CpuApp* app, const Image& frame) {
    view_lock(app->display_view);
    static_cast<CpuAppModel*>(view_get_model(app->display_view))->frame = frame;
    view_unlock(app->display_view);
}

void reset_controllers() {
    auto* pd = static_cast<Pd*>(molt_record_open(RECORD_PD));
    if (!pd_reset_config(pd)) {
        MOLT_LOG_W(kTag, "USB-C configuration not restored");
    }
    molt_record_close(RECORD_PD);
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    if (!power_bq2579x_reset_config(power)) {
        MOLT_LOG_W(kTag, "Charger configuration not restored");
    }
    molt_record_close(RECORD_POWER);
}

PLATFORM_RAM_FUNC void cpu_app_pio_get_frame_isr(const uint8_t* data, size_t size, void* context) {
    auto* app = static_cast<CpuApp*>(context);
    if (!app || !data || size != kFrameSize) {
        return;
    }
    if (app->latest_frame.exchange(data) == nullptr) {
        molt_event_loop_set_custom_event(app->event_loop, kFrameEvent);
    }
}

void new_frame(CpuApp* app, const uint8_t* data) {
    if (app->skip_frames > 0) {
        app->skip_frames--;
        return;
    }
    set_frame(app, Image{ImageFormatRawGray8, GUI_WIDTH, GUI_HEIGHT, data});
    gui_push_frame(app->gui, data);
}

void on_custom_event(uint32_t events, void* context) {
    auto* app = static_cast<CpuApp*>(context);
    if (events & kFrameEvent) {
        const uint8_t* data = app->latest_frame.exchange(nullptr);
        if (data) {
            new_frame(app, data);
        }
    }
}

void on_message(void* object, void* context) {
    auto* app = static_cast<CpuApp*>(context);
    CpuAppMessage message{};
    while (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0) ==
           MoltStatusOk) {
        switch (message.type) {
        case CpuAppMessageTypeStart:
            if (!molt_bsp_linux_is_load()) {
                molt_bsp_linux_reset();
                molt_bsp_linux_start();
            }
            break;
        case CpuAppMessageTypeReset:
            reset_controllers();
            molt_bsp_linux_reset();
            molt_bsp_linux_start();
            app->skip_frames = CPU_APP_REBOOT_SKIP_FRAMES;
            app->latest_frame.store(nullptr);  // a frame of the processor's last run
            gui_clear_frame(app->gui);
            set_frame(app, kStartingPicture);
            view_update(app->display_view);
            break;
        case CpuAppMessageTypeMaskrom:
            reset_controllers();
            molt_bsp_linux_reset();
            molt_bsp_linux_maskrom(true);
            molt_event_loop_timer_start(app->maskrom_timer_off, CPU_APP_MASKROM_HOLD_MS);
            break;
        case CpuAppMessageTypeShutdown:
            molt_thread_signal(app->thread, MoltSignalExit, nullptr);
            break;
        }
    }
}

void on_maskrom_timer(void*) { molt_bsp_linux_maskrom(false); }

// On the GUI thread. The choices come from keys: a queue that stays full drops them with a log
// instead of stopping the device.
void cpu_app_menu_item_selected(size_t id, void* context) {
    auto* app = static_cast<CpuApp*>(context);
    CpuAppMessage message{};
    if (id == CpuAppMenuItemStop) {
        message.type = CpuAppMessageTypeShutdown;
    } else if (id == CpuAppMenuItemReboot) {
        popup_menu_set_visible(app->menu, false);
        message.type = CpuAppMessageTypeReset;
    } else {
        return;  // dismissed: the popup has hidden itself
    }
    if (molt_message_queue_put(app->app_queue, &message, kPostWaitTicks) != MoltStatusOk) {
        MOLT_LOG_E(kTag, "Menu choice %u dropped: queue full", unsigned(id));
    }
}

bool cpu_app_layout(void* m) {
    const auto* model = static_cast<const CpuAppModel*>(m);
    CLAY({.id = CLAY_ID("CpuAppOuterContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .childGap = 4,
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite}) {
        CLAY({.id = CLAY_ID("CpuAppImageContainer"),
              .layout = {.sizing = {CLAY_SIZING_FIXED(float(GUI_WIDTH)),
                                    CLAY_SIZING_FIXED(float(GUI_HEIGHT))},
                         .childGap = 8,
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}},
              .backgroundColor = kBlack}) {
            if (model->frame.data) {
                CLAY({.id = CLAY_ID("CpuAppFrameImage"),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(float(GUI_WIDTH)),
                                            CLAY_SIZING_FIXED(float(GUI_HEIGHT))}},
                      .image = {const_cast<Image*>(&model->frame)}}) {}
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int32_t cpu_app(void* args) {
    const char* arg = static_cast<const char*>(args);
    auto* app = new (molt_malloc(sizeof(CpuApp))) CpuApp{};
    app->thread = molt_thread_get_current();
    app->gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    app->event_loop = molt_event_loop_alloc();
    app->app_queue = molt_message_queue_alloc(CPU_APP_QUEUE_SIZE, sizeof(CpuAppMessage));
    app->skip_frames = 0;
    molt_event_loop_set_custom_event_callback(app->event_loop, on_custom_event, app);
    app->pio_get_frame = pio_get_frame_init(&gpio_cpu_spi_cs, &gpio_cpu_spi_sck, &gpio_cpu_spi_mosi);
    pio_get_frame_set_callback_rx(app->pio_get_frame, cpu_app_pio_get_frame_isr, app);
    molt_event_loop_subscribe_message_queue(app->event_loop, app->app_queue, MoltEventLoopEventIn,
                                            on_message, app);
    app->maskrom_timer_off = molt_event_loop_timer_alloc(app->event_loop, on_maskrom_timer,
                                                         MoltEventLoopTimerTypeOnce, app);

    app->display_view = view_alloc();
    view_allocate_model(app->display_view, ViewModelTypeLockFree, sizeof(CpuAppModel));
    set_frame(app, kStartingPicture);
    view_set_layout_callback(app->display_view, cpu_app_layout);
    gui_add_view(app->gui, app->display_view, GuiViewPriorityApplication);

    app->menu_view = view_alloc();
    app->menu = popup_menu_alloc(app->menu_view);
    popup_menu_set_title(app->menu, "Quarlo OS");
    popup_menu_add_item(app->menu, "Stop", CpuAppMenuItemStop);
    popup_menu_add_item(app->menu, "Reboot", CpuAppMenuItemReboot);
    popup_menu_set_callback(app->menu, cpu_app_menu_item_selected, app);
    gui_add_view(app->gui, app->menu_view, GuiViewPriorityPowerMenu);
    gui_set_menu(app->gui, app->menu);

    MOLT_LOG_I(kTag, "CPU app started with arg: %s", arg ? arg : "");
    if (arg && strcmp(arg, "start") == 0) {
        post(app, CpuAppMessageTypeStart);
    } else if (arg && strcmp(arg, "maskrom") == 0) {
        post(app, CpuAppMessageTypeMaskrom);
    } else {
        MOLT_LOG_E(kTag, "Unknown argument: %s", arg ? arg : "");
    }

    molt_event_loop_run(app->event_loop);

    // The processor is held in reset first, so the sender goes quiet. Nothing on the GUI side may
    // point into the receiver's buffers when it stops: the pushed frame is cleared, the menu unset
    // under the GUI lock (a redraw copying a frame has ended by then) and the views removed. Then
    // the receiver stops, and only after that are the loop and the queue its callback reaches
    // freed.
    reset_controllers();
    molt_bsp_linux_reset();
    gui_clear_frame(app->gui);
    gui_set_menu(app->gui, nullptr);
    gui_remove_view(app->gui, app->display_view);
    gui_remove_view(app->gui, app->menu_view);
    pio_get_frame_deinit(app->pio_get_frame);
    app->pio_get_frame = nullptr;
    app->latest_frame.store(nullptr);
    popup_menu_free(app->menu);
    view_free(app->menu_view);
    view_free(app->display_view);
    molt_event_loop_timer_free(app->maskrom_timer_off);
    molt_event_loop_unsubscribe(app->event_loop, app->app_queue);
    molt_event_loop_free(app->event_loop);
    molt_message_queue_free(app->app_queue);
    molt_record_close(RECORD_GUI);
    app->~CpuApp();
    molt_free(app);
    return 0;
}
