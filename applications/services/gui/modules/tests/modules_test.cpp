// The menu, the popup menu and the soft keys, laid out by the running GUI service and checked
// on the panel model's screen (golden images) and through keys.
#include <gui_fixture.h>

#include <golden.h>

#include <gui/modules/elements.h>
#include <gui/modules/menu.h>
#include <gui/modules/popup_menu.h>
#include <layout/clay.h>
#include <molt/core/testing/testing.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using ModulesTest = GuiFixture;

// Collects what the callbacks report, in order of arrival, so a test can compare whole sequences
// and notice a surplus call as well as a lacking one. Tests that compare after the run declare it
// outside the run's lambda.
struct Chosen {
    std::vector<std::pair<bool, uint32_t>> items;  // (item given, id)
    std::vector<size_t> selector;                   // asked indices
    std::vector<size_t> popup;
    std::vector<std::string> unhandled;
};

// Keeps only whether an item came with the call, because a Back press arrives with a null item and
// id 0 and is stored as {false, 0}.
void on_item(MenuItem* item, uint32_t id, void* context) {
    static_cast<Chosen*>(context)->items.push_back({item != nullptr, id});
}
// Notes the index the menu asks for and leaves the selector's value alone, so the shown value
// changes only where a test sets it.
void on_selector(MenuItem*, size_t index, void* context) {
    static_cast<Chosen*>(context)->selector.push_back(index);
}
void on_popup(size_t id, void* context) { static_cast<Chosen*>(context)->popup.push_back(id); }
// Joins key and type names with a space, which gives entries such as "Down Release".
void on_unhandled(const InputEvent* e, void* context) {
    static_cast<Chosen*>(context)->unhandled.push_back(std::string(input_get_key_name(e->key)) +
                                                       " " + input_get_type_name(e->type));
}

// Texts for selector indices 0 to 2; the index and its text are passed to the menu together.
const char* const kValues[] = {"Off", "50%", "100%"};

// The settings menu of the examples: labels, sub-labels, one selector.
struct Settings {
    View* view;
    Menu* menu;
    MenuItem* backlight;
    MenuItem* display;
    Settings(Gui* gui, Chosen* chosen) {
        view = view_alloc();
        menu = menu_alloc(view);
        menu_set_title(menu, "> Settings");
        menu_set_callback(menu, on_item, chosen);
        // Ids run one ahead of positions: "Display" is position 0 with id 1, "Self Check" position
        // 2 with id 3, and the selector position 6 with id 7.
        display = menu_add_item(menu, "Display", 1, MenuItemSubTypeLabel);
        menu_item_sublabel_set(menu, display, "Backlight 50%");
        menu_add_item(menu, "Power Management", 2, MenuItemSubTypeNone);
        menu_add_item(menu, "Self Check", 3, MenuItemSubTypeNone);
        menu_add_item(menu, "Maskrom", 4, MenuItemSubTypeNone);
        menu_add_item(menu, "Testing", 5, MenuItemSubTypeNone);
        menu_add_item(menu, "Info", 6, MenuItemSubTypeLabel);
        backlight = menu_add_item(menu, "Backlight", 7, MenuItemSubTypeSelector);
        // The value count has to be known before a value is set, since an index is checked against
        // it.
        menu_item_selector_configure(menu, backlight, 3, on_selector);
        menu_item_selector_set_value(menu, backlight, 1, kValues[1]);
        // Attached last, so the GUI first lays the menu out with its items complete.
        gui_add_view(gui, view, GuiViewPriorityApplication);
    }
};

void expect_screen(const char* name, sim::Jd9853& panel) {
    const std::vector<uint8_t> screen = panel.screen();
    expect_golden(name, screen.data(), sim::Jd9853::kScreenWidth, sim::Jd9853::kScreenHeight);
}

