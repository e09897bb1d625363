// The desktop's own state and the scenes' callback tables, shared by the service and the scenes.
#pragma once

#include <desktop/desktop.h>
#include <desktop/scene.h>

#include <gui/gui.h>
#include <gui/modules/menu.h>
#include <led/led.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/message_queue.h>
#include <molt/core/thread.h>

#include <atomic>

typedef enum : uint8_t {
    DesktopMessageTypeAppStart = 0,
    DesktopMessageTypeAppStop = 1,
    DesktopMessageTypeAppClosed = 2,
    DesktopMessageTypeAppRegister = 3,
    DesktopMessageTypeAppUnregister = 4,
    DesktopMessageTypeAppCleanupWorkerDone = 5,
} DesktopMessageType;

struct DesktopAppMessage {
    DesktopMessageType type;
    const QuarloInternalApplication* app;
    const char* args;
    const char* appid;
    MoltThread* thread;
    MoltApiLock lock;
    bool* result;
};

struct DesktopSceneEventMessage {
    uint32_t event;
    void* data;
};

struct DesktopApp {
    bool running;
    bool external;
    char* args;
    MoltThread* thread;
    const char* name;
    /* The table's own constant string, read by other threads without a lock. */
    std::atomic<const char*> appid;
};

struct Desktop {
    Gui* gui;
    Scene* main_scene;
    Scene* header_scene;
    Scene* power_menu_scene;
    Scene* settings_menu_scene;
    Scene* display_settings_scene;
    Scene* power_settings_scene;
    Scene* testing_menu_scene;
    Scene* leds_menu_scene;
    Scene* debug_menu_scene;
    MoltEventLoop* event_loop;
    DesktopApp app;
    MoltMessageQueue* app_message_queue;
    MoltMessageQueue* scene_event_message_queue;
    MoltEventLoopTimer* power_update_timer;
    /* A power update waits in the scene event queue: the timer adds no second one. */
    std::atomic<bool> power_update_queued;
    /* Until the CPU mode service is there to take the desktop's hooks, it is looked for again. */
    MoltEventLoopTimer* cpu_mode_hook_timer;
};

// What a state subscription of a scene posts back to the desktop thread.
struct StateWatch {
    Desktop* desktop;
    Scene* scene;
};

// The settings menu's data while it is entered.
struct SettingsMenuData {
    Desktop* desktop;
    Menu* menu;
    MenuItem* brightness_item;
    MoltStateSub* brightness_state_sub;
    Led* led;
    StateWatch watch;
};

extern const SceneCallbacks scene_header_callbacks;
extern const SceneCallbacks scene_desktop_callbacks;
extern const SceneCallbacks scene_power_menu_callbacks;
extern const SceneCallbacks scene_settings_menu_callbacks;
extern const SceneCallbacks scene_display_settings_callbacks;
extern const SceneCallbacks scene_power_settings_callbacks;
extern const SceneCallbacks scene_testing_menu_callbacks;
extern const SceneCallbacks scene_leds_menu_callbacks;
extern const SceneCallbacks scene_debug_menu_callbacks;

/* Reads the battery charge through the reader set with desktop_set_charge_reader. */
bool desktop_read_charge(uint8_t* percent);

/* Soft keys: InputKey1 position 0, InputKey2 1, Power 2, InputKey4 3, InputKey5 4. */
