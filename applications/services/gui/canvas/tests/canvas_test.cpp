// The canvas record, its guard words and the blend formula.
#include <gui/canvas/canvas.h>

#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;

// The heap reading is taken before the canvas exists and compared after canvas_free, so a block
// that is not returned fails the test for that size.
TEST(Canvas, AllocationLayoutWhitePixelsAndWholeClip) {
    run_ok([] {
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{258, 144}, {3, 5}, {1, 1}, {7, 3}}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            size_t before = memmgr_get_free_heap();
            Canvas* c = canvas_alloc(w, h);
            EXPECT_EQ(canvas_get_required_buffer_size(w, h), size_t(w) * h + sizeof(Canvas) + 8);
            EXPECT_EQ(canvas_get_width(c), w);
            EXPECT_EQ(canvas_get_height(c), h);
            EXPECT_TRUE(c->allocated_by_malloc);
            // Record, front guard, pixels, back guard: one block, in this order.
            EXPECT_EQ(c->canary_pre, reinterpret_cast<uint8_t*>(c) + sizeof(Canvas));
            EXPECT_EQ(c->data, c->canary_pre + 4);
            EXPECT_EQ(c->canary_post, c->data + size_t(w) * h);
            const uint8_t guard[4] = {0xEF, 0xBE, 0xAD, 0xDE};  // 0xDEADBEEF, little-endian
            // Compared byte by byte because the back guard need not be aligned: with 15, 1 or 21
            // pixels before it, it starts off a four-byte boundary.
            EXPECT_EQ(memcmp(c->canary_pre, guard, 4), 0);
            EXPECT_EQ(memcmp(c->canary_post, guard, 4), 0);
            uint8_t* px = canvas_get_data(c);
            for (size_t i = 0; i < size_t(w) * h; ++i) ASSERT_EQ(px[i], 0xFF);
            EXPECT_EQ(c->scissors_x0, 0);
            EXPECT_EQ(c->scissors_y0, 0);
            EXPECT_EQ(c->scissors_x1, int32_t(w));
            EXPECT_EQ(c->scissors_y1, int32_t(h));
            Image img = canvas_to_image(c);
            EXPECT_EQ(img.format, ImageFormatRawGray8);
            EXPECT_EQ(img.data, c->data);
            EXPECT_EQ(img.width, w);
            // Narrowing the clip to one column first shows that canvas_clear fills all w * h
            // pixels regardless of it.
            c->scissors_x1 = 1;
            canvas_clear(c, 0x33);  // ignores the clip
            for (size_t i = 0; i < size_t(w) * h; ++i) ASSERT_EQ(px[i], 0x33);
            canvas_free(c);
            EXPECT_EQ(memmgr_get_free_heap(), before);
        }
    });
}

// A canvas over the caller's pixels: they are drawn into as they are and stay the caller's; the
// record and its guards are one small block, freed by canvas_free.
TEST(Canvas, OverTheCallersPixels) {
    run_ok([] {
        std::vector<uint8_t> pixels(7 * 3, 0x42);
        // Read after the vector has its storage, so the difference below counts the canvas block
        // alone.
        const size_t before = memmgr_get_free_heap();
        Canvas* c = canvas_alloc_over(7, 3, pixels.data());
        EXPECT_FALSE(c->allocated_by_malloc);
        EXPECT_EQ(canvas_get_data(c), pixels.data());
        EXPECT_EQ(canvas_get_width(c), 7u);
        EXPECT_EQ(canvas_get_height(c), 3u);
        EXPECT_EQ(c->scissors_x1, 7);
        EXPECT_EQ(c->scissors_y1, 3);
        EXPECT_EQ(pixels, std::vector<uint8_t>(7 * 3, 0x42)) << "left as they were";
        // The bound is what a 7 x 3 canvas with its own pixels needs; staying below it means that
        // no second pixel buffer was allocated.
        EXPECT_LT(before - memmgr_get_free_heap(), 7u * 3 + sizeof(Canvas) + 8)
            << "the pixels are not copied";
        canvas_clear(c, 0x10);
        EXPECT_EQ(pixels, std::vector<uint8_t>(7 * 3, 0x10));
        canvas_free(c);
        EXPECT_EQ(memmgr_get_free_heap(), before);
        EXPECT_EQ(pixels, std::vector<uint8_t>(7 * 3, 0x10));
    });
}

TEST(Canvas, WritingPastTheEndIsCaughtAtTheNextHandOver) {
    // 3 x 5 pixels: the back guard sits at an odd address.
    run_crash(
        [] {
            Canvas* c = canvas_alloc(3, 5);
            // Fifteen pixels have indices 0 to 14, so this overwrites the first byte of the back
            // guard. Nothing happens until canvas_get_data checks the guards.
            c->data[15] = 0;
            canvas_get_data(c);
        },
        "Canvas post-canary corrupted");
}

TEST(Canvas, WritingBeforeTheStartIsCaught) {
    run_crash(
        [] {
            Canvas* c = canvas_alloc(258, 144);
            // The byte just before the pixels is the last one of the front guard, 0xDE in memory
            // order.
            c->data[-1] = 0;
            canvas_get_data(c);
        },
        "Canvas pre-canary corrupted");
}

// Runs all 256 * 256 * 256 combinations. The reference adds 255 before dividing by 510, which is
// adding one half before dividing by 255; the assertion stops at the first mismatch and prints
// pixel, colour and opacity.
TEST(CanvasBlend, EqualsExactRoundingForEveryPixelColourAndOpacity) {
    for (uint32_t a = 0; a <= 255; ++a) {
        for (uint32_t p = 0; p <= 255; ++p) {
            for (uint32_t c = 0; c <= 255; ++c) {
                // round(((255 - a) p + a c) / 255), halves up, in integers.
                uint32_t exact = (2 * ((255 - a) * p + a * c) + 255) / 510;
                ASSERT_EQ(canvas_blend(uint8_t(p), uint8_t(c), uint8_t(a)), exact) << p << " " << c << " " << a;
            }
        }
    }
    // Black over white at opacity 128 leaves 127 * 255 / 255 = 127, the value that the translucent
    // drawing tests expect too.
    EXPECT_EQ(canvas_blend(255, 0, 128), 127);
}

}  // namespace