// Checks the geometry inside the run, while the layout data of the last frame can be queried, and
// the picture after it.
TEST_F(ModulesTest, AMenuWithItsSelection) {
    run_ok([this] {
        start();
        Chosen chosen;
        Settings s(gui, &chosen);
        key(InputKeyDown, InputTypePress);
        // Gives the GUI time to handle the key and draw, so the boxes read below belong to the new
        // selection.
        settle();
        EXPECT_EQ(menu_get_position(s.menu), 1u);
        Clay_BoundingBox row = Clay_GetElementData(CLAY_IDI("Menu", 1)).boundingBox;
        Clay_BoundingBox border = Clay_GetElementData(CLAY_ID("MenuSelectionBorder")).boundingBox;
        EXPECT_EQ(border.y, row.y);
        // If all seven items took the 21 pixels of this one they would need 147, more than the 144
        // of the screen, hence the scrollbar expected next.
        EXPECT_EQ(row.height, 21);
        EXPECT_TRUE(Clay_GetElementData(CLAY_ID("ScrollbarThumb")).found) << "8 rows do not fit";
    });
    expect_screen("menu", *panel);
}

// Samples the list's scroll position once per frame while the selection jumps from the first row
// to the last, then checks each step and the final place.
TEST_F(ModulesTest, TheListGlidesToTheSelectionAndTheThumbShowsTheVisibleFraction) {
    std::vector<float> offsets;
    // Filled inside the run and compared after it, because the layout engine is queried only while
    // the GUI is up.
    float thumb = 0, track = 0, visible = 0, content = 0;
    run_ok([&] {
        start();
        Chosen chosen;
        Settings s(gui, &chosen);
        // Lets the first frames pass before the listener is added, so only frames from then on are
        // sampled.
        settle();
        // The callback is a plain function pointer, so the lambda captures nothing and gets the
        // vector through the context. Listeners run after the post-layout callbacks of the same
        // redraw, so a sample already includes any scrolling done there.
        gui_add_framebuffer_callback(
            gui,
            [](const uint8_t*, uint32_t, uint32_t, void* ctx) {
                Clay_ScrollContainerData d = Clay_GetScrollContainerData(CLAY_ID("MenuItems"));
                static_cast<std::vector<float>*>(ctx)->push_back(d.scrollPosition->y);
            },
            &offsets);
        // Wrapping upwards gives the longest way the list can travel in one key press.
        key(InputKeyUp, InputTypePress);  // from the first row to the last
        settle(500);
        EXPECT_EQ(menu_get_position(s.menu), 6u);
        Clay_ScrollContainerData d = Clay_GetScrollContainerData(CLAY_ID("MenuItems"));
        visible = d.scrollContainerDimensions.height;
        content = d.contentDimensions.height;
        thumb = Clay_GetElementData(CLAY_ID("ScrollbarThumb")).boundingBox.height;
        track = Clay_GetElementData(CLAY_ID("Scrollbar")).boundingBox.height;
    });
    expect_screen("menu_scrolled", *panel);
    // With three samples or more the list has moved over several frames, and the loop below has
    // steps to compare.
    ASSERT_GE(offsets.size(), 3u);
    // The offset is zero at the top and negative further down. With 160 pixels of content in a
    // window of 130, the end is at -30.
    EXPECT_EQ(offsets.back(), -(content - visible)) << "the last row at the bottom";
    for (size_t i = 1; i < offsets.size(); i++) {
        // Offsets fall as the list moves down, so previous minus current is the step: from -15 to
        // -30 it is 15. The second check rules out any movement back.
        EXPECT_LE(offsets[i - 1] - offsets[i], 15.0f) << "at most 15 pixels a frame";
        EXPECT_GE(offsets[i - 1] - offsets[i], 0.0f);
    }
    // The count must be at least the distance divided by 15, rounded up. A distance of 40 gives 3,
    // so more than 2 samples are needed.
    EXPECT_GT(offsets.size(), size_t(std::ceil((content - visible) / 15.0f)) - 1);
    // The thumb takes the same share of the track as the window takes of the content, in whole
    // pixels: track 100, window 130 and content 160 give 81.
    EXPECT_EQ(thumb, std::floor(track * visible / content));
}

