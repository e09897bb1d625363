// The GUI service: which views are laid out, where input goes, redraws on demand, pushed frames,
// frame listeners, locks.
#include "gui_fixture.h"

#include <gui/modules/elements.h>
#include <gui/modules/popup_menu.h>
#include <molt/core/mutex.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

namespace {

// Views that note when they are laid out and which keys they were offered.
std::vector<std::string> g_laid_out;
// Both lists outlive a single test, so a test clears the one it reads just before the step it
// measures.
std::vector<std::string> g_offered;

// A probe stays on the test's stack and its view refers to it by pointer, so a test can change
// handles or more_frames while the service runs.
struct Probe {
    const char* name;
    bool handles = false;
    int more_frames = 0;  // layout asks for this many more redraws
};

bool probe_layout(void* model) {
    // The model holds a Probe pointer rather than a Probe, hence the double indirection.
    auto* p = *static_cast<Probe**>(model);
    g_laid_out.push_back(p->name);
    if (p->more_frames > 0) {
        p->more_frames--;
        return true;
    }
    return false;
}

bool probe_input(const InputEvent*, void* context) {
    auto* p = static_cast<Probe*>(context);
    g_offered.push_back(p->name);
    return p->handles;
}

View* probe_view(Probe* p) {
    View* v = view_alloc();
    view_allocate_model(v, ViewModelTypeLocking, sizeof(Probe*));
    *static_cast<Probe**>(view_get_model(v)) = p;
    // The commit is needed to release the model's mutex; otherwise the GUI's layout would wait for
    // it forever. No redraw is asked for, as the view has no GUI yet.
    view_commit_model(v, false);
    view_set_layout_callback(v, probe_layout);
    view_set_input_callback(v, probe_input, p);
    return v;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out;
}

using GuiTest = GuiFixture;

TEST_F(GuiTest, TheLayoutStartRule) {
    run_ok([this] {
        start();
        Probe bar{"bar"}, desk{"desk"}, app{"app"}, top{"top"};
        View* vbar = probe_view(&bar);
        View* vdesk = probe_view(&desk);
        // The desktop is added before the status bar on purpose: the expected order "bar desk"
        // then shows that priority decides, not the order of adding.
        gui_add_view(gui, vdesk, GuiViewPriorityDesktop);
        gui_add_view(gui, vbar, GuiViewPriorityStatusBar);
        // Adding views can itself cause redraws. Letting them finish before the list is cleared
        // leaves the names of one frame only.
        settle();
        g_laid_out.clear();
        redraw();
        EXPECT_EQ(joined(g_laid_out), "bar desk") << "both, status bar first";

        View* vapp = probe_view(&app);
        gui_add_view(gui, vapp, GuiViewPriorityApplication);
        settle();
        g_laid_out.clear();
        redraw();
        EXPECT_EQ(joined(g_laid_out), "app") << "an opaque application hides both";

        // Changing transparency requests no redraw, so the list can be cleared at once and
        // redraw() brings the one frame to look at.
        view_set_transparent(vapp, true);
        g_laid_out.clear();
        redraw();
        EXPECT_EQ(joined(g_laid_out), "bar desk app") << "transparent: the walk reaches priority 1";

        view_set_transparent(vapp, false);
        view_set_enabled(vapp, false);
        // Unlike transparency, disabling a view requests a redraw by itself, which has to be over
        // before the list is cleared.
        settle();
        g_laid_out.clear();
        redraw();
        EXPECT_EQ(joined(g_laid_out), "bar desk") << "disabled views are skipped";

        // A transparent popup over an opaque application: both, not the ones below.
        view_set_enabled(vapp, true);
        // The application is enabled and opaque again, so the layout starts there and leaves out
        // the bar and the desktop, while the transparent view above it is added on top.
        View* vtop = probe_view(&top);
        view_set_transparent(vtop, true);
        gui_add_view(gui, vtop, GuiViewPriorityPowerMenu);
        settle();
        g_laid_out.clear();
        redraw();
        EXPECT_EQ(joined(g_laid_out), "app top");

        for (View* v : {vbar, vdesk, vapp, vtop}) {
            // Removal has to come first, because view_free is fatal for a view that still has a
            // GUI.
            gui_remove_view(gui, v);
            view_free(v);
        }
        settle();
        g_laid_out.clear();
        // A frame is drawn even with no views left; without one, redraw() would wait here forever.
        redraw();
        EXPECT_TRUE(g_laid_out.empty());
    });
}

TEST_F(GuiTest, TheInputWalk) {
    std::vector<std::string> unhandled;
    run_ok([&] {
        start();
        // Only the lowest view takes keys, so whether a key reaches it shows how far the walk
        // went.
        Probe low{"low", true}, mid{"mid"}, high{"high"};
        View* vlow = probe_view(&low);
        View* vmid = probe_view(&mid);
        View* vhigh = probe_view(&high);
        gui_add_view(gui, vlow, GuiViewPriorityDesktop);
        gui_add_view(gui, vmid, GuiViewPriorityApplication);
        gui_add_view(gui, vhigh, GuiViewPriorityPowerMenu);
        gui_add_unhandled_input_callback(
            gui,
            [](const InputEvent* e, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(input_get_key_name(e->key));
            },
            &unhandled);
        // Publishes one key, gives the GUI 20 ms to walk the views, and returns the names of those
        // asked, in order.
        auto offer = [&](InputKey k) {
            g_offered.clear();
            key(k, InputTypePress);
            settle(20);
            return joined(g_offered);
        };
        // The low view would have taken this key but is never asked, so the key ends up in the
        // unhandled list.
        EXPECT_EQ(offer(InputKeyOk), "high") << "an opaque view that declines stops the walk";
        EXPECT_EQ(unhandled, std::vector<std::string>{"OK"});
        view_set_transparent(vhigh, true);
        EXPECT_EQ(offer(InputKeyUp), "high mid") << "a transparent one passes it on";
        view_set_transparent(vmid, true);
        EXPECT_EQ(offer(InputKeyDown), "high mid low") << "until a view takes it";
        view_set_enabled(vmid, false);
        EXPECT_EQ(offer(InputKeyLeft), "high low") << "disabled views are skipped";
        // With the last taker declining too, the walk runs out of views and the key is reported as
        // unhandled.
        low.handles = false;
        EXPECT_EQ(offer(InputKeyBack), "high low");
        // Down and Left are absent because the low view took them; OK was stopped by an opaque
        // view and Up by the opaque middle one.
        EXPECT_EQ(unhandled, (std::vector<std::string>{"OK", "Up", "Back"}))
            << "each unhandled key exactly once";
    });
}

bool probe_touch(const InputTouchEvent* e, void* context) {
    auto* p = static_cast<Probe*>(context);
    // The coordinate is part of the entry, so "high:2 low:2" also shows that both views were
    // offered the same event.
    g_offered.push_back(std::string(p->name) + ":" + std::to_string(e->x));
    return p->handles;
}

// Touch events take the same walk as keys.
TEST_F(GuiTest, TouchEventsWalkTheViewsLikeKeys) {
    std::vector<int32_t> unhandled;
    run_ok([&] {
        start();
        Probe low{"low", true}, high{"high"};
        View* vlow = probe_view(&low);
        View* vhigh = probe_view(&high);
        // probe_view installs only the key callback, so the touch callback is added here.
        view_set_input_touch_callback(vlow, probe_touch, &low);
        view_set_input_touch_callback(vhigh, probe_touch, &high);
        gui_add_view(gui, vlow, GuiViewPriorityDesktop);
        gui_add_view(gui, vhigh, GuiViewPriorityApplication);
        gui_add_unhandled_touch_input_callback(
            gui,
            [](const InputTouchEvent* e, void* ctx) {
                static_cast<std::vector<int32_t>*>(ctx)->push_back(e->x);
            },
            &unhandled);
        auto touch = [&](int32_t x) {
            g_offered.clear();
            InputTouchEvent e{};
            e.x = x;
            molt_pubsub_publish(touches, &e);
            settle(20);
            return joined(g_offered);
        };
        EXPECT_EQ(touch(1), "high:1");
        view_set_transparent(vhigh, true);
        EXPECT_EQ(touch(2), "high:2 low:2");
        low.handles = false;
        EXPECT_EQ(touch(3), "high:3 low:3");
        // The event with x = 2 was taken by the low view, which leaves 1 and 3.
        EXPECT_EQ(unhandled, (std::vector<int32_t>{1, 3}));
    });
}

TEST_F(GuiTest, RedrawsOnlyOnDemandAndOnceMoreWhenALayoutAsks) {
    run_ok([this] {
        start();
        Probe p{"p"};
        View* v = probe_view(&p);
        gui_add_view(gui, v, GuiViewPriorityDesktop);
        settle();
        const unsigned idle = frames;
        // Nothing asks for a redraw during these 500 ms, so the frame count must stand still.
        settle(500);
        EXPECT_EQ(frames, idle) << "no frame timer";
        p.more_frames = 3;
        g_laid_out.clear();
        redraw();
        settle(300);
        // With more_frames at 3 the layout returns true three times, counting down to 0, and then
        // false: four layouts and four frames from one request.
        EXPECT_EQ(g_laid_out.size(), 4u) << "one more redraw per true";
        EXPECT_EQ(frames, idle + 4);
        // Continuous redraws go at the panel's pace (60 Hz).
        p.more_frames = 1000;
        const unsigned before = frames;
        redraw();
        settle(1000);
        EXPECT_NEAR(double(frames - before), 60.0, 3.0);
        // Stops the chain of redraws, and the wait lets the last one finish while the probe still
        // exists.
        p.more_frames = 0;
        settle();
    });
}

TEST_F(GuiTest, APushedFrameShowsOnTheNextRedrawOnly) {
    std::vector<uint8_t> pushed(GUI_WIDTH * GUI_HEIGHT);
    for (size_t i = 0; i < pushed.size(); i++) {
        // The pattern wraps at 256, so index 85 gives 255 and index 86 gives 2. Neighbouring bytes
        // differ, which a shifted or partial copy would not survive.
        pushed[i] = uint8_t(i * 3);
    }
    std::vector<uint8_t> shown, after;
    run_ok([&] {
        start();
        Probe p{"p"};
        View* v = probe_view(&p);
        gui_add_view(gui, v, GuiViewPriorityDesktop);
        settle();
        g_laid_out.clear();
        // No gui_update follows: the push has to bring about its own redraw.
        gui_push_frame(gui, pushed.data());
        settle(50);
        EXPECT_TRUE(g_laid_out.empty()) << "the pushed frame replaces the views";
        EXPECT_EQ(last, pushed);
        // The panel's content is copied now because later redraws overwrite it. The comparison
        // waits until after the run, since the same buffer is pushed once more unchanged.
        shown = panel->window_bytes();
        redraw();
        EXPECT_EQ(joined(g_laid_out), "p") << "without a new push the views are back";

        // With a visible popup menu a pushed frame is dropped.
        View* pv = view_alloc();
        PopupMenu* popup = popup_menu_alloc(pv);
        popup_menu_add_item(popup, "Power Off", 1);
        gui_add_view(gui, pv, GuiViewPriorityPowerMenu);
        gui_set_menu(gui, popup);
        popup_menu_set_visible(popup, true);
        settle();
        g_laid_out.clear();
        gui_push_frame(gui, pushed.data());
        settle(50);
        // The push still led to a frame, but one made from the views. The popup's view is no probe
        // and leaves no name.
        EXPECT_EQ(joined(g_laid_out), "p");
        EXPECT_NE(last, pushed);
        // The GUI drops its pointer to the popup before the popup and its view are freed.
        gui_set_menu(gui, nullptr);
        gui_remove_view(gui, pv);
        popup_menu_free(popup);
        view_free(pv);
    });
    for (uint8_t& b : pushed) {
        // The panel's bytes are compared without their two lowest bits, so 255 is expected as 252
        // and 2 as 0.
        b &= 0xFC;
    }
    EXPECT_EQ(shown, pushed) << "on the panel too";
}

TEST_F(GuiTest, AFramePushedDuringARedrawIsShownByTheNext) {
    // The GUI holds a pushed frame by pointer, so both buffers are declared outside the run and
    // outlive it. Their different fill values tell which one was shown last.
    std::vector<uint8_t> a(GUI_WIDTH * GUI_HEIGHT, 0x40), b(GUI_WIDTH * GUI_HEIGHT, 0x80);
    run_ok([&] {
        start();
        gui_push_frame(gui, a.data());
        // The redraw waits for the panel; meanwhile another thread pushes the next frame.
        molt::testing::spawn("Pusher", 16, [&] { gui_push_frame(gui, b.data()); });
        settle(100);
        // This holds because the pending pointer is cleared in the same step that reads it.
        // Clearing it after the redraw could wipe out the second push.
        EXPECT_EQ(last, b);
    });
}

TEST_F(GuiTest, FrameListenersAreSingle) {
    auto cb = [](const uint8_t*, uint32_t, uint32_t, void*) {};
    run_crash(
        [this, cb] {
            start();
            // The first call succeeds although the fixture's own listener is already registered;
            // only repeating the same callback and context is fatal.
            gui_add_framebuffer_callback(gui, cb, nullptr);
            gui_add_framebuffer_callback(gui, cb, nullptr);
        },
        "molt_check failed");
}

TEST_F(GuiTest, RemovingAnUnknownFrameListenerIsFatal) {
    auto cb = [](const uint8_t*, uint32_t, uint32_t, void*) {};
    HalRun r = run_crash(
        [this, cb] {
            start();
            int other = 0;
            gui_add_framebuffer_callback(gui, cb, nullptr);
            // This removal matches the pair just added. The next one passes a different context, a
            // pair that was never registered, and is the call meant to crash.
            gui_remove_framebuffer_callback(gui, cb, nullptr);
            gui_remove_framebuffer_callback(gui, cb, &other);
        },
        "molt_check failed");
}

TEST_F(GuiTest, AFullKeyQueueHoldsThePublisherUpAndLosesNothing) {
    run_ok([this] {
        start();
        Probe p{"p", true};
        View* v = probe_view(&p);
        gui_add_view(gui, v, GuiViewPriorityDesktop);
        settle();
        g_offered.clear();
        // Above the GUI's priority the test runs until the queue is full.
        molt_thread_set_current_priority(MoltThreadPriorityHigh);
        for (int i = 0; i < 32; i++) {
            key(InputKeyOk, InputTypePress);
        }
        // The GUI has not run yet, so all 32 events are still waiting in the queue.
        EXPECT_TRUE(g_offered.empty());
        // The queue holds 32: the 33rd can only have gone in once the GUI took one out, so
        // it waited for the GUI rather than being dropped.
        key(InputKeyOk, InputTypePress);
        molt_thread_set_current_priority(MoltThreadPriorityNormal);
        settle(50);
        // The 32 queued events and the one that had to wait all arrive.
        EXPECT_EQ(g_offered.size(), 33u);
    });
}

// A view whose lock another thread holds too long: a warning, the view is left out of that
// frame, and the GUI never releases the lock it did not get.
TEST_F(GuiTest, AViewLockupCostsAWarningAndReleasesNothing) {
    HalRun r = run_ok([this] {
        start();
        Probe p{"p"};
        View* v = probe_view(&p);
        gui_add_view(gui, v, GuiViewPriorityDesktop);
        settle();
        bool release = false, holding = false;
        void* holder = nullptr;
        molt::testing::spawn("Holder", 16, [&] {
            view_lock(v);
            holding = true;
            holder = molt_thread_get_current_id();
            while (!release) {
                molt_delay_ms(1);
            }
            view_unlock(v);
            holding = false;
        });
        // Without this wait the GUI could lay the view out before the other thread has the lock.
        while (!holding) {
            molt_delay_ms(1);
        }
        g_laid_out.clear();
        // The frame is still drawn and counted, only without this view, so redraw() returns while
        // the lock is held.
        redraw();
        EXPECT_TRUE(g_laid_out.empty());
        redraw();
        release = true;
        settle(100);
        // holding turns false only after view_unlock, which is fatal if its release fails. Had the
        // GUI released the lock, the holder would not get this far.
        EXPECT_FALSE(holding) << "the holder released its own lock";
        redraw();
        EXPECT_FALSE(g_laid_out.empty()) << "laid out again once free";
    });
    // The text ends at the colon, so the check does not depend on where in view.cpp the warning is
    // raised.
    EXPECT_NE(molt::testing::plain(r.log).find("[W][View] View lockup: see view.cpp:"),
              std::string::npos)
        << r.log;
}

// The main screen's soft keys sit directly under the root; the popup's Power key must not
// collide with them.
bool softkeys_layout(void*) {
    elements_softkey_button_element(1, "Help", false, false);
    elements_softkey_button_element(2, "Power", false, false);
    elements_softkey_button_element(3, "Settings", true, false);
    return false;
}

TEST_F(GuiTest, ThePopupsPowerKeyAndTheScreensSoftKeysHaveDistinctIds) {
    HalRun r = run_ok([this] {
        start();
        // This view has no model; its layout callback ignores the argument.
        View* screen = view_alloc();
        view_set_layout_callback(screen, softkeys_layout);
        gui_add_view(gui, screen, GuiViewPriorityDesktop);
        View* pv = view_alloc();
        PopupMenu* popup = popup_menu_alloc(pv);
        popup_menu_add_item(popup, "Power Off", 1);
        gui_add_view(gui, pv, GuiViewPriorityPowerMenu);
        // The popup must be visible so that its Power key and the screen's soft keys are laid out
        // in the same frame.
        popup_menu_set_visible(popup, true);
        settle();
        redraw();
    });
    // The log is the only evidence here: the test relies on a duplicate id being reported there
    // with clay's name.
    EXPECT_EQ(r.log.find("clay"), std::string::npos) << r.log;
}

TEST_F(GuiTest, ServiceStartLogsItsSizes) {
    HalRun r = run_ok([this] { start(); });
    const std::string log = molt::testing::plain(r.log);
    EXPECT_NE(log.find("[I][GuiSrv] Gui struct: "), std::string::npos) << log;
    // 8 bytes times 32 entries gives 256. The full-queue test above counts on the same depth of
    // 32, so the two change together.
    EXPECT_NE(log.find("[I][GuiSrv] InputEvent: 8 bytes x 32 -> queue ~256 bytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[I][GuiSrv] Canvas 258x144: "), std::string::npos);
    // 258 x 144 is 37152, one byte per pixel.
    EXPECT_NE(log.find("(framebuffer 37152 bytes)"), std::string::npos);
    EXPECT_NE(log.find("elements=80, ids=128, text_cache=256 words"), std::string::npos);
    // The first frame (no views) reached the panel after the white one.
    EXPECT_GE(panel->frames_written(), 1u);
}

}  // namespace
