// The pictures come out of the build with the sizes the layouts expect, black on white.
#include <gui/assets/assets.h>

#include <gtest/gtest.h>

namespace {

// One row per picture: `name` labels failures, `image` and `data` are the two symbols GUI_ASSET
// declares, and the size is stated here so that the picture is not checked against itself.
struct AssetCase {
    const char* name;
    const Image* image;
    const uint8_t* data;
    uint32_t width, height;
};

// A new GUI_ASSET entry needs a row here too, or the loop below does not cover it.
const AssetCase kAssets[] = {
    {"desktop_button_active", &desktop_button_active, desktop_button_active_data, 48, 14},
    {"desktop_button_inactive", &desktop_button_inactive, desktop_button_inactive_data, 48, 14},
    {"desktop_button_pressed", &desktop_button_pressed, desktop_button_pressed_data, 48, 14},
    {"desktop_face_sleep", &desktop_face_sleep, desktop_face_sleep_data, 63, 32},
    {"display_starting", &display_starting, display_starting_data, 256, 144},
    {"header_battery", &header_battery, header_battery_data, 16, 9},
    {"logo_head", &logo_head, logo_head_data, 72, 50},
    {"menu_border_left", &menu_border_left, menu_border_left_data, 4, 22},
    {"menu_border_right", &menu_border_right, menu_border_right_data, 5, 22},
    {"popup_menu_border_left", &popup_menu_border_left, popup_menu_border_left_data, 4, 16},
    {"popup_menu_border_right", &popup_menu_border_right, popup_menu_border_right_data, 4, 16},
    {"scrollbar_background", &scrollbar_background, scrollbar_background_data, 3, 144},
};

TEST(Assets, SizesFormatAndPixels) {
    for (const AssetCase& a : kAssets) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.image->format, ImageFormatRawGray8);
        EXPECT_EQ(a.image->width, a.width);
        EXPECT_EQ(a.image->height, a.height);
        // Compares addresses, not contents: the record has to point at the exported array of the
        // same name.
        EXPECT_EQ(a.image->data, a.data);
        size_t black = 0;
        for (uint32_t i = 0; i < a.width * a.height; ++i) {
            // ASSERT ends the whole test at the first grey pixel, while the EXPECT lines carry on.
            ASSERT_TRUE(a.data[i] == 0x00 || a.data[i] == 0xFF) << i;
            black += a.data[i] == 0;
        }
        EXPECT_GT(black, 0u);                          // something is drawn
        EXPECT_LT(black, size_t(a.width) * a.height);  // on a white ground
    }
}

TEST(Assets, BatteryOutlineLeavesTheChargeAreaWhite) {
    // The charge indicator fills columns 2 to 11, rows 2 to 6 inside the outline.
    for (uint32_t y = 1; y <= 7; ++y) {
        // The tested block is one pixel larger on each side than the charge area, which keeps a
        // white gap. Rows are 16 bytes apart, so column 1 of row 1 is byte 17.
        for (uint32_t x = 1; x <= 12; ++x) EXPECT_EQ(header_battery_data[y * 16 + x], 0xFF) << x << "," << y;
    }
}

}  // namespace