// Walks one menu through all its keys. The steps depend on each other, since every press starts
// from the position the previous ones left.
TEST_F(ModulesTest, MenuKeys) {
    Chosen chosen;
    std::vector<std::string> texts;
    run_ok([&] {
        start();
        gui_add_unhandled_input_callback(gui, on_unhandled, &chosen);
        Settings s(gui, &chosen);
        // Each key is followed by a pause, so it has been handled before the next key or check.
        auto press = [&](InputKey k, InputType t = InputTypePress) {
            key(k, t);
            settle(60);
        };
        press(InputKeyUp);
        EXPECT_EQ(menu_get_position(s.menu), 6u) << "Up on the first selects the last";
        press(InputKeyDown);
        EXPECT_EQ(menu_get_position(s.menu), 0u) << "Down on the last selects the first";
        press(InputKeyDown, InputTypeRepeat);
        press(InputKeyDown, InputTypeRepeat);
        EXPECT_EQ(menu_get_position(s.menu), 2u) << "holding Down keeps moving";
        // Only presses and repeats move the selection. These three types go on to the unhandled
        // listener and leave position 2 selected for the Ok further down.
        press(InputKeyDown, InputTypeRelease);
        press(InputKeyDown, InputTypeShort);
        press(InputKeyDown, InputTypeLong);
        // The exact list also shows that the earlier presses and repeats were consumed, as none of
        // them appears in it.
        EXPECT_EQ(chosen.unhandled,
                  (std::vector<std::string>{"Down Release", "Down Short", "Down Long"}));
        press(InputKeyLeft);
        EXPECT_TRUE(chosen.selector.empty()) << "Left on a plain item does nothing";
        // Position 2 is "Self Check", so Ok reports id 3. Back reports no item and id 0 through
        // the same callback.
        press(InputKeyOk);
        press(InputKeyBack);
        EXPECT_EQ(chosen.items, (std::vector<std::pair<bool, uint32_t>>{{true, 3}, {false, 0}}));
        // From position 2 the three presses go to 1, to 0 and, by wrapping, to 6.
        press(InputKeyUp);
        press(InputKeyUp);
        press(InputKeyUp);  // the selector
        // The menu asks; the owner decides.
        for (size_t i : {size_t(0), size_t(1), size_t(2)}) {
            menu_item_selector_set_value(s.menu, s.backlight, i, kValues[i]);
            texts.push_back(menu_item_get_value_text(s.menu, s.backlight));
        }
        // Left at the lowest index still calls the owner, with 0 again.
        menu_item_selector_set_value(s.menu, s.backlight, 0, kValues[0]);
        press(InputKeyLeft);
        // Right at 2 asks for 2. The callback changes nothing, so the value is still 2 when the
        // next Left asks for 1.
        menu_item_selector_set_value(s.menu, s.backlight, 2, kValues[2]);
        press(InputKeyRight);
        press(InputKeyLeft);
        // Left and Right belong to the selector's value and do not move the selection.
        EXPECT_EQ(menu_get_position(s.menu), 6u);
        press(InputKeyPower);
        EXPECT_EQ(chosen.unhandled.back(), "Power Press") << "other keys are not the menu's";
    });
    // An arrow is shown only on a side where another value exists, with a space in its place at
    // either end.
    EXPECT_EQ(texts, (std::vector<std::string>{" Off >", "< 50% >", "< 100% "}));
    EXPECT_EQ(chosen.selector, (std::vector<size_t>{0, 2, 1})) << "clamped, and asked even so";
}

