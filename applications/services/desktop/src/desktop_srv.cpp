// "DesktopSrv": the scenes, the application lifecycle and the record "desktop".
#include "desktop_i.h"

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <cpu_mode/cpu_mode.h>
#include <power/power.h>

#include <string.h>

#include <new>

namespace {

// Runs the desktop thread, on which one event loop serves two message queues and two timers. One
// queue carries application requests and notices of ended threads, the other scene events. Public
// application calls go through request, which blocks until on_app_message has answered, while
// scene events are posted without waiting. The record of the running application is changed only
// on this thread, which is what keeps it to one at a time without a lock; other threads read just
// its atomic appid. Applications started here end through a closed message, registered ones
// through unregistering and a cleanup thread.
constexpr const char* kTag = "DesktopSrv";
constexpr uint32_t kCpuModeHookRetryMs = 20;

// Lets desktop_get_running_app_id work without opening the record; it stays null until the service
// has finished setting up.
std::atomic<Desktop*> desktop_instance{nullptr};
std::atomic<DesktopChargeReader> charge_reader{nullptr};

// Entries without an appid are skipped and the first match wins. The appid searched for must not
// be null, because it goes straight to strcmp.
const QuarloInternalApplication* find_in(const QuarloInternalApplication* table, size_t count,
                                         const char* appid) {
    for (size_t i = 0; i < count; i++) {
        if (table[i].appid && strcmp(table[i].appid, appid) == 0) {
            return &table[i];
        }
    }
    return nullptr;
}

const QuarloInternalApplication* find_app(const char* appid) {
    return find_in(QUARLO_APPS, QUARLO_APPS_COUNT, appid);
}

// Gives the application its own writable copy, which finish_app frees once the thread has been
// joined. Null and empty arguments both become null, so the application sees one form of "no
// arguments".
char* copy_args(const char* args) {
    if (!args || !*args) {
        return nullptr;
    }
    const size_t n = strlen(args) + 1;
    auto* copy = static_cast<char*>(molt_malloc(n));
    memcpy(copy, args, n);
    return copy;
}

// Waits for room, unlike the scene events, because a lost closed message would leave the
// application marked as running and refuse each later start.
void post_app_message(Desktop* d, const DesktopAppMessage& message) {
    const MoltStatus status =
        molt_message_queue_put(d->app_message_queue, &message, MoltWaitForever);
    molt_check(status == MoltStatusOk);
}

// Only reports the end of the thread; joining and freeing are left to the desktop thread. The
// message has no lock and no result, as nobody waits for an answer.
void app_state_callback(MoltThread* thread, MoltThreadState state, void* context) {
    if (state != MoltThreadStateStopped) {
        return;
    }
    DesktopAppMessage m{};
    m.type = DesktopMessageTypeAppClosed;
    m.thread = thread;
    post_app_message(static_cast<Desktop*>(context), m);
}

void cleanup_state_callback(MoltThread* thread, MoltThreadState state, void* context) {
    if (state != MoltThreadStateStopped) {
        return;
    }
    DesktopAppMessage m{};
    m.type = DesktopMessageTypeAppCleanupWorkerDone;
    // The worker is not remembered in the desktop's state, so the message is what brings its
    // thread back to be freed.
    m.thread = thread;
    post_app_message(static_cast<Desktop*>(context), m);
}

// The join comes first: until the thread has ended it may still use its arguments, and its return
// code is not final. This runs on the desktop thread for applications started there and on the
// cleanup worker for registered ones.
void finish_app(MoltThread* thread, char* args) {
    molt_thread_join(thread);
    MOLT_LOG_I(kTag, "App returned: %li", static_cast<long>(molt_thread_get_return_code(thread)));
    molt_free(args);
    molt_thread_free(thread);
    MOLT_LOG_I(kTag, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
}

// Takes over the thread and arguments before clear_app wipes them from the desktop's state;
// cleanup_worker frees the job itself.
struct CleanupJob {
    MoltThread* thread;
    char* args;
};

// Joins a registered application away from the desktop thread. Such an application may unregister
// from its own thread and wait for the answer, so a join inside the message handler would leave
// both waiting for each other.
int32_t cleanup_worker(void* context) {
    auto* job = static_cast<CleanupJob*>(context);
    finish_app(job->thread, job->args);
    molt_free(job);
    return 0;
}

// Frees nothing: the thread and the arguments must already have been released or handed to a
// cleanup job.
void clear_app(DesktopApp& app) {
    app.appid = nullptr;
    app.running = false;
    app.external = false;
    app.args = nullptr;
    app.thread = nullptr;
    app.name = nullptr;
}

// Keeps the name and appid as pointers into the entry, so the entry must outlive the application.
// A refusal changes nothing in the running application's state.
bool start_app(Desktop* d, const QuarloInternalApplication* entry, const char* args) {
    if (d->app.running) {
        MOLT_LOG_E(kTag, "App start requested for %s, but %s is already running", entry->appid,
                   d->app.name);
        return false;
    }
    d->app.running = true;
    d->app.external = false;
    d->app.name = entry->name;
    d->app.appid = entry->appid;
    MOLT_LOG_I(kTag, "Starting %s", entry->name);
    d->app.args = copy_args(args);
    MoltThread* thread = molt_thread_alloc_ex(entry->name, uint32_t(entry->stack_size), entry->app,
                                              d->app.args);
    molt_thread_set_appid(thread, entry->appid);
    molt_thread_enable_heap_trace(thread);
    // The callback and its context have to be in place before the thread starts, or an application
    // that returns at once could end unnoticed and stay marked as running.
    molt_thread_set_state_callback(thread, app_state_callback);
    molt_thread_set_state_context(thread, d);
    d->app.thread = thread;
    molt_thread_start(thread);
    return true;
}

// Only asks: the application stays marked as running until its thread has ended and the closed
// message arrives. True means the appid matched, even if the signal was not consumed. A null appid
// matches nothing.
bool stop_app(Desktop* d, const char* appid) {
    if (!d->app.running) {
        return false;
    }
    const char* running = d->app.appid.load();
    if (appid && strcmp(appid, running) == 0) {
        MOLT_LOG_I(kTag, "App stop requested, sending exit signal");
        if (!molt_thread_signal(d->app.thread, MoltSignalExit, nullptr)) {
            MOLT_LOG_W(kTag, "App did not consume the exit signal");
        }
        return true;
    }
    MOLT_LOG_W(kTag, "Stop appid mismatch: running %s, requested %s", running,
               appid ? appid : "none");
    return false;
}

// Accepts a thread the desktop did not create, after three checks: nothing else runs, the appid is
// in one of the two tables, and the thread itself carries that appid. A failed check leaves the
// state as it was.
bool register_app(Desktop* d, const char* appid, MoltThread* thread) {
    if (d->app.running) {
        MOLT_LOG_E(kTag, "App register requested, but another app is already running: %s", appid);
        return false;
    }
    const QuarloInternalApplication* entry = find_app(appid);
    if (!entry) {
        entry = find_in(QUARLO_AUTORUN_APPS, QUARLO_AUTORUN_APPS_COUNT, appid);
    }
    if (!entry) {
        MOLT_LOG_E(kTag, "App register requested for unknown appid: %s", appid);
        return false;
    }
    const char* own = molt_thread_get_appid(molt_thread_get_id(thread));
    if (!own || strcmp(own, appid) != 0) {
        MOLT_LOG_E(kTag, "App register requested for %s, but thread appid is %s", appid,
                   own ? own : "none");
        return false;
    }
    d->app.running = true;
    // No state callback is installed on this thread, so it must unregister to give up its place.
    d->app.external = true;
    d->app.thread = thread;
    d->app.args = nullptr;
    // The name field holds the id here, so an "already running" message shows the appid of a
    // registered application but the table name of a started one.
    d->app.name = entry->appid;
    d->app.appid = entry->appid;
    MOLT_LOG_I(kTag, "App registered as running: %s", entry->appid);
    return true;
}

bool unregister_app(Desktop* d, const char* appid) {
    if (!d->app.running) {
        MOLT_LOG_W(kTag, "Unregister requested for %s, but no app is running", appid);
        return false;
    }
    // An application started here is released by its closed message, whose handler requires it to
    // be still marked as running; clearing it now would break that check.
    if (!d->app.external) {
        MOLT_LOG_W(kTag, "Unregister requested for desktop-managed app %s, ignoring", appid);
        return false;
    }
    const char* registered = d->app.appid.load();
    if (strcmp(registered, appid) != 0) {
        MOLT_LOG_W(kTag, "Unregister appid mismatch: registered %s, requested %s", registered,
                   appid);
        return false;
    }
    MOLT_LOG_I(kTag, "Registered app exiting: %s", registered);
    auto* job = static_cast<CleanupJob*>(molt_malloc(sizeof(CleanupJob)));
    job->thread = d->app.thread;
    job->args = d->app.args;
    MoltThread* cleanup = molt_thread_alloc_ex("DesktopAppCleanup", 1024, cleanup_worker, job);
    molt_thread_set_state_callback(cleanup, cleanup_state_callback);
    molt_thread_set_state_context(cleanup, d);
    // The place is free from here on, so another application can start while the old thread is
    // still on its way out. The job already holds the thread and arguments.
    clear_app(d->app);
    molt_thread_start(cleanup);
    return true;
}

void on_app_message(void* object, void* context) {
    auto* d = static_cast<Desktop*>(context);
    DesktopAppMessage m{};
    if (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &m, 0) != MoltStatusOk) {
        return;
    }
    bool result = false;
    switch (m.type) {
    case DesktopMessageTypeAppStart:
        result = start_app(d, m.app, m.args);
        break;
    case DesktopMessageTypeAppStop:
        result = stop_app(d, m.appid);
        break;
    case DesktopMessageTypeAppClosed:
        // Holds because starting and registering are refused while an application runs, and
        // unregistering is refused for one started here.
        molt_check(d->app.running && !d->app.external);
        finish_app(d->app.thread, d->app.args);
        clear_app(d->app);
        break;
    case DesktopMessageTypeAppRegister:
        result = register_app(d, m.appid, m.thread);
        break;
    case DesktopMessageTypeAppUnregister:
        result = unregister_app(d, m.appid);
        break;
    case DesktopMessageTypeAppCleanupWorkerDone:
        // A thread cannot join or free itself, so the worker's last step is done here.
        molt_thread_join(m.thread);
        molt_thread_free(m.thread);
        break;
    }
    // Requests wait on the lock, and their result lives on the waiting caller's stack, so it is
    // written before the unlock. Notices from the state callbacks carry neither.
    if (m.result) {
        *m.result = result;
    }
    if (m.lock) {
        molt_api_lock_unlock(m.lock);
    }
}

// Looks only in the main table, so an application listed just among the autorun ones is not found.
// The running check repeats the one in start_app, but logs the requested id.
void start_by_id(Desktop* d, const char* appid) {
    const QuarloInternalApplication* entry = find_app(appid);
    if (!entry) {
        MOLT_LOG_E(kTag, "App not found in QUARLO_APPS: %s", appid);
        return;
    }
    if (d->app.running) {
        MOLT_LOG_E(kTag, "App start requested for %s, but %s is already running", appid,
                   d->app.name);
        return;
    }
    start_app(d, entry, entry->args);
}

// One hold of the GUI lock covers leaving and entering, so nobody else who takes the lock finds
// the switch half done. With no scene to leave, the new one is entered on top of what is there.
void change_scene(Desktop* d, Scene* from, Scene* to) {
    gui_lock(d->gui);
    if (from) {
        scene_exit(from, d);
    }
    scene_enter(to, d);
    gui_unlock(d->gui);
}

void on_scene_event(void* object, void* context) {
    auto* d = static_cast<Desktop*>(context);
    DesktopSceneEventMessage m{};
    if (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &m, 0) != MoltStatusOk) {
        return;
    }
    // Scene switches and state changes carry a scene in data, but other events carry a flag or a
    // text there, so this pointer is used only in the cases that expect a scene.
    Scene* from = static_cast<Scene*>(m.data);
    switch (m.event) {
    case DesktopSceneEventTypeTogglePowerMenu:
        gui_lock(d->gui);
        // Here data is only a flag: set closes the menu, null opens it. The sender has to know
        // which of the two applies.
        if (m.data) {
            scene_exit(d->power_menu_scene, d);
        } else {
            scene_enter(d->power_menu_scene, d);
        }
        gui_unlock(d->gui);
        break;
    case DesktopSceneEventTypeReturnToDesktop:
        change_scene(d, from, d->main_scene);
        break;
    case DesktopSceneEventTypeEnterSettingsMenu:
        change_scene(d, from, d->settings_menu_scene);
        break;
    case DesktopSceneEventTypeEnterDisplaySettings:
        change_scene(d, from, d->display_settings_scene);
        break;
    case DesktopSceneEventTypeEnterPowerSettings:
        change_scene(d, from, d->power_settings_scene);
        break;
    case DesktopSceneEventTypeEnterTestingMenu:
        change_scene(d, from, d->testing_menu_scene);
        break;
    case DesktopSceneEventTypeEnterLedsMenu:
        change_scene(d, from, d->leds_menu_scene);
        break;
    case DesktopSceneEventTypeOpenDebugMenu:
        // No scene is left, so the current one stays entered under the debug menu.
        change_scene(d, nullptr, d->debug_menu_scene);
        break;
    case DesktopSceneEventTypeStartSelfCheckApp:
        start_by_id(d, "self_check");
        break;
    case DesktopSceneEventTypeStartMaskromApp:
        start_by_id(d, "cpu_app_maskrom");
        break;
    case DesktopSceneEventTypeStartCpuApp:
        start_by_id(d, "cpu_app_start");
        break;
    case DesktopSceneEventTypeStartKeypadApp:
        start_by_id(d, "keypad_test");
        break;
    case DesktopSceneEventTypeStartTouchpadApp:
        start_by_id(d, "touchpad_test");
        break;
    case DesktopSceneEventTypeStartHapticApp:
        start_by_id(d, "haptic_test");
        break;
    case DesktopSceneEventTypeStartDisplayTestApp:
        start_by_id(d, "display_test");
        break;
    case DesktopSceneEventTypeStartAppById:
        // The queue holds only the pointer, so the sender must keep the id's text alive until this
        // event is handled.
        molt_check(m.data);
        start_by_id(d, static_cast<const char*>(m.data));
        break;
    case DesktopSceneEventTypeSceneStateChanged:
        gui_lock(d->gui);
        // The scene may have been left between the posting and now, and its data may be torn down,
        // so a late notice is dropped.
        if (from && scene_is_entered(from)) {
            scene_event(from, m.event, nullptr);
        }
        gui_unlock(d->gui);
        break;
    case DesktopSceneEventTypePowerUpdate:
        // From here on the next timer tick may queue an update again. The event then goes on to
        // the header scene, as do all events without a case of their own.
        d->power_update_queued = false;
        [[fallthrough]];
    default:
        scene_event(d->header_scene, m.event, m.data);
        break;
    }
}

