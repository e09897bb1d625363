// The screen's PNG and text forms round-trip, and malformed text is refused.
#include <sim/screen/screen.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Since 37 is odd, the values run through all 256 bytes before repeating. At width 258 each row
// starts 74 higher (mod 256) than the one above, so shifted or swapped neighbouring rows show up.
std::vector<uint8_t> ramp(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(size_t(w) * h);
    for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(i * 37);
    return p;
}

TEST(Screen, PngRoundTrip) {
    const std::vector<uint8_t> p = ramp(258, 144);
    // The process id keeps test processes running at once in the same directory from overwriting
    // each other's file.
    const std::string path = "screen_test_" + std::to_string(getpid()) + ".png";
    std::string error;
    ASSERT_TRUE(sim::screen::write_png(path, p, 258, 144, &error)) << error;
    std::vector<uint8_t> back;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(sim::screen::read_png(path, back, w, h, &error)) << error;
    std::remove(path.c_str());
    EXPECT_EQ(w, 258u);
    EXPECT_EQ(h, 144u);
    EXPECT_EQ(back, p);
    EXPECT_FALSE(sim::screen::write_png("/nonexistent/dir/x.png", p, 258, 144, &error));
    EXPECT_FALSE(sim::screen::write_png(path, p, 258, 143, &error)) << "size mismatch";
}

TEST(Screen, TextRoundTripAndRefusals) {
    const std::vector<uint8_t> p = ramp(3, 2);
    const std::string text = sim::screen::to_text(p, 3, 2);
    // Width, height, then two hex digits per pixel: i * 37 gives 0, 37, 74, 111, 148, 185, or 00
    // 25 4a 6f 94 b9.
    EXPECT_EQ(text, "3 2 00254a6f94b9");
    std::vector<uint8_t> back;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(sim::screen::from_text(text, back, w, h));
    EXPECT_EQ(back, p);
    // A 3 by 2 screen needs exactly 12 digits, so 11 and 14 are both refused.
    for (const char* bad : {"", "3 2", "3 2 00254a6f94b", "3 2 00254a6f94b9aa", "0 2 ",
                            "3 2 00254a6f94bz", "99999 1 00", "-3 2 00254a6f94b9", "3  2 00"}) {
        EXPECT_FALSE(sim::screen::from_text(bad, back, w, h)) << bad;
    }
}

}  // namespace