// Setters called from other threads wait for the view lock, which the GUI holds while it lays
// the view out, so the layout never reads a half-changed model.
TEST_F(ModulesTest, MenuSettersTakeTheViewLock) {
    run_ok([this] {
        start();
        Chosen chosen;
        Settings s(gui, &chosen);
        settle();
        bool release = false, held = false, set = false;
        // The lock is recursive, so it has to be held by another thread; held by the setter's own
        // thread it would not make the setter wait.
        molt::testing::spawn("Holder", 16, [&] {
            view_lock(s.view);
            held = true;
            // The delay in the loop lets the other threads run while the lock stays taken.
            while (!release) {
                molt_delay_ms(1);
            }
            view_unlock(s.view);
        });
        // Without this wait the setter could get the lock first and the test would prove nothing.
        while (!held) {
            molt_delay_ms(1);
        }
        // The flag is set only after both calls have returned, so false means the thread is still
        // held up in one of them.
        molt::testing::spawn("Setter", 16, [&] {
            menu_item_sublabel_set(s.menu, s.display, "Backlight 100%");
            menu_add_item(s.menu, "Later", 9, MenuItemSubTypeNone);
            set = true;
        });
        settle(50);
        EXPECT_FALSE(set) << "the setter waits while the view is locked";
        release = true;
        // Time for the holder to see the flag and unlock, and for the setter to finish. Both
        // threads use locals of this lambda, so they must be done before it returns.
        settle(50);
        EXPECT_TRUE(set);
    });
}

// Model of a plain test screen. With `softkeys` false only the white background is left, so that
// nothing but the popup adds dark pixels.
struct Screen {
    bool softkeys = true;
};

bool screen_layout(void* model) {
    const bool softkeys = static_cast<Screen*>(model)->softkeys;
    // Grows to whatever room the parent has and paints it white.
    CLAY({.id = CLAY_ID("ScreenBackground"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}},
          .backgroundColor = {255, 255, 255, 255}}) {}
    // The two flags take all four combinations over the five buttons; the first and the last share
    // false, false.
    if (softkeys) {
        elements_softkey_button_element(0, "Help", false, false);
        elements_softkey_button_element(1, "Back", true, false);
        elements_softkey_button_element(2, "Power", true, true);
        elements_softkey_button_element(3, "Menu", false, true);
        elements_softkey_button_element(4, "Next", false, false);
    }
    // Nothing here is animated, so no further redraw is requested.
    return false;
}

TEST_F(ModulesTest, SoftKeysInEveryState) {
    run_ok([this] {
        start();
        View* v = view_alloc();
        view_allocate_model(v, ViewModelTypeLockFree, sizeof(Screen));
        // Constructs the model in the raw bytes, which makes the default of `softkeys` apply. It
        // happens before the view is attached, so the layout callback never sees unset memory.
        new (view_get_model(v)) Screen{};
        view_set_layout_callback(v, screen_layout);
        gui_add_view(gui, v, GuiViewPriorityDesktop);
        settle();
        for (uint32_t i = 0; i < 5; i++) {
            // The button ids are local to their parent, so the hash needs the index and the id of
            // the enclosing "GUI" element.
            Clay_BoundingBox b =
                Clay_GetElementData(Clay__HashString(CLAY_STRING("SoftkeyButton"), i,
                                                     CLAY_ID("GUI").id))
                    .boundingBox;
            // The middle button starts at 105 and its neighbours follow every 52 pixels: index 0
            // at 1, index 4 at 209. The cast matters, as an unsigned 0 - 2 would wrap.
            EXPECT_EQ(b.x, 129 - 24 + 52 * (int32_t(i) - 2)) << i;
            EXPECT_EQ(b.y + b.height, 144) << i;
        }
    });
    expect_screen("softkeys", *panel);
}

