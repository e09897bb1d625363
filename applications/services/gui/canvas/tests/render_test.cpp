// Drawing primitives against their exact definitions, and the renderer of render commands.
#include <gui/canvas/render.h>

#include <molt/core/testing/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;
using Points = std::set<std::pair<int32_t, int32_t>>;

// Grey level 0 at opacity 255, so a drawn pixel becomes exactly 0.
constexpr ColorA kBlack = {0, 255};

// A small canvas; every non-white pixel, and a check that nothing else changed.
struct Fixture {
    // Owned by the fixture: allocated in the constructor and freed in the destructor, so it must
    // not be used after the fixture's scope ends.
    Canvas* c;
    Fixture(uint32_t w = 64, uint32_t h = 64) : c(canvas_alloc(w, h)) {}
    ~Fixture() { canvas_free(c); }
    // Reads the pixel memory directly, without a range check or a guard check, so x and y must lie
    // on the canvas.
    uint8_t at(int32_t x, int32_t y) const { return c->data[size_t(y) * c->width + size_t(x)]; }
    // Counts a pixel as drawn when it differs from 0xFF. The canvas must therefore start white,
    // and drawing in white cannot be seen this way.
    Points drawn() const {
        Points p;
        for (uint32_t y = 0; y < c->height; ++y) {
            for (uint32_t x = 0; x < c->width; ++x) {
                if (at(int32_t(x), int32_t(y)) != 0xFF) p.insert({int32_t(x), int32_t(y)});
            }
        }
        return p;
    }
    void clear() { canvas_clear(c, 0xFF); }
};

// Compares the filled shapes with a plain test of dx * dx + dy * dy <= r * r for each pixel. The
// largest radius, 40 around (50, 50), covers 10 to 90 and stays on the canvas, so clipping cannot
// hide a stray pixel.
TEST(RenderPrimitives, FilledQuarterAndFullDiscsMatchTheExactPredicate) {
    run_ok([] {
        Fixture f(100, 100);
        const int32_t cx = 50, cy = 50;
        // Quadrant signs: 0 lower right, 1 lower left, 2 upper left, 3 upper right.
        const float starts[4] = {0, 90, 180, 270};
        // Rows grow downwards, so angles run clockwise on the screen: 0 to 90 degrees has both
        // signs positive and is the lower right quarter.
        const int sx[4] = {1, -1, -1, 1}, sy[4] = {1, 1, -1, -1};
        for (int32_t r = 0; r <= 40; ++r) {
            for (int q = 0; q < 4; ++q) {
                f.clear();
                render_fill_arc(f.c, cx, cy, r, starts[q], starts[q] + 90, kBlack);
                Points expected;
                // Both offsets start at 0, so a quarter includes its two axes and the centre, and
                // neighbouring quarters share those pixels.
                for (int32_t dy = 0; dy <= r; ++dy) {
                    for (int32_t dx = 0; dx <= r; ++dx) {
                        if (dx * dx + dy * dy <= r * r) expected.insert({cx + sx[q] * dx, cy + sy[q] * dy});
                    }
                }
                ASSERT_EQ(f.drawn(), expected) << "r=" << r << " quadrant " << q;
            }
            f.clear();
            render_fill_arc(f.c, cx, cy, r, 0, 360, kBlack);  // start = stop: the whole disc
            Points disc;
            for (int32_t dy = -r; dy <= r; ++dy) {
                for (int32_t dx = -r; dx <= r; ++dx) {
                    if (dx * dx + dy * dy <= r * r) disc.insert({cx + dx, cy + dy});
                }
            }
            ASSERT_EQ(f.drawn(), disc) << "r=" << r;
        }
    });
}