void on_power_update_timer(void* context) {
    auto* d = static_cast<Desktop*>(context);
    // The exchange tests and sets in one step, so the timer holds at most one of the queue's 16
    // places however far the handling falls behind.
    if (d->power_update_queued.exchange(true)) {
        return;  // the last one has not been handled yet
    }
    const DesktopSceneEventMessage m{DesktopSceneEventTypePowerUpdate, nullptr};
    // Must not wait for room: the loop that runs this callback is also the one that empties the
    // queue.
    if (molt_message_queue_put(d->scene_event_message_queue, &m, 0) != MoltStatusOk) {
        // Nothing was queued that could clear the flag later, so without this reset the header
        // would get no further updates from the timer.
        d->power_update_queued = false;
        MOLT_LOG_E(kTag, "Scene event %lu dropped: queue full",
                   static_cast<unsigned long>(m.event));
    }
}

// The CPU mode service stops the CPU application through these when the application processor
// has reported itself powered off.
const char* cpu_mode_running_app_id(void*) { return desktop_get_running_app_id(); }
// Blocks the CPU mode thread until the desktop has answered. That cannot lock up both, since the
// desktop installs its hooks without waiting for that thread.
void cpu_mode_stop_app(void*, const char* appid) { (void)desktop_stop_app(appid); }