TEST_F(ModulesTest, APopupOverAScreen) {
    Chosen chosen;
    // Copied in the middle of the run, because the keys that follow may change the screen before
    // the comparison.
    std::vector<uint8_t> shot;
    run_ok([&] {
        start();
        gui_add_unhandled_input_callback(gui, on_unhandled, &chosen);
        Settings s(gui, &chosen);
        View* pv = view_alloc();
        PopupMenu* popup = popup_menu_alloc(pv);
        popup_menu_set_title(popup, "Power");
        popup_menu_add_item(popup, "Start Quarlo OS", 10);
        popup_menu_add_item(popup, "Power Off", 11);
        popup_menu_add_item(popup, "Reboot", 12);
        popup_menu_set_callback(popup, on_popup, &chosen);
        gui_add_view(gui, pv, GuiViewPriorityPowerMenu);
        // This only tells the GUI which popup takes precedence over pushed frames; showing it and
        // giving it keys depend on the view added above.
        gui_set_menu(gui, popup);
        settle();
        auto press = [&](InputKey k, InputType t = InputTypePress) {
            key(k, t);
            settle(60);
        };
        press(InputKeyDown);
        EXPECT_EQ(menu_get_position(s.menu), 1u) << "hidden, the popup lets keys through";
        press(InputKeyPower);
        EXPECT_TRUE(popup_menu_is_visible(popup)) << "Power opens it";
        EXPECT_TRUE(chosen.unhandled.empty()) << "and is consumed";
        // Press and repeat move the popup from the first item to the third, and the release of Up
        // moves nothing, so Ok later reports id 12.
        press(InputKeyDown);
        press(InputKeyDown, InputTypeRepeat);
        press(InputKeyUp, InputTypeRelease);
        press(InputKeyLeft);
        EXPECT_EQ(menu_get_position(s.menu), 1u) << "nothing reaches the views underneath";
        EXPECT_TRUE(chosen.unhandled.empty());
        press(InputKeyPower, InputTypeRelease);  // the soft key no longer pressed
        shot = panel->screen();
        press(InputKeyOk);
        EXPECT_EQ(chosen.popup, std::vector<size_t>{12}) << "the selected item's id";
        // Dismissal comes through the same callback as a choice, told apart by its special id.
        press(InputKeyBack);
        EXPECT_EQ(chosen.popup.back(), POPUP_MENU_DISMISSED);
    });
    expect_golden("popup_over_menu", shot.data(), sim::Jd9853::kScreenWidth,
                  sim::Jd9853::kScreenHeight);
}