// Checks arcs that are not a plain quarter against the angle of each pixel. Both end angles are
// inclusive, and the centre has angle 0, so the arc from 30 to 120 leaves the centre out.
TEST(RenderPrimitives, GeneralArcKeepsPointsWithTheirAngleInRange) {
    run_ok([] {
        Fixture f(100, 100);
        struct Case {
            float start, stop;
        };
        // The second case passes through 0 degrees, the third becomes 315 to 45 once its negative
        // start is raised by 360, and the last becomes 10 to 10, which stands for the whole disc.
        for (Case k : {Case{30, 120}, Case{300, 45}, Case{-45, 45}, Case{10, 370}}) {
            SCOPED_TRACE(testing::Message() << k.start << ".." << k.stop);
            f.clear();
            const int32_t r = 20;
            render_fill_arc(f.c, 50, 50, r, k.start, k.stop, kBlack);
            float s = std::fmod(k.start < 0 ? k.start + 360 : k.start, 360.0f);
            float e = std::fmod(k.stop < 0 ? k.stop + 360 : k.stop, 360.0f);
            Points expected;
            for (int32_t dy = -r; dy <= r; ++dy) {
                for (int32_t dx = -r; dx <= r; ++dx) {
                    if (dx * dx + dy * dy > r * r) continue;
                    float a = std::atan2(float(dy), float(dx)) * 180.0f / float(M_PI);
                    if (a < 0) a += 360;
                    // When the start is not below the stop the range wraps. For 300 to 45, angles
                    // from 300 up or up to 45 belong to it; for equal ends the two halves together
                    // accept all angles.
                    bool in = s < e ? (a >= s && a <= e) : (a >= s || a <= e);
                    if (in) expected.insert({50 + dx, 50 + dy});
                }
            }
            EXPECT_EQ(f.drawn(), expected);
        }
    });
}

TEST(RenderPrimitives, ArcOutlineFollowsTheMidpointSteps) {
    run_ok([] {
        Fixture f;
        // r = 3 by hand: (0,3) (3,0); d=3 -> (1,3) (3,1); d=5, y=2 -> (2,2).
        render_draw_arc(f.c, 10, 10, 3, 0, 90, kBlack);
        // The offsets (0,3), (3,0), (1,3), (3,1) and (2,2) are added to the centre (10, 10). The
        // upper left quarter below is the same set with both signs turned.
        EXPECT_EQ(f.drawn(), (Points{{10, 13}, {13, 10}, {11, 13}, {13, 11}, {12, 12}}));
        f.clear();
        render_draw_arc(f.c, 10, 10, 3, 180, 270, kBlack);
        EXPECT_EQ(f.drawn(), (Points{{10, 7}, {7, 10}, {9, 7}, {7, 9}, {8, 8}}));
        // Larger radii: one point per column in the octant, all within a pixel of the circle,
        // and the whole circle (general path) is the union of the four quarters.
        for (int32_t r = 1; r <= 28; ++r) {
            f.clear();
            // Radius 28 around (30, 30) reaches from 2 to 58, inside the 64 x 64 canvas, so
            // nothing is clipped away.
            render_draw_arc(f.c, 30, 30, r, 0, 360, kBlack);
            Points whole = f.drawn();
            Points quarters;
            for (float s : {0.0f, 90.0f, 180.0f, 270.0f}) {
                f.clear();
                render_draw_arc(f.c, 30, 30, r, s, s + 90, kBlack);
                Points q = f.drawn();
                quarters.insert(q.begin(), q.end());
            }
            EXPECT_EQ(whole, quarters) << r;
            std::set<int32_t> columns;
            for (auto [x, y] : whole) {
                int32_t dx = x - 30, dy = y - 30;
                // (r + 1) squared minus r squared is 2r + 1, hence the bound for points outside
                // the circle. For r = 3 the point (2,2) gives 8 - 9 = -1, well below 7.
                EXPECT_LT(std::abs(dx * dx + dy * dy - r * r), 2 * r + 1) << r;
                // Keeps the octant between straight down and the diagonal, where the midpoint
                // steps advance one column at a time.
                if (dx >= 0 && dy > 0 && dx <= dy) columns.insert(dx);
            }
            // Every column of the octant from 0 out to the diagonal, without gaps.
            ASSERT_FALSE(columns.empty());
            EXPECT_EQ(*columns.begin(), 0);
            // Distinct columns that start at 0 have no gap exactly when their count is the largest
            // one plus one. For r = 3 the columns are 0, 1 and 2, so 3 = 2 + 1.
            EXPECT_EQ(int32_t(columns.size()), *columns.rbegin() + 1) << r;
            // The octant ends at the diagonal, where the column is r divided by the square root of
            // 2; one more column is allowed for rounding.
            EXPECT_LE(*columns.rbegin(), int32_t(std::floor(r / std::sqrt(2.0f))) + 1) << r;
        }
    });
}

