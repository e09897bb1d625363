// The desktop service "DesktopSrv" (record "desktop"): the home screen and its scenes, and the one
// application that runs at a time. The blocking calls below are served one at a time on the
// desktop's own thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <applications/applications.h>
#include <cli/cli.h>
#include <molt/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"
#define DESKTOP_SCENE_EVENT_QUEUE_SIZE 16u
#define DESKTOP_APP_QUEUE_SIZE 4u
#define DESKTOP_POWER_UPDATE_PERIOD_MS 5000u

typedef struct Desktop Desktop;

typedef enum : uint32_t {
    DesktopSceneEventTypeTogglePowerMenu = 0,
    DesktopSceneEventTypeReturnToDesktop = 1,
    DesktopSceneEventTypeEnterSettingsMenu = 2,
    DesktopSceneEventTypeEnterDisplaySettings = 3,
    DesktopSceneEventTypeEnterPowerSettings = 4,
    DesktopSceneEventTypeEnterTestingMenu = 5,
    DesktopSceneEventTypeEnterLedsMenu = 6,
    DesktopSceneEventTypeOpenDebugMenu = 7,
    DesktopSceneEventTypePowerUpdate = 8,
    DesktopSceneEventTypeStartSelfCheckApp = 9,
    DesktopSceneEventTypeStartMaskromApp = 10,
    DesktopSceneEventTypeStartCpuApp = 11,
    DesktopSceneEventTypeStartKeypadApp = 12,
    DesktopSceneEventTypeStartTouchpadApp = 13,
    DesktopSceneEventTypeStartHapticApp = 14,
    DesktopSceneEventTypeStartDisplayTestApp = 15,
    DesktopSceneEventTypeStartAppById = 16,
    /* A service's state changed that the scene in `data` shows: the desktop thread lets that
     * scene (if still entered) read it again, under the GUI lock. */
    DesktopSceneEventTypeSceneStateChanged = 17,
} DesktopSceneEventType;

/* The service thread. Never returns. */
int32_t desktop_srv(void* context);

bool desktop_start_app(const QuarloInternalApplication* app);
/* Asks the running application `appid` to exit: true if the exit signal was sent. */
bool desktop_stop_app(const char* appid);
/* The calling application thread `thread` (own appid `appid`) declares itself the running one. */
bool desktop_register_app(const char* appid, MoltThread* thread);
void desktop_unregister_app(const char* appid);
/* The running application's id (a table's own constant string), or none. Any thread. */
const char* desktop_get_running_app_id(void);
/* Posts without waiting. A full queue drops the event with an error log: its posters include
 * outside input (keys, commands). */
void desktop_send_scene_event(Desktop* desktop, uint32_t event, void* data);
void desktop_power_off(void);

/* The battery's relative state of charge in percent, as the header shows it; false when it
 * cannot be read. The desktop asks the reader set here, none at first (read as failed). */
typedef bool (*DesktopChargeReader)(uint8_t* percent);
void desktop_set_charge_reader(DesktopChargeReader reader);

/* The command "desktop <cmd>". */
void desktop_cli(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