// The CPU mode service starts after the desktop: its record is looked for until it is there.
void on_cpu_mode_hook_timer(void* context) {
    auto* d = static_cast<Desktop*>(context);
    // Nothing to do on this tick; the periodic timer looks again 20 ms later.
    if (!molt_record_exists(RECORD_CPU_MODE)) {
        return;
    }
    // A local is enough, because the service copies the hooks.
    const CpuModeDesktop hooks{cpu_mode_running_app_id, cpu_mode_stop_app, nullptr};
    cpu_mode_set_desktop(static_cast<CpuMode*>(molt_record_open(RECORD_CPU_MODE)), &hooks);
    molt_record_close(RECORD_CPU_MODE);
    // The hooks need installing only once, so the polling ends here.
    molt_event_loop_timer_stop(d->cpu_mode_hook_timer);
}

// A blocking request served on the desktop thread.
bool request(DesktopAppMessage m) {
    // Must not be reached from the desktop thread, which would then wait for its own answer. The
    // record stays open until that answer is in.
    auto* d = static_cast<Desktop*>(molt_record_open(RECORD_DESKTOP));
    bool result = false;
    m.lock = molt_api_lock_alloc_locked();
    m.result = &result;
    post_app_message(d, m);
    molt_api_lock_wait_unlock_and_free(m.lock);
    molt_record_close(RECORD_DESKTOP);
    return result;
}

}  // namespace

