// "HeadphonesSrv".
#include <headphones_srv/headphones_srv.h>

#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt_hal/resources.h>

namespace {

// Turns plug edges and timer ticks into event-loop flags and lets one handler decide when the
// headset is measured. The detect callback and the periodic timer only set flags; custom_events
// reads them, and debounce_counter tells a settled insertion from a fresh one. A measurement that
// reports a change is logged and published to the subscribers.
constexpr const char* kTag = "HeadphonesSrv";
constexpr uint32_t kTickMs = 100;
// The counter goes from 0 to 10 in ten ticks, and the tick that finds it above 9 is the first to
// measure.
constexpr uint32_t kDebounceTicks = 9;

struct HeadphonesService {
    MoltEventLoop* event_loop;
    MoltEventLoopTimer* timer;
    MoltPubSub* event_pubsub;
    uint32_t debounce_counter;
};

// When headphones_update returns false, nothing is logged or published.
void update_and_publish(HeadphonesService* s) {
    HeadphonesStatus status = 0;
    if (!headphones_update(&status)) {
        return;
    }
    char bits[17];
    unsigned n = 0;
    bool leading = true;
    for (int bit = 15; bit >= 0; bit--) {
        const bool one = (status >> bit) & 1;
        // The low eight digits are always printed, higher ones only from the highest set bit down:
        // 3 gives 00000011, 0x100 gives 100000000. Sixteen digits and the terminator fill the
        // buffer at most.
        if (one || bit < 8) {
            leading = false;
        }
        if (!leading) {
            bits[n++] = one ? '1' : '0';
        }
    }
    bits[n] = '\0';
    molt_log_print_format(MoltLogLevelInfo, kTag, "Headphones status changed: %s", bits);
    const HeadphonesEvent event = {status};
    molt_pubsub_publish(s->event_pubsub, &event);
}

void on_connected(HeadphonesService* s, uint32_t events) {
    if (!molt_event_loop_timer_is_running(s->timer)) {
        molt_event_loop_timer_start(s->timer, kTickMs);
    }
    // An edge takes precedence over a tick in custom_events, so a tick that arrived in the same
    // batch is counted here or it would be lost.
    s->debounce_counter = (events & HeadphonesEventTypeIsrTimer) ? 1 : 0;
}

void on_disconnected(HeadphonesService* s, uint32_t events) {
    // This test must come before the counter is reset below. A removal during the first ten ticks
    // ends without a measurement.
    if (s->debounce_counter > kDebounceTicks) {
        update_and_publish(s);
    }
    if (molt_event_loop_timer_is_running(s->timer)) {
        molt_event_loop_timer_stop(s->timer);
    }
    s->debounce_counter = (events & HeadphonesEventTypeIsrTimer) ? 1 : 0;
}

void custom_events(uint32_t events, void* context) {
    auto* s = static_cast<HeadphonesService*>(context);
    const bool connected = events & HeadphonesEventTypeIsrConnected;
    const bool disconnected = events & HeadphonesEventTypeIsrDisconnected;
    if (connected && disconnected) {
        // The plug moved more than once before we looked: where it is now decides.
        if (headphones_is_plugged()) {
            on_connected(s, events);
        } else {
            on_disconnected(s, events);
        }
    } else if (connected) {
        on_connected(s, events);
    } else if (disconnected) {
        on_disconnected(s, events);
    } else if (events & HeadphonesEventTypeIsrTimer) {
        // The counter stops at 10, so it cannot overflow and every later tick measures.
        if (s->debounce_counter <= kDebounceTicks) {
            s->debounce_counter++;
        } else {
            update_and_publish(s);
        }
    }
}

void connected_callback(void* context, bool connected) {
    auto* s = static_cast<HeadphonesService*>(context);
    molt_event_loop_set_custom_event(s->event_loop, connected ? HeadphonesEventTypeIsrConnected
                                                              : HeadphonesEventTypeIsrDisconnected);
}

}  // namespace

extern "C" int32_t headphones_srv(void* context) {
    (void)context;
    auto* s = static_cast<HeadphonesService*>(molt_malloc(sizeof(HeadphonesService)));
    s->event_loop = molt_event_loop_alloc();
    molt_event_loop_set_custom_event_callback(s->event_loop, custom_events, s);
    s->timer = molt_event_loop_timer_alloc(
        s->event_loop,
        [](void* c) {
            molt_event_loop_set_custom_event(static_cast<HeadphonesService*>(c)->event_loop,
                                             HeadphonesEventTypeIsrTimer);
        },
        MoltEventLoopTimerTypePeriodic, s);
    s->event_pubsub = molt_pubsub_alloc();
    s->debounce_counter = 0;
    // From here on an edge can set flags, so the loop, its handler, the timer and the counter are
    // set up first.
    headphones_init(&gpio_audio_hp_detect, &gpio_audio_key, connected_callback, s);
    molt_record_create(RECORD_HEADPHONES, s->event_pubsub);
    molt_event_loop_run(s->event_loop);
    molt_crash("Service threads MUST NOT return");
}