TEST_F(ModulesTest, PopupKeys) {
    Chosen chosen;
    run_ok([&] {
        start();
        // A screen under it (a lone transparent view is never laid out).
        View* bg = view_alloc();
        view_allocate_model(bg, ViewModelTypeLockFree, sizeof(Screen));
        // No soft keys here, so the popup's own are the only ones on the screen.
        new (view_get_model(bg)) Screen{false};
        view_set_layout_callback(bg, screen_layout);
        gui_add_view(gui, bg, GuiViewPriorityDesktop);
        View* pv = view_alloc();
        PopupMenu* popup = popup_menu_alloc(pv);
        popup_menu_add_item(popup, "Start Quarlo OS", 10);
        popup_menu_add_item(popup, "Power Off", 11);
        popup_menu_set_callback(popup, on_popup, &chosen);
        gui_add_view(gui, pv, GuiViewPriorityPowerMenu);
        // The test never sets this, so it comes from popup_menu_alloc. It is what lets the screen
        // below stay visible.
        EXPECT_TRUE(view_is_transparent(pv));
        auto press = [&](InputKey k, InputType t = InputTypePress) {
            key(k, t);
            settle(60);
        };
        // Takes an item id and not a row index: 11 selects the second item, which the Ok below
        // confirms.
        popup_menu_set_position(popup, 11);
        popup_menu_set_visible(popup, true);
        settle();
        // Drawn pressed (the dark picture) until a Power release comes.
        auto key_darkness = [this] {
            // Same kind of local id as under the GUI element, but seeded with the popup's own soft
            // key container.
            Clay_BoundingBox b = Clay_GetElementData(
                                     Clay__HashString(CLAY_STRING("SoftkeyButton"), 2,
                                                      CLAY_ID("GuiPopupMenuSoftkeys").id))
                                     .boundingBox;
            const std::vector<uint8_t> screen = panel->screen();
            unsigned dark = 0;
            for (int32_t y = int32_t(b.y); y < int32_t(b.y + b.height); y++) {
                for (int32_t x = int32_t(b.x); x < int32_t(b.x + b.width); x++) {
                    // Counts pixels in the darker half of the range inside the button's box; the
                    // screen is stored row by row, GUI_WIDTH bytes each.
                    dark += screen[size_t(y) * GUI_WIDTH + size_t(x)] < 128;
                }
            }
            return dark;
        };
        const unsigned pressed = key_darkness();
        press(InputKeyPower, InputTypeRelease);
        const unsigned released = key_darkness();
        EXPECT_GT(pressed, 300u);
        // Less than half as dark as before: with 800 dark pixels when pressed, fewer than 400 may
        // remain.
        EXPECT_LT(released * 2, pressed);
        press(InputKeyOk);
        EXPECT_EQ(chosen.popup, std::vector<size_t>{11});
        EXPECT_TRUE(popup_menu_is_visible(popup)) << "the callback decides";
        press(InputKeyDown);
        press(InputKeyOk);
        EXPECT_EQ(chosen.popup.back(), 10u) << "wrapped to the first";
        press(InputKeyPower);
        EXPECT_FALSE(popup_menu_is_visible(popup));
        EXPECT_EQ(chosen.popup.back(), POPUP_MENU_DISMISSED);
        press(InputKeyOk);
        // The three entries are 11, 10 and the dismissal; the last Ok added none.
        EXPECT_EQ(chosen.popup.size(), 3u) << "hidden: keys are not its own";
        // The view must be detached before it is freed, so it leaves the GUI first, then the popup
        // goes and the view last.
        gui_remove_view(gui, pv);
        popup_menu_free(popup);
        view_free(pv);
    });
}

// A case name and a call that must crash. The body is a plain function pointer, so its lambda
// cannot capture and gets the menu as an argument.
struct Misuse {
    const char* name;
    void (*body)(Menu* menu);
};

class MenuMisuseTest : public GuiFixture, public ::testing::WithParamInterface<Misuse> {};

TEST_P(MenuMisuseTest, IsFatal) {
    auto body = GetParam().body;
    // The menu's view is never added to the GUI, so no layout of it can be the cause of the crash;
    // it has to come from the body.
    run_crash(
        [this, body] {
            start();
            View* v = view_alloc();
            Menu* m = menu_alloc(v);
            body(m);
        },
        "molt_check failed");
}

// The last argument turns each case's name into the test's name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuMisuseTest,
    ::testing::Values(
        Misuse{"SublabelOnASelector",
               [](Menu* m) {
                   MenuItem* i = menu_add_item(m, "x", 1, MenuItemSubTypeSelector);
                   menu_item_sublabel_set(m, i, "y");
               }},
        Misuse{"SelectorIndexOutOfRange",
               [](Menu* m) {
                   MenuItem* i = menu_add_item(m, "x", 1, MenuItemSubTypeSelector);
                   menu_item_selector_configure(m, i, 3, on_selector);
                   // With three values the valid indices are 0 to 2, so 3 is the first one
                   // refused.
                   menu_item_selector_set_value(m, i, 3, "z");
               }},
        Misuse{"SelectorWithoutCallback",
               [](Menu* m) {
                   MenuItem* i = menu_add_item(m, "x", 1, MenuItemSubTypeSelector);
                   // Refused when the selector is configured, before any key could call the null
                   // pointer.
                   menu_item_selector_configure(m, i, 3, nullptr);
               }},
        Misuse{"SoftKeyIndexFive",
               [](Menu*) { elements_softkey_button_element(5, "x", false, false); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
