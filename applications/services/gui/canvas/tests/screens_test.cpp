// Composite screens rendered end to end (layout engine, renderer, fonts, pictures) and compared
// with golden images, plus the boxes of the elements the menus look up.
#include "golden.h"
#include "screens.h"

#include <molt/core/testing/testing.h>

#include <gtest/gtest.h>

namespace {

using molt::testing::run_ok;

// Call it after the draw under test and while the Frame is alive: it compares the canvas bytes as
// they stand at that moment with the image stored under `name`.
void expect_frame(const char* name, screens::Frame& f) {
    expect_golden(name, canvas_get_data(f.canvas), screens::kWidth, screens::kHeight);
    EXPECT_EQ(f.errors, 0);
}

// Variant 1 selects row 1, so the selection border is compared with the box of element "Menu" 1.
TEST(Screens, SettingsMenuUnderTheHeader) {
    run_ok([] {
        screens::Frame f;
        f.draw(screens::settings_menu, 1);
        expect_frame("settings_menu", f);
        // The boxes the menu's own code relies on.
        Clay_BoundingBox header = Clay_GetElementData(CLAY_ID("HeaderContainer")).boundingBox;
        EXPECT_EQ(header.y, 0);
        EXPECT_EQ(header.height, 11);
        EXPECT_EQ(header.width, 258);
        Clay_BoundingBox row = Clay_GetElementData(CLAY_IDI("Menu", 1)).boundingBox;
        Clay_BoundingBox border = Clay_GetElementData(CLAY_ID("MenuSelectionBorder")).boundingBox;
        EXPECT_EQ(border.x, row.x);
        EXPECT_EQ(border.y, row.y);
        EXPECT_EQ(border.width, row.width);
        EXPECT_EQ(row.height, 21);
        // The corner piece sits outside the row: its right edge has to meet the row's left edge
        // with no gap or overlap.
        Clay_BoundingBox left = Clay_GetElementData(CLAY_ID("MenuSelectionLeftCorner")).boundingBox;
        EXPECT_EQ(left.x + left.width, row.x);
    });
}

// The post-layout step works from the boxes of the frame just laid out and takes effect in the
// next one, so the loop lets the scroll offset and the bar settle before the picture is taken.
TEST(Screens, ScrolledMenuShowsTheScrollBar) {
    run_ok([] {
        screens::Frame f;
        for (int frame = 0; frame < 3; ++frame) {
            f.draw(screens::settings_menu, 7);
            screens::menu_post_layout(7);
        }
        f.draw(screens::settings_menu, 7);
        expect_frame("settings_menu_scrolled", f);
        Clay_ScrollContainerData s = Clay_GetScrollContainerData(CLAY_ID("MenuItems"));
        ASSERT_TRUE(s.found);
        // Row 7 is the last of eight rows of 21 pixels, 168 in all. The offset is negative because
        // the content moves up: a container 100 high would give -(168 - 100) = -68.
        EXPECT_EQ(s.scrollPosition->y, -(8 * 21 - s.scrollContainerDimensions.height));  // last row at the bottom
        EXPECT_TRUE(Clay_GetElementData(CLAY_ID("ScrollbarThumb")).found);
    });
}

TEST(Screens, HomeScreen) {
    run_ok([] {
        screens::Frame f;
        f.draw(screens::desktop, 0);
        expect_frame("desktop", f);
    });
}

TEST(Screens, PowerPopupOverTheHomeScreen) {
    run_ok([] {
        screens::Frame f;
        f.draw(screens::desktop, 1);
        expect_frame("desktop_popup", f);
        Clay_BoundingBox dialog = Clay_GetElementData(CLAY_ID("GuiPopupMenuDialog")).boundingBox;
        // 129 is half of the 258 pixel width. Half the dialog is cut to whole pixels first, so a
        // width of 101 would give 129 - 50 = 79.
        EXPECT_EQ(dialog.x, 129 - float(int32_t(dialog.width / 2)));  // centred on the screen
        EXPECT_EQ(Clay_GetElementData(CLAY_IDI("PopupMenu", 0)).boundingBox.height, 15);
    });
}

TEST(Screens, LayoutRules) {
    run_ok([] {
        screens::Frame f;
        f.draw(screens::layout_rules);
        // The first draw has to come before this, since the container is known only once it has
        // been laid out. The pointer leads into the layout engine's own state, so the second draw
        // shows the content moved up by 10.
        Clay_GetScrollContainerData(CLAY_ID("Scroller")).scrollPosition->y = -10;
        f.draw(screens::layout_rules);
        expect_frame("layout_rules", f);
    });
}

}  // namespace