// Without a reader of its own the header shows the fuel gauge's relative state of charge, read
// through the power service (nothing while that service is not there).
bool desktop_read_charge(uint8_t* percent) {
    // Read once into a local, so a reader replaced by another thread between the test and the call
    // cannot turn into a null call.
    const DesktopChargeReader reader = charge_reader.load();
    if (reader) {
        return reader(percent);
    }
    if (!molt_record_exists(RECORD_POWER)) {
        return false;
    }
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    const bool ok = power_bq28z620_get_relative_state_of_charge(power, percent);
    molt_record_close(RECORD_POWER);
    return ok;
}

extern "C" void desktop_set_charge_reader(DesktopChargeReader reader) { charge_reader = reader; }

extern "C" int32_t desktop_srv(void*) {
    // The structure contains atomics, so it is constructed in the allocated memory; the empty
    // initializer also sets its pointers and flags to null and false.
    auto* d = new (molt_malloc(sizeof(Desktop))) Desktop{};
    d->gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    d->event_loop = molt_event_loop_alloc();
    d->app_message_queue = molt_message_queue_alloc(DESKTOP_APP_QUEUE_SIZE, sizeof(DesktopAppMessage));
    d->scene_event_message_queue =
        molt_message_queue_alloc(DESKTOP_SCENE_EVENT_QUEUE_SIZE, sizeof(DesktopSceneEventMessage));
    d->power_update_timer = molt_event_loop_timer_alloc(d->event_loop, on_power_update_timer,
                                                        MoltEventLoopTimerTypePeriodic, d);
    molt_event_loop_subscribe_message_queue(d->event_loop, d->app_message_queue,
                                            MoltEventLoopEventIn, on_app_message, d);
    molt_event_loop_subscribe_message_queue(d->event_loop, d->scene_event_message_queue,
                                            MoltEventLoopEventIn, on_scene_event, d);

    // Neither the record nor a running loop exists while the scenes are allocated and the first
    // two entered, so their callbacks must use the desktop passed to them and make no blocking
    // desktop call.
    d->header_scene = scene_alloc(&scene_header_callbacks, d);
    d->main_scene = scene_alloc(&scene_desktop_callbacks, d);
    d->power_menu_scene = scene_alloc(&scene_power_menu_callbacks, d);
    d->settings_menu_scene = scene_alloc(&scene_settings_menu_callbacks, d);
    d->display_settings_scene = scene_alloc(&scene_display_settings_callbacks, d);
    d->power_settings_scene = scene_alloc(&scene_power_settings_callbacks, d);
    d->testing_menu_scene = scene_alloc(&scene_testing_menu_callbacks, d);
    d->leds_menu_scene = scene_alloc(&scene_leds_menu_callbacks, d);
    d->debug_menu_scene = scene_alloc(&scene_debug_menu_callbacks, d);

    gui_add_view(d->gui, scene_get_view(d->header_scene), GuiViewPriorityStatusBar);
    for (Scene* s : {d->main_scene, d->settings_menu_scene, d->display_settings_scene,
                     d->power_settings_scene, d->testing_menu_scene, d->leds_menu_scene}) {
        gui_add_view(d->gui, scene_get_view(s), GuiViewPriorityDesktop);
    }
    gui_add_view(d->gui, scene_get_view(d->debug_menu_scene), 49999);
    gui_add_view(d->gui, scene_get_view(d->power_menu_scene), GuiViewPriorityPowerMenu);

    scene_enter(d->header_scene, d);
    scene_enter(d->main_scene, d);

    // Set before the record appears, so whoever has found the record also gets a valid answer
    // about the running application.
    desktop_instance = d;
    molt_record_create(RECORD_DESKTOP, d);
    molt_event_loop_timer_start(d->power_update_timer, DESKTOP_POWER_UPDATE_PERIOD_MS);
    d->cpu_mode_hook_timer = molt_event_loop_timer_alloc(d->event_loop, on_cpu_mode_hook_timer,
                                                         MoltEventLoopTimerTypePeriodic, d);
    molt_event_loop_timer_start(d->cpu_mode_hook_timer, kCpuModeHookRetryMs);
    // A service thread must not return, so the loop is entered again should it ever stop.
    while (true) {
        molt_event_loop_run(d->event_loop);
    }
}