// The expected points were listed in drawing order, but both sides are compared as sets, so
// neither the order nor a point drawn twice is checked. The cases cover both directions, steep and
// flat lines, the diagonal and a single point.
TEST(RenderPrimitives, BresenhamSteps) {
    struct Case {
        int32_t x0, y0, x1, y1;
        std::vector<std::pair<int32_t, int32_t>> points;
    };
    const Case cases[] = {
        {0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
        {5, 2, 0, 0, {{5, 2}, {4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {1, 1, 1, 4, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}},
        {4, 3, 1, 3, {{4, 3}, {3, 3}, {2, 3}, {1, 3}}},
        {2, 2, 2, 2, {{2, 2}}},
        {0, 0, 2, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
        {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
    };
    run_ok([&cases] {
        Fixture f(16, 16);
        for (const Case& k : cases) {
            f.clear();
            // The shift by 5 moves the lines off the canvas edge: their coordinates of 0 to 5
            // become 5 to 10 on a 16 x 16 canvas.
            render_draw_line(f.c, k.x0 + 5, k.y0 + 5, k.x1 + 5, k.y1 + 5, kBlack);
            Points expected;
            for (auto [x, y] : k.points) expected.insert({x + 5, y + 5});
            EXPECT_EQ(f.drawn(), expected) << k.x0 << "," << k.y0 << " -> " << k.x1 << "," << k.y1;
        }
        // Partly outside the canvas: clipped pixel by pixel.
        f.clear();
        // The line has 26 points from column -5 to 20, and the 16 in columns 0 to 15 remain.
        render_draw_line(f.c, -5, 0, 20, 0, kBlack);
        EXPECT_EQ(f.drawn().size(), 16u);
    });
}

TEST(RenderPrimitives, RoundedRectangleIsTheBoxMinusCornersOutsideTheDiscs) {
    run_ok([] {
        Fixture f(80, 60);
        // Radius 1 is left out because it is drawn as 2, which RadiusRules checks. The largest, 9,
        // is below half the height of 23 and is therefore not reduced.
        for (int32_t r : {0, 2, 3, 5, 9}) {
            f.clear();
            const int32_t x = 7, y = 5, w = 41, h = 23;
            render_fill_round_rectangle(f.c, x, y, w, h, float(r), kBlack);
            Points expected;
            for (int32_t py = y; py < y + h; ++py) {
                for (int32_t px = x; px < x + w; ++px) {
                    // Moves the pixel to the nearest point of the inner box spanned by the corner
                    // centres, then measures the distance to it. With r = 5 the corner pixel (7,
                    // 5) is compared with (12, 10): 25 + 25 is more than 25, so it is left out.
                    // Pixels away from the corners are at distance 0 in at least one direction.
                    int32_t cx = px < x + r ? x + r : (px > x + w - r - 1 ? x + w - r - 1 : px);
                    int32_t cy = py < y + r ? y + r : (py > y + h - r - 1 ? y + h - r - 1 : py);
                    if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r) expected.insert({px, py});
                }
            }
            EXPECT_EQ(f.drawn(), expected) << r;
        }
    });
}

TEST(RenderPrimitives, RadiusRules) {
    run_ok([] {
        // Each call draws on a fresh white canvas and returns just the set of pixels, so two calls
        // can be compared without leftovers from one another.
        auto shape = [](float r, int32_t h, bool outline) {
            Fixture f(80, 60);
            if (outline) {
                render_draw_round_rectangle(f.c, 3, 3, 40, h, r, kBlack);
            } else {
                render_fill_round_rectangle(f.c, 3, 3, 40, h, r, kBlack);
            }
            return f.drawn();
        };
        for (bool outline : {false, true}) {
            SCOPED_TRACE(outline ? "outline" : "filled");
            EXPECT_EQ(shape(1, 20, outline), shape(2, 20, outline));    // 1 draws as 2
            EXPECT_EQ(shape(1.5f, 20, outline), shape(2, 20, outline));
            EXPECT_EQ(shape(50, 20, outline), shape(10, 20, outline));  // at most half the height
            EXPECT_EQ(shape(0.9f, 20, outline), shape(0, 20, outline)); // below 1: square
            EXPECT_EQ(shape(4.7f, 20, outline), shape(4, 20, outline)); // truncated
            EXPECT_NE(shape(3, 20, outline), shape(0, 20, outline));
        }
        // The width plays no part: a 6-wide box keeps the radius the height allows.
        Fixture f(40, 40);
        // Half the width would allow a radius of 3, half the height allows the requested 10. The
        // left edge at row 15 lies between the rounded corners and is filled, while the corner
        // pixel stays white.
        render_fill_round_rectangle(f.c, 0, 0, 6, 30, 10, kBlack);
        EXPECT_EQ(f.at(0, 15), 0x00);
        EXPECT_EQ(f.at(0, 0), 0xFF);
    });
}

// Detects overlap between the parts a shape is composed of. One blend of black at opacity 128
// turns 255 into 127; a second one on the same pixel would turn 127 into 63.
TEST(RenderPrimitives, TranslucentShapesBlendEachPixelOnce) {
    run_ok([] {
        Fixture f(80, 60);
        render_fill_round_rectangle_ext(f.c, 4, 4, 50, 30, 6, 3, 9, 0, ColorA{0, 128});
        for (auto [x, y] : f.drawn()) ASSERT_EQ(f.at(x, y), 127) << x << "," << y;
        // The loop above would also pass if nothing had been drawn, so a pixel in the middle is
        // checked by itself.
        EXPECT_EQ(f.at(4 + 25, 4 + 15), 127);
        f.clear();
        render_fill_round_rectangle(f.c, 4, 4, 10, 10, 5, ColorA{0, 0});  // opacity 0: nothing
        EXPECT_TRUE(f.drawn().empty());
    });
}

TEST(RenderPrimitives, OutlineBordersPerSide) {
    run_ok([] {
        Fixture f(40, 30);
        // The result is a top border one pixel high and a bottom border two pixels high, with none
        // at the sides. The box covers rows 2 to 11, so the bottom border takes rows 10 and 11.
        render_draw_round_rectangle_ext(f.c, 2, 2, 20, 10, 0, 0, 0, 0, 1, 0, 2, 0, kBlack);
        Points expected;
        for (int32_t x = 2; x < 22; ++x) {
            expected.insert({x, 2});
            expected.insert({x, 10});
            expected.insert({x, 11});
        }
        EXPECT_EQ(f.drawn(), expected);
        f.clear();
        render_draw_round_rectangle(f.c, 2, 2, 20, 10, 0, kBlack);
        // Two full rows of 20 pixels, plus 8 pixels on each side, since the corners already belong
        // to the rows.
        EXPECT_EQ(f.drawn().size(), size_t(2 * 20 + 2 * 8));
    });
}

TEST(RenderPrimitives, ClipRectangleIncludingAnEmptyOne) {
    run_ok([] {
        Fixture f(32, 32);
        // The end coordinates are exclusive: 4 to 10 and 5 to 8 leave columns 4 to 9 and rows 5 to
        // 7, which is 18 pixels.
        f.c->scissors_x0 = 4;
        f.c->scissors_y0 = 5;
        f.c->scissors_x1 = 10;
        f.c->scissors_y1 = 8;
        render_fill_round_rectangle(f.c, 0, 0, 32, 32, 0, ColorA{0, 200});
        Points expected;
        for (int32_t y = 5; y < 8; ++y) {
            for (int32_t x = 4; x < 10; ++x) expected.insert({x, y});
        }
        EXPECT_EQ(f.drawn(), expected);
        // An empty or inverted clip draws nothing, even for spans that straddle it.
        for (auto [x0, x1] : {std::pair<int32_t, int32_t>{10, 10}, {12, 6}}) {
            f.clear();
            // Only the columns are changed; rows 5 to 7 stay open, so the drawing at row 6 below
            // is stopped by the horizontal limits alone.
            f.c->scissors_x0 = x0;
            f.c->scissors_x1 = x1;
            render_fill_round_rectangle(f.c, 0, 0, 32, 32, 0, kBlack);
            render_fill_arc(f.c, 10, 6, 5, 0, 90, kBlack);
            // This pixel function gets its canvas and colour through the context pointer, and it
            // has to respect the clip just as the shapes do.
            RenderTextContext ctx{f.c, kBlack};
            render_draw_pixel_fg(10, 6, &ctx);
            EXPECT_TRUE(f.drawn().empty()) << x0 << " " << x1;
        }
        canvas_reset_scissors(f.c);
        canvas_get_data(f.c);  // guards intact
    });
}

// ---- render commands ----

Clay_RenderCommand rect(float x, float y, float w, float h, Clay_Color colour, float radius = 0) {
    // Value initialisation zeroes the fields that a test does not set; the helpers below rely on
    // the same.
    Clay_RenderCommand c{};
    c.commandType = CLAY_RENDER_COMMAND_TYPE_RECTANGLE;
    c.boundingBox = {x, y, w, h};
    c.renderData.rectangle = {colour, {radius, radius, radius, radius}};
    return c;
}

Clay_RenderCommand scissor(float x, float y, float w, float h) {
    Clay_RenderCommand c{};
    c.commandType = CLAY_RENDER_COMMAND_TYPE_SCISSOR_START;
    c.boundingBox = {x, y, w, h};
    return c;
}

// The commands are taken by value, so the array that the renderer walks stays alive for the whole
// call. Capacity and length are both the number of commands.
void render(Canvas* c, std::vector<Clay_RenderCommand> cmds) {
    Clay_RenderCommandArray a{int32_t(cmds.size()), int32_t(cmds.size()), cmds.data()};
    clay_render_do_render(c, &a);
}

TEST(RenderCommands, RectanglesColoursAndClampedConversion) {
    run_ok([] {
        Fixture f(32, 32);
        // Position and size are truncated separately: 2.9 becomes 2 and 5.7 becomes 5, giving
        // columns 2 to 6. Truncating the right edge 8.6 instead would add column 7.
        render(f.c, {rect(2.9f, 3.2f, 5.7f, 4, {0, 0, 0, 255})});  // truncated box
        Points expected;
        for (int32_t y = 3; y < 7; ++y) {
            for (int32_t x = 2; x < 7; ++x) expected.insert({x, y});
        }
        EXPECT_EQ(f.drawn(), expected);
        f.clear();
        render(f.c, {rect(0, 0, 1, 1, {0, 0, 0, 128})});
        EXPECT_EQ(f.at(0, 0), 127);
        struct Case {
            Clay_Color colour;
            uint8_t grey;
        };
        // Levels are limited to 0 to 255 and then truncated, NaN counts as 0, and an opacity of
        // 1000 acts as 255. The 7s in the last case show that the grey comes from the red
        // component.
        for (Case k : {Case{{300, 0, 0, 255}, 255}, Case{{-5, 0, 0, 255}, 0}, Case{{NAN, 0, 0, 255}, 0},
                       Case{{100, 0, 0, 1000}, 100}, Case{{100.9f, 7, 7, 255}, 100}}) {
            f.clear();
            // A background of 50 differs from all the expected greys, so a rectangle that was not
            // drawn cannot pass.
            canvas_clear(f.c, 50);
            render(f.c, {rect(0, 0, 1, 1, k.colour)});
            EXPECT_EQ(f.at(0, 0), k.grey) << k.colour.r << " " << k.colour.a;
        }
        f.clear();
        // A negative opacity and a NaN one both end up as 0 and leave the canvas untouched.
        render(f.c, {rect(0, 0, 4, 4, {0, 0, 0, -20}), rect(0, 0, 4, 4, {0, 0, 0, NAN})});
        EXPECT_TRUE(f.drawn().empty());
    });
}

TEST(RenderCommands, ScissorsCutToTheCanvasReplaceAndReset) {
    run_ok([] {
        Fixture f(20, 20);
        Clay_RenderCommand end{};
        end.commandType = CLAY_RENDER_COMMAND_TYPE_SCISSOR_END;
        // The box from -5 to 5 is cut to 0 to 5. The clip is still in the canvas after the render
        // call returns, which is why its fields can be checked here.
        render(f.c, {scissor(-5, -5, 10, 10)});
        EXPECT_EQ(f.c->scissors_x0, 0);
        EXPECT_EQ(f.c->scissors_y0, 0);
        EXPECT_EQ(f.c->scissors_x1, 5);
        EXPECT_EQ(f.c->scissors_y1, 5);
        // An intersection with the previous clip of 0 to 5 would be empty. Instead the new box is
        // taken as it is and its end, 42, is cut to 20.
        render(f.c, {scissor(15, 12, 30, 30)});  // replaces, no nesting
        EXPECT_EQ(f.c->scissors_x0, 15);
        EXPECT_EQ(f.c->scissors_y1, 20);
        // The first rectangle is reduced to 3 * 3 = 9 pixels. The end command reopens the whole
        // canvas, so the last rectangle adds the tenth in the far corner.
        render(f.c, {scissor(2, 2, 3, 3), rect(0, 0, 20, 20, {0, 0, 0, 255}), end, rect(19, 19, 1, 1, {0, 0, 0, 255})});
        EXPECT_EQ(f.drawn().size(), 10u);
        EXPECT_EQ(f.c->scissors_x1, 20);
        EXPECT_EQ(f.c->scissors_y1, 20);
    });
}

TEST(RenderCommands, ImagesAreCroppedNeverScaledAndClipped) {
    run_ok([] {
        Fixture f(20, 20);
        uint8_t pixels[6 * 4];
        // The values 0 to 23 identify each source pixel, and none of them is 0xFF, so a copied
        // pixel always counts as drawn.
        for (int i = 0; i < 24; ++i) pixels[i] = uint8_t(i);
        Image img{ImageFormatRawGray8, 6, 4, pixels};
        Clay_RenderCommand c{};
        c.commandType = CLAY_RENDER_COMMAND_TYPE_IMAGE;
        // The box is narrower and taller than the 6 x 4 image: the first four image columns
        // appear, and all four rows, with the rest of the box left white.
        c.boundingBox = {3, 2, 4, 10};
        c.renderData.image.imageData = &img;
        render(f.c, {c});
        for (int32_t y = 0; y < 20; ++y) {
            for (int32_t x = 0; x < 20; ++x) {
                bool in = x >= 3 && x < 7 && y >= 2 && y < 6;
                ASSERT_EQ(f.at(x, y), in ? pixels[(y - 2) * 6 + (x - 3)] : 0xFF) << x << "," << y;
            }
        }
        f.clear();
        // Image column 2 lands on canvas column 0. Columns 2 to 5 and the first three image rows
        // fit, which makes 4 * 3 pixels.
        c.boundingBox = {-2, 17, 10, 10};  // partly off the canvas: pixel by pixel
        render(f.c, {c});
        EXPECT_EQ(f.at(0, 17), pixels[2]);
        EXPECT_EQ(f.at(3, 19), pixels[2 * 6 + 5]);
        EXPECT_EQ(f.drawn().size(), size_t(4 * 3));
        // Fails if the clipped copy wrote into either guard.
        canvas_get_data(f.c);
    });
}

TEST(RenderCommands, UnsupportedImageFormatIsLogged) {
    molt::testing::Run r = run_ok([] {
        Fixture f(8, 8);
        // The pixel pointer is null, so the format has to be refused before any pixel is read; the
        // run must end normally with a log line.
        Image img{ImageFormat(7), 2, 2, nullptr};
        Clay_RenderCommand c{};
        c.commandType = CLAY_RENDER_COMMAND_TYPE_IMAGE;
        c.boundingBox = {0, 0, 2, 2};
        c.renderData.image.imageData = &img;
        render(f.c, {c});
        EXPECT_TRUE(f.drawn().empty());
    });
    EXPECT_NE(molt::testing::plain(r.log).find("[E][Render] Unsupported image format: 7\r\n"), std::string::npos)
        << r.log;
}

Clay_RenderCommand text(const char* s, uint16_t font, Clay_Color colour) {
    Clay_RenderCommand c{};
    c.commandType = CLAY_RENDER_COMMAND_TYPE_TEXT;
    c.boundingBox = {1, 1, 100, 20};
    // The command stores the pointer and not the characters, so the string must outlive the render
    // call; the tests pass literals.
    c.renderData.text.stringContents = {int32_t(strlen(s)), s, s};
    c.renderData.text.fontId = font;
    c.renderData.text.textColor = colour;
    return c;
}

TEST(RenderCommands, TextDrawsWithItsFontAndColourAndMeasures) {
    run_ok([] {
        // Called before text is drawn or measured, as in the two font tests below.
        canvas_init();
        Fixture f(120, 30);
        render(f.c, {text("Hello", FontBody, {0, 0, 0, 0})});
        EXPECT_TRUE(f.drawn().empty());  // opacity 0
        for (uint16_t font = 0; font < FontMax; ++font) {
            f.clear();
            render(f.c, {text("Hello", font, {90, 0, 0, 255})});
            Points p = f.drawn();
            ASSERT_FALSE(p.empty()) << font;
            for (auto [x, y] : p) {
                EXPECT_EQ(f.at(x, y), 90);
                EXPECT_GE(x, 1);
                EXPECT_GE(y, 0);  // ascenders may reach one row above the height of "A"
            }
            Clay_TextElementConfig cfg{};
            cfg.fontId = font;
            // The width of a text with a line break is that of its longer line, here "abcd". The
            // height is the same as for one line, ascent_A + 2.
            Clay_StringSlice two{int32_t(strlen("ab\nabcd")), "ab\nabcd", "ab\nabcd"};
            Clay_Dimensions d = clay_render_measure_text(two, &cfg, nullptr);
            Clay_StringSlice second{4, "abcd", "abcd"};
            EXPECT_EQ(d.width, clay_render_measure_text(second, &cfg, nullptr).width);
            EXPECT_EQ(d.height, float(render_font_renderers[font].header.ascent_A + 2));
        }
    });
}

TEST(RenderCommands, FontNumberFiveIsFatalWhenDrawing) {
    run_crash(
        [] {
            canvas_init();
            Fixture f(8, 8);
            render(f.c, {text("x", 5, {0, 0, 0, 255})});
        },
        "molt_check failed");
}

// Layout measures text before anything is drawn, so the font number has to be checked on this path
// independently of the drawing one.
TEST(RenderCommands, FontNumberFiveIsFatalWhenMeasuring) {
    run_crash(
        [] {
            canvas_init();
            Clay_TextElementConfig cfg{};
            cfg.fontId = 5;
            clay_render_measure_text({1, "x", "x"}, &cfg, nullptr);
        },
        "molt_check failed");
}

TEST(RenderCommands, MissingImageIsFatal) {
    run_crash(
        [] {
            Fixture f(8, 8);
            Clay_RenderCommand c{};
            // The image pointer stays null from the value initialisation above.
            c.commandType = CLAY_RENDER_COMMAND_TYPE_IMAGE;
            render(f.c, {c});
        },
        "molt_check failed");
}

TEST(RenderCommands, CustomCommandIsFatal) {
    run_crash(
        [] {
            Fixture f(8, 8);
            Clay_RenderCommand c{};
            c.commandType = CLAY_RENDER_COMMAND_TYPE_CUSTOM;
            render(f.c, {c});
        },
        "Custom render commands are not supported");
}

}  // namespace