extern "C" bool desktop_start_app(const QuarloInternalApplication* app) {
    molt_check(app);
    DesktopAppMessage m{};
    m.type = DesktopMessageTypeAppStart;
    m.app = app;
    m.args = app->args;
    m.appid = app->appid;
    return request(m);
}

extern "C" bool desktop_stop_app(const char* appid) {
    DesktopAppMessage m{};
    m.type = DesktopMessageTypeAppStop;
    m.appid = appid;
    return request(m);
}

extern "C" bool desktop_register_app(const char* appid, MoltThread* thread) {
    molt_check(appid);
    molt_check(thread);
    DesktopAppMessage m{};
    m.type = DesktopMessageTypeAppRegister;
    m.appid = appid;
    m.thread = thread;
    return request(m);
}

// On return the desktop may already have a cleanup thread joining the registered thread, and that
// worker frees it. The application should only finish from here, and nobody else may join or free
// its thread.
extern "C" void desktop_unregister_app(const char* appid) {
    molt_check(appid);
    DesktopAppMessage m{};
    m.type = DesktopMessageTypeAppUnregister;
    m.appid = appid;
    (void)request(m);
}

// Two atomic reads without queue or lock, so this also works on the desktop thread itself. The
// answer can be out of date as soon as it is returned, so callers must cope with an application
// that has just ended.
extern "C" const char* desktop_get_running_app_id(void) {
    Desktop* d = desktop_instance.load();
    return d ? d->app.appid.load() : nullptr;
}

extern "C" void desktop_send_scene_event(Desktop* desktop, uint32_t event, void* data) {
    molt_check(desktop);
    const DesktopSceneEventMessage m{event, data};
    // With no wait, scenes can post from the desktop thread itself, where waiting on a full queue
    // of 16 would never end.
    if (molt_message_queue_put(desktop->scene_event_message_queue, &m, 0) != MoltStatusOk) {
        MOLT_LOG_E(kTag, "Scene event %lu dropped: queue full", static_cast<unsigned long>(event));
    }
}

// The charger's ship mode, through the power service.
extern "C" void desktop_power_off(void) {
    // Without the power service the request is logged and dropped; nothing retries it later.
    if (!molt_record_exists(RECORD_POWER)) {
        MOLT_LOG_E(kTag, "Power off requested, but no power service is running");
        return;
    }
    auto* power = static_cast<Power*>(molt_record_open(RECORD_POWER));
    if (!power_bq2579x_set_power_switch(power, Bq2579xPowerShipMode)) {
        MOLT_LOG_E(kTag, "Power off failed");
    }
    molt_record_close(RECORD_POWER);
}
