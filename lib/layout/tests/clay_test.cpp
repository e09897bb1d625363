// The layout engine: small layouts with boxes derived by hand, text wrapping, floating
// elements, scrolling, ids and errors, and the order of render commands.
#include <layout/clay.h>

#include <molt/core/testing/testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;

// Every character is 6 pixels wide, every line 10 pixels high; the widest line counts.
Clay_Dimensions measure(Clay_StringSlice text, Clay_TextElementConfig*, void*) {
    int32_t widest = 0, line = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        if (text.chars[i] == '\n') {
            // Only the running width restarts. The height returned stays that of one line, because
            // the engine multiplies it by its own line count.
            line = 0;
            continue;
        }
        line += 6;
        widest = line > widest ? line : widest;
    }
    return {float(widest), 10};
}

// Owns the memory the engine works in and collects what it reports. The engine is given both the
// buffer's address and this object's own, so an Engine must stay where it was built while it is in
// use. Errors pile up over frames until a test clears them, whereas commands holds just the latest
// frame's result.
struct Engine {
    std::vector<char> memory;
    std::vector<Clay_ErrorData> errors;
    Clay_RenderCommandArray commands{};

    // The three limits are set first because the memory size asked for next depends on them. The
    // measuring function comes last, as it is set on the engine that Clay_Initialize creates.
    explicit Engine(float w = 258, float h = 144, int32_t elements = 80, int32_t ids = 128, int32_t words = 256) {
        Clay_SetMaxElementCount(elements);
        Clay_SetMaxElementIdCount(ids);
        Clay_SetMaxMeasureTextCacheWordCount(words);
        memory.resize(Clay_MinMemorySize());
        // The handler captures nothing, since it is passed as a plain function; it finds its
        // Engine again through the user data pointer.
        Clay_Initialize(Clay_CreateArenaWithCapacityAndMemory(memory.size(), memory.data()), {w, h},
                        {[](Clay_ErrorData e) { static_cast<Engine*>(e.userData)->errors.push_back(e); }, this});
        Clay_SetMeasureTextFunction(measure, nullptr);
    }

    // Runs one complete frame around the caller's declarations. The word cache is emptied first,
    // so widths measured in an earlier frame play no part.
    template <typename F>
    void frame(F&& declare) {
        Clay_ResetMeasureTextCache();
        Clay_BeginLayout();
        declare();
        commands = Clay_EndLayout();
    }

    // Copies the matching commands in their original order, so an index into the result tells
    // which was issued first.
    std::vector<Clay_RenderCommand> of_type(Clay_RenderCommandType type) const {
        std::vector<Clay_RenderCommand> out;
        for (int32_t i = 0; i < commands.length; ++i) {
            if (commands.internalArray[i].commandType == type) out.push_back(commands.internalArray[i]);
        }
        return out;
    }
};

// Borrows the characters without copying them, so the source must live as long as the string is
// read.
Clay_String str(const char* s) { return Clay_String{int32_t(strlen(s)), false, s}; }

// Asks for the box of the frame just laid out, using the same name and index that the element was
// declared with. An unknown id fails the test but does not stop it, so the other boxes are still
// checked.
Clay_BoundingBox box(const char* name, uint32_t index = 0) {
    Clay_ElementData d = Clay_GetElementData(Clay_GetElementIdWithIndex(str(name), index));
    EXPECT_TRUE(d.found) << name;
    return d.boundingBox;
}

// Compares exactly, with no tolerance, which is possible because layout works in whole pixels. The
// name and index in each message tell which of several repeated elements was wrong.
void expect_box(const char* name, float x, float y, float w, float h, uint32_t index = 0) {
    Clay_BoundingBox b = box(name, index);
    EXPECT_EQ(b.x, x) << name << "[" << index << "].x";
    EXPECT_EQ(b.y, y) << name << "[" << index << "].y";
    EXPECT_EQ(b.width, w) << name << "[" << index << "].width";
    EXPECT_EQ(b.height, h) << name << "[" << index << "].height";
}

// Declares an empty box that neither grows nor shrinks, so a test can use it as content of known
// size. Elements sharing a name need different indexes, otherwise they count as duplicates.
void fixed(const char* name, float w, float h, uint32_t index = 0) {
    CLAY({.id = Clay__HashString(str(name), index, 0),
          .layout = {.sizing = {CLAY_SIZING_FIXED(w), CLAY_SIZING_FIXED(h)}}}) {}
}

// The wrap mode is left at its zero value, which breaks at words, and the line height at 0, which
// takes the measured 10 pixels.
const Clay_TextElementConfig kWrap = {.textColor = {0, 0, 0, 255}, .fontId = 0};
const Clay_TextElementConfig kNoWrap = {.textColor = {0, 0, 0, 255}, .fontId = 0, .wrapMode = CLAY_TEXT_WRAP_NONE};

TEST(LayoutSizing, FitPaddingGapAndAlignment) {
    run_ok([] {
        Engine e;
        e.frame([] {
            // Padding is given as left, right, top, bottom: 2 + 10 + 3 makes 15 wide and 4 + 20 +
            // 5 makes 29 high.
            CLAY({.id = CLAY_ID("Fit"), .layout = {.padding = {2, 3, 4, 5}}}) { fixed("A", 10, 20); }
            // Along the row the widths and the one gap add up, 10 + 3 + 20 = 33; across it the
            // taller child decides, giving 8.
            CLAY({.id = CLAY_ID("Row"), .layout = {.childGap = 3}}) {
                fixed("B", 10, 5);
                fixed("C", 20, 8);
            }
            CLAY({.id = CLAY_ID("Centre"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIXED(50)},
                             .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}}}) {
                fixed("D", 20, 10);
            }
            CLAY({.id = CLAY_ID("End"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIXED(50)},
                             .childAlignment = {CLAY_ALIGN_X_RIGHT, CLAY_ALIGN_Y_BOTTOM},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM}}) {
                fixed("E", 20, 10);
                fixed("F", 30, 10);
            }
        });
        // The root stacks its children downwards, so each top-level box starts where the one
        // before ended: 0, 29, 37 and 87.
        expect_box("Fit", 0, 0, 15, 29);
        expect_box("A", 2, 4, 10, 20);
        expect_box("Row", 0, 29, 33, 8);
        expect_box("B", 0, 29, 10, 5);
        expect_box("C", 13, 29, 20, 8);
        expect_box("Centre", 0, 37, 100, 50);
        // Centred in 100 by 50: (100 - 20) / 2 = 40 across, and 37 + (50 - 10) / 2 = 57 down.
        expect_box("D", 40, 57, 20, 10);
        expect_box("End", 0, 87, 100, 50);
        // Both children move down as a block, 87 + 50 - 20 = 117, but each is set against the
        // right edge by its own width, giving 80 and 70.
        expect_box("E", 80, 117, 20, 10);
        expect_box("F", 70, 127, 30, 10);
        EXPECT_TRUE(e.errors.empty());
    });
}

TEST(LayoutSizing, GrowingChildrenShareTheSpace) {
    // One row of 100 pixels shared by up to three growing children. A maximum of 0 means no limit,
    // and a content of 0 leaves the child empty.
    struct Case {
        const char* what;
        int children;
        float content[3];  // fixed content width inside each growing child
        float max[3];
        float expected[3];
    };
    // For contents 30 and 0 there are 70 pixels to give: 30 bring the second child level, and the
    // other 40 are split 20 and 20. For 70 and 0 the spare 30 all go to the empty child, which
    // never catches up.
    const Case cases[] = {
        {"two equal", 2, {0, 0}, {0, 0}, {50, 50}},
        {"leftover pixel to the first", 3, {0, 0, 0}, {0, 0, 0}, {34, 33, 33}},
        {"smallest levelled first", 2, {30, 0}, {0, 0}, {50, 50}},
        {"content wider than a share", 2, {70, 0}, {0, 0}, {70, 30}},
        {"maximum respected", 2, {0, 0}, {20, 0}, {20, 80}},
        {"levelled then shared", 3, {40, 10, 0}, {0, 0, 0}, {40, 30, 30}},
    };
    run_ok([&cases] {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // A fresh engine for each case, so errors and state from one cannot reach the next
            // although the ids are the same.
            Engine e;
            e.frame([&c] {
                CLAY({.id = CLAY_ID("Row"), .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIT(0, 0)}}}) {
                    for (int i = 0; i < c.children; ++i) {
                        CLAY({.id = CLAY_IDI("G", i),
                              .layout = {.sizing = {CLAY_SIZING_GROW(0, c.max[i]), CLAY_SIZING_FIXED(5)}}}) {
                            // The fixed child sets the growing one's starting width, and also the
                            // width below which it cannot fall.
                            if (c.content[i] > 0) fixed("Content", c.content[i], 5, uint32_t(i));
                        }
                    }
                }
            });
            // Adding up the expected widths checks the positions too: the children must touch,
            // with no pixel lost between them.
            float x = 0;
            for (int i = 0; i < c.children; ++i) {
                expect_box("G", x, 0, c.expected[i], 5, uint32_t(i));
                x += c.expected[i];
            }
        }
    }
    });
}

TEST(LayoutSizing, PercentFitLimitsAndGrowAcross) {
    run_ok([] {
        Engine e;
        e.frame([] {
            CLAY({.id = CLAY_ID("Battery"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(16), CLAY_SIZING_FIXED(9)}, .padding = {2, 4, 2, 2}}}) {
                // Half of what is left inside the padding: (16 - 2 - 4) / 2 = 5. The height grows
                // to 9 - 2 - 2 = 5.
                CLAY({.id = CLAY_ID("Charge"), .layout = {.sizing = {CLAY_SIZING_PERCENT(0.5), CLAY_SIZING_GROW(0, 0)}}}) {}
            }
            CLAY({.id = CLAY_ID("Min"), .layout = {.sizing = {CLAY_SIZING_FIT(50, 0), CLAY_SIZING_FIT(0, 0)}}}) {
                fixed("Small", 10, 4);
            }
            // The limit applies to the container alone; its fixed child stays 30 wide and sticks
            // out.
            CLAY({.id = CLAY_ID("Max"), .layout = {.sizing = {CLAY_SIZING_FIT(0, 20), CLAY_SIZING_FIT(0, 0)}}}) {
                fixed("Wide", 30, 4);
            }
            CLAY({.id = CLAY_ID("Column"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(40), CLAY_SIZING_FIXED(30)},
                             .padding = {1, 1, 0, 0},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM}}) {
                CLAY({.id = CLAY_ID("Across"), .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(3)}}}) {}
                // Takes the height its two fixed siblings leave: 30 - 3 - 2 = 25.
                CLAY({.id = CLAY_ID("Down"), .layout = {.sizing = {CLAY_SIZING_FIXED(3), CLAY_SIZING_GROW(0, 0)}}}) {}
                CLAY({.id = CLAY_ID("Popup"), .layout = {.sizing = {CLAY_SIZING_GROW(60, 0), CLAY_SIZING_FIXED(2)}}}) {}
            }
        });
        expect_box("Battery", 0, 0, 16, 9);
        expect_box("Charge", 2, 2, 5, 5);
        expect_box("Min", 0, 9, 50, 4);
        expect_box("Max", 0, 13, 20, 4);
        expect_box("Column", 0, 17, 40, 30);
        // One pixel of padding on each side turns the column's 40 into 38.
        expect_box("Across", 1, 17, 38, 3);
        expect_box("Down", 1, 20, 3, 25);
        expect_box("Popup", 1, 45, 60, 2);  // its minimum beats the column's width
    });
}

TEST(LayoutSizing, OverflowStartsAtTheStartEdgeAndFitChildrenShrink) {
    run_ok([] {
        Engine e;
        e.frame([] {
            // Two fixed children need 80 of 50 pixels and cannot shrink. Plain centring would put
            // the first at (50 - 80) / 2 = -15, so the expected 0 shows that alignment does not
            // push content out past the start edge.
            CLAY({.id = CLAY_ID("Over"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(10)},
                             .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}}}) {
                fixed("A", 40, 20);
                fixed("B", 40, 4);
            }
            // Both containers take their size from the text, so they may shrink, down to the
            // widest word of 24.
            CLAY({.id = CLAY_ID("Shrink"), .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIT(0, 0)}}}) {
                for (int i = 0; i < 2; ++i) {
                    CLAY({.id = CLAY_IDI("T", i)}) { CLAY_TEXT(CLAY_STRING("aaaa aaaa aaaa"), kWrap); }
                }
            }
        });
        expect_box("Over", 0, 0, 50, 10);
        expect_box("A", 0, 0, 40, 20);  // wider and taller than the box: from the start edges
        // Shorter than the box, so it is still centred downwards: (10 - 4) / 2 = 3.
        expect_box("B", 40, 3, 40, 4);
        // Each text would be 84 wide; both shrink to 50, wrapping one word per line.
        expect_box("T", 0, 10, 50, 30, 0);
        // The excess is 2 * 84 - 100 = 68, or 34 from each, leaving 50. A second word would need
        // 24 + 6 + 24 = 54, so each text takes three lines of 10.
        expect_box("T", 50, 10, 50, 30, 1);
        // One text command is issued per wrapped line, hence two texts of three lines.
        EXPECT_EQ(e.of_type(CLAY_RENDER_COMMAND_TYPE_TEXT).size(), 6u);
    });
}

// Builds strings from pointer and length, since a wrapped line is a slice of a longer text with no
// terminator of its own.
std::vector<std::string> texts(const Engine& e) {
    std::vector<std::string> out;
    for (const Clay_RenderCommand& c : e.of_type(CLAY_RENDER_COMMAND_TYPE_TEXT)) {
        out.emplace_back(c.renderData.text.stringContents.chars, size_t(c.renderData.text.stringContents.length));
    }
    return out;
}

TEST(LayoutText, WrapsAtWordsAndLineFeedsOrNotAtAll) {
    run_ok([] {
        Engine e;
        // An array rather than a literal, because the test overwrites it before the frame has
        // ended.
        char source[] = "ab cd ef gh";
        e.frame([&source] {
            CLAY({.id = CLAY_ID("Box"), .layout = {.sizing = {CLAY_SIZING_FIXED(60), CLAY_SIZING_FIT(0, 0)}}}) {
                // The extra parentheses keep the commas inside the braces from splitting the
                // macro's arguments.
                CLAY_TEXT((Clay_String{int32_t(strlen(source)), false, source}), kWrap);
            }
            std::memset(source, 'x', strlen(source));  // the engine keeps its own copy
            CLAY({.id = CLAY_ID("Feeds"), .layout = {.sizing = {CLAY_SIZING_FIXED(60), CLAY_SIZING_FIT(0, 0)}}}) {
                CLAY_TEXT(CLAY_STRING("a\n\nb"), kWrap);
            }
            CLAY({.id = CLAY_ID("None"), .layout = {.sizing = {CLAY_SIZING_FIXED(20), CLAY_SIZING_FIT(0, 0)}}}) {
                // The text is 12 characters, 72 pixels, in a box of 20: it may stick out but has
                // to stay a single line.
                CLAY_TEXT(CLAY_STRING("no wrap here"), kNoWrap);
            }
        });
        expect_box("Box", 0, 0, 60, 20);
        expect_box("Feeds", 0, 20, 60, 30);
        expect_box("None", 0, 50, 20, 10);
        // The blank paragraph appears as an empty string, so it has a command of its own instead
        // of being left out.
        EXPECT_EQ(texts(e), (std::vector<std::string>{"ab cd ef", "gh", "a", "", "b", "no wrap here"}));
        auto cmds = e.of_type(CLAY_RENDER_COMMAND_TYPE_TEXT);
        EXPECT_EQ(cmds[1].boundingBox.y, 10);
        // A line's box is as wide as its own words, here two characters, and not as wide as the
        // container.
        EXPECT_EQ(cmds[1].boundingBox.width, 12);
        // The third line of the second box: 20 + 2 * 10 = 40, which holds only if the blank line
        // kept its height.
        EXPECT_EQ(cmds[4].boundingBox.y, 40);
    });
}

TEST(LayoutFloating, AttachPointsOffsetsAndNoEffectOnTheParent) {
    run_ok([] {
        Engine e;
        e.frame([] {
            // The padding is there to show that floating children ignore it: they are placed and
            // sized against the whole box, not the space inside it.
            CLAY({.id = CLAY_ID("Item"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIXED(21)}, .padding = {10, 0, 20, 0}}}) {
                CLAY({.id = CLAY_ID("Border"),
                      .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(22)}},
                      .floating = {.offset = {0, 1},
                                   .attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP, CLAY_ATTACH_POINT_CENTER_TOP},
                                   .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                // Its own right top corner is laid on the parent's left top corner, so it sits
                // outside at 0 - 4 = -4.
                CLAY({.id = CLAY_ID("Corner"),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(4), CLAY_SIZING_FIXED(22)}},
                      .floating = {.attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP, CLAY_ATTACH_POINT_LEFT_TOP},
                                   .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
            }
            CLAY({.id = CLAY_ID("Fit")}) {
                fixed("Inside", 5, 5);
                CLAY({.id = CLAY_ID("Key"),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(48), CLAY_SIZING_FIXED(14)}},
                      .floating = {.offset = {52, 0},
                                   .attachPoints = {CLAY_ATTACH_POINT_CENTER_BOTTOM, CLAY_ATTACH_POINT_CENTER_BOTTOM},
                                   .attachTo = CLAY_ATTACH_TO_ROOT}}) {}
                // Grows to the size of the whole layout, although it is declared inside a
                // container only 5 pixels wide.
                CLAY({.id = CLAY_ID("Overlay"),
                      .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}},
                      .floating = {.attachTo = CLAY_ATTACH_TO_ROOT}}) {}
                CLAY({.id = CLAY_ID("Thumb"),
                      .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_PERCENT(0.5)}},
                      .floating = {.attachTo = CLAY_ATTACH_TO_PARENT}}) {}
            }
        });
        expect_box("Item", 0, 0, 100, 21);
        expect_box("Border", 0, 1, 100, 22);
        expect_box("Corner", -4, 0, 4, 22);
        expect_box("Fit", 0, 21, 5, 5);  // floating children take no room
        // Middle of the layout, less half the width, plus the offset; the bottom edges meet at
        // 144, so the top is 144 - 14 = 130.
        expect_box("Key", 129 - 24 + 52, 130, 48, 14);
        expect_box("Overlay", 0, 0, 258, 144);
        // Half of the parent's height of 5 is 2.5, cut down to a whole 2.
        expect_box("Thumb", 0, 21, 5, 2);
    });
}

TEST(LayoutScroll, OffsetPersistsByIdAndStaysInRange) {
    run_ok([] {
        Engine e;
        // Kept as one function so that each frame declares the same id, which is what the stored
        // position is looked up by.
        auto declare = [] {
            CLAY({.id = CLAY_ID("List"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(30)},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
                // Fixed rows cannot shrink, so 100 pixels of content stay in a window of 30, and
                // the position can run from 0 to -70.
                for (int i = 0; i < 5; ++i) fixed("Row", 50, 20, uint32_t(i));
            }
        };
        e.frame(declare);
        expect_box("Row", 0, 0, 50, 20, 0);
        Clay_ScrollContainerData s = Clay_GetScrollContainerData(CLAY_ID("List"));
        ASSERT_TRUE(s.found);
        EXPECT_EQ(s.scrollContainerDimensions.height, 30);
        EXPECT_EQ(s.contentDimensions.height, 100);
        EXPECT_EQ(s.scrollPosition->y, 0);
        // Written through the pointer into the engine's stored state, so it takes effect in the
        // next frame.
        s.scrollPosition->y = -25;
        e.frame(declare);
        expect_box("Row", 0, -25, 50, 20, 0);
        // The third row starts at 40 in the content, less the 25 scrolled.
        expect_box("Row", 0, 15, 50, 20, 2);
        Clay_GetScrollContainerData(CLAY_ID("List")).scrollPosition->y = -500;
        e.frame(declare);  // applied once as given, then held to the scrollable range
        // Held to 30 - 100 = -70, where the end of the content meets the end of the container.
        EXPECT_EQ(Clay_GetScrollContainerData(CLAY_ID("List")).scrollPosition->y, -70);
        e.frame(declare);
        expect_box("Row", 0, -70, 50, 20, 0);
        e.frame([] {});  // not declared: forgotten
        EXPECT_FALSE(Clay_GetScrollContainerData(CLAY_ID("List")).found);
        e.frame(declare);
        // Declared again after being forgotten, the list starts from 0, not from its last -70.
        expect_box("Row", 0, 0, 50, 20, 0);
    });
}

// The scroll position belongs to the container's id, not to its place in the tree: an element
// added or removed before a scrolled list leaves the list where it was, in that same frame.
TEST(LayoutScroll, OffsetFollowsTheIdWhenTheTreeChangesAroundIt) {
    run_ok([] {
        Engine e;
        // Returns a function for frame to call. The inner one copies both arguments, because it
        // runs after this call has returned and they are gone.
        auto declare = [](int before, bool second_list) {
            return [before, second_list] {
                for (int i = 0; i < before; ++i) fixed("Title", 50, 10, uint32_t(i));
                if (second_list) {
                    CLAY({.id = CLAY_ID("Other"),
                          .layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(30)},
                                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
                          .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
                        for (int i = 0; i < 5; ++i) fixed("OtherRow", 50, 20, uint32_t(i));
                    }
                }
                // The offset is asked for inside the very declaration that carries the id, so the
                // right position has to be found in the same frame.
                CLAY({.id = CLAY_ID("List"),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(30)},
                                 .layoutDirection = CLAY_TOP_TO_BOTTOM},
                      .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
                    for (int i = 0; i < 5; ++i) fixed("Row", 50, 20, uint32_t(i));
                }
            };
        };
        e.frame(declare(1, false));
        // Well inside the range of 0 to -70, so holding to the range does not change it and any
        // difference must come from a mix-up of containers.
        Clay_GetScrollContainerData(CLAY_ID("List")).scrollPosition->y = -40;
        e.frame(declare(1, false));
        // The one title above moves the list to 10, and the scrolling takes off 40.
        expect_box("Row", 0, 10 - 40, 50, 20, 0);
        e.frame(declare(2, false));  // one more element before the list
        expect_box("Row", 0, 20 - 40, 50, 20, 0);
        e.frame(declare(0, false));  // both gone
        expect_box("Row", 0, -40, 50, 20, 0);
        // A container that now stands where the list stood does not take its position, and
        // the list keeps its own.
        e.frame(declare(0, true));
        expect_box("OtherRow", 0, 0, 50, 20, 0);
        // The other list, 30 high, now stands above, so this list starts at 30 with its own 40
        // still taken off.
        expect_box("Row", 0, 30 - 40, 50, 20, 0);
        EXPECT_EQ(Clay_GetScrollContainerData(CLAY_ID("List")).scrollPosition->y, -40);
        EXPECT_EQ(Clay_GetScrollContainerData(CLAY_ID("Other")).scrollPosition->y, 0);
        // What the caller adds to the answer is kept.
        e.frame([] {
            CLAY({.id = CLAY_ID("List"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(30)},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .clip = {.vertical = true,
                           .childOffset = {Clay_GetScrollOffset().x, Clay_GetScrollOffset().y + 5}}}) {
                // Gives the stored -40 without the 5 added above: the caller's addition moves the
                // children but is not written back.
                EXPECT_EQ(Clay_GetScrollOffset().y, -40);  // among the children: by id
                for (int i = 0; i < 5; ++i) fixed("Row", 50, 20, uint32_t(i));
            }
        });
        // The stored -40 plus the caller's 5.
        expect_box("Row", 0, -35, 50, 20, 0);
    });
}

TEST(LayoutIds, DuplicatesAreReportedLocalIdsAreScoped) {
    run_ok([] {
        Engine e;
        e.frame([] {
            for (int i = 0; i < 2; ++i) {
                CLAY({.id = CLAY_IDI("Parent", i)}) {
                    // The same local name under two parents must not count as a duplicate. The
                    // first parent has index 0, so its spacer is 1 wide and the second's is 2.
                    CLAY({.id = CLAY_ID_LOCAL("Spacer"), .layout = {.sizing = {CLAY_SIZING_FIXED(i + 1), CLAY_SIZING_FIXED(1)}}}) {}
                }
            }
            // Different sizes, so that the box found by the id shows which of the two owns it.
            fixed("Twice", 1, 1);
            fixed("Twice", 2, 2);
        });
        ASSERT_EQ(e.errors.size(), 1u);
        EXPECT_EQ(e.errors[0].errorType, CLAY_ERROR_TYPE_DUPLICATE_ID);
        EXPECT_EQ(e.errors[0].elementId.id, CLAY_ID("Twice").id);
        EXPECT_EQ(std::string(e.errors[0].elementId.stringId.chars, size_t(e.errors[0].elementId.stringId.length)),
                  "Twice");
        // The two parents above are 1 high each, which puts the first "Twice" at 2.
        expect_box("Twice", 0, 2, 1, 1);  // the first one keeps the id
        // The index changes the id but not the base id, so elements of one name can still be
        // recognised as a family.
        EXPECT_NE(CLAY_IDI("A", 1).id, CLAY_IDI("A", 2).id);
        EXPECT_EQ(CLAY_IDI("A", 1).baseId, CLAY_IDI("A", 2).baseId);
        // The number of ids the Engine helper sets by default, not the number in use.
        EXPECT_EQ(Clay_GetLayoutElementHashMapCapacity(), 128);
        EXPECT_EQ(Clay_GetLayoutElementHashMapLength(), 6);  // root, two parents, two local spacers, one "Twice"
    });
}

TEST(LayoutErrors, CapacitiesAreReportedAndTheFrameGoesOn) {
    run_ok([] {
        // Room for 8 elements, 4 ids and 4 words. Ten containers with five different words and a
        // space go past all three limits in one frame.
        Engine e(258, 144, 8, 4, 4);
        e.frame([] {
            for (int i = 0; i < 10; ++i) {
                CLAY({.id = CLAY_IDI("E", i)}) { CLAY_TEXT(CLAY_STRING("one two three four five"), kWrap); }
            }
        });
        std::vector<Clay_ErrorType> types;
        for (const Clay_ErrorData& d : e.errors) types.push_back(d.errorType);
        // Searched for rather than compared in order, since which limit is hit first does not
        // matter here.
        EXPECT_NE(std::find(types.begin(), types.end(), CLAY_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), types.end());
        EXPECT_NE(std::find(types.begin(), types.end(), CLAY_ERROR_TYPE_ELEMENT_IDS_CAPACITY_EXCEEDED), types.end());
        EXPECT_NE(std::find(types.begin(), types.end(), CLAY_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED), types.end());
        // Three different types were found above, so at most three entries means exactly one of
        // each.
        EXPECT_LE(types.size(), 3u);  // each reported once per frame
        // Stops at the id capacity; later ids are not stored.
        EXPECT_EQ(Clay_GetLayoutElementHashMapLength(), 4);
    });
}

// Running out of render commands: the first ones are kept in order, the error is reported once,
// and the next frame that fits is whole again.
TEST(LayoutErrors, RunningOutOfRenderCommandsKeepsTheFirstAndReportsOnce) {
    run_ok([] {
        Engine e;  // the GUI's limits: 80 elements, 256 words
        // Clip, background and border are all set so that each box gives four commands. At 1 pixel
        // high, even 79 of them fit in the 144 pixels, so none falls outside the layout.
        auto boxes = [](int n) {
            for (int i = 0; i < n; ++i) {
                CLAY({.id = CLAY_IDI("Box", i),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(2), CLAY_SIZING_FIXED(1)}},
                      .backgroundColor = {0, 0, 0, 255},
                      .clip = {.horizontal = true},
                      .border = {.color = {0, 0, 0, 255}, .width = {1, 1, 1, 1, 0}}}) {}
            }
        };
        // Each box: its rectangle, a scissor start and end, its border.
        e.frame([&] { boxes(79); });
        const int32_t capacity = e.commands.capacity;
        // Guards the test itself: with a larger command array nothing would run out, and the
        // checks below would prove nothing.
        ASSERT_GT(4 * 79, capacity);
        EXPECT_EQ(e.commands.length, capacity);
        ASSERT_EQ(e.errors.size(), 1u);
        EXPECT_EQ(e.errors[0].errorType, CLAY_ERROR_TYPE_RENDER_COMMANDS_CAPACITY_EXCEEDED);
        EXPECT_EQ(e.commands.internalArray[0].commandType, CLAY_RENDER_COMMAND_TYPE_RECTANGLE);
        EXPECT_EQ(e.commands.internalArray[0].id, CLAY_IDI("Box", 0).id);
        // Four commands per box, so index 4 is the first command of the second box.
        EXPECT_EQ(e.commands.internalArray[4].id, CLAY_IDI("Box", 1).id);
        // Errors add up over frames, so the earlier one has to go before the next frame can be
        // shown to raise none.
        e.errors.clear();
        e.frame([&] { boxes(capacity / 4); });
        EXPECT_TRUE(e.errors.empty());
        // The division drops a remainder, so this is the largest whole number of boxes that fits.
        EXPECT_EQ(e.commands.length, capacity / 4 * 4);
    });
}

TEST(LayoutErrors, AnElementLeftOpenIsFatal) {
    run_crash(
        [] {
            Engine e;
            Clay_BeginLayout();
            // Called by hand because the CLAY macro closes what it opens and could not leave an
            // element open.
            Clay__OpenElement();
            Clay_EndLayout();
        },
        "molt_check failed");
}

TEST(LayoutErrors, ClosingWithNothingOpenIsFatal) {
    run_crash(
        [] {
            Engine e;
            Clay_BeginLayout();
            // Clay_BeginLayout opened the root, so this close still has a partner; the next one
            // has none.
            Clay__CloseElement();  // the root
            Clay__CloseElement();
        },
        "molt_check failed");
}

// ---- render commands ----

std::vector<Clay_RenderCommandType> types(const Engine& e) {
    std::vector<Clay_RenderCommandType> out;
    for (int32_t i = 0; i < e.commands.length; ++i) out.push_back(e.commands.internalArray[i].commandType);
    return out;
}

constexpr Clay_Color kBlack = {0, 0, 0, 255};

TEST(LayoutCommands, OrderAndScissorsNeverNest) {
    run_ok([] {
        Engine e;
        e.frame([] {
            CLAY({.id = CLAY_ID("Outer"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIXED(50)}},
                  .backgroundColor = kBlack,
                  .clip = {.vertical = true},
                  .border = {kBlack, {1, 1, 1, 1, 0}}}) {
                CLAY({.id = CLAY_ID("Inner"),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(40), CLAY_SIZING_FIXED(20)}},
                      .clip = {.horizontal = true, .vertical = true}}) {
                    // Twice as wide as its container, so it really sticks out of the inner clip.
                    CLAY({.layout = {.sizing = {CLAY_SIZING_FIXED(80), CLAY_SIZING_FIXED(5)}}, .backgroundColor = kBlack}) {}
                }
                CLAY({.layout = {.sizing = {CLAY_SIZING_FIXED(10), CLAY_SIZING_FIXED(5)}}, .backgroundColor = kBlack}) {}
            }
        });
        using T = Clay_RenderCommandType;
        // The inner start follows the outer one with no end between them: it replaces the outer
        // scissor. After the inner end the outer one is started again for the sibling, giving
        // three starts and two ends. The border comes after the last end, so the container's own
        // clip does not cut it.
        EXPECT_EQ(types(e), (std::vector<T>{CLAY_RENDER_COMMAND_TYPE_RECTANGLE, CLAY_RENDER_COMMAND_TYPE_SCISSOR_START,
                                            CLAY_RENDER_COMMAND_TYPE_SCISSOR_START, CLAY_RENDER_COMMAND_TYPE_RECTANGLE,
                                            CLAY_RENDER_COMMAND_TYPE_SCISSOR_END, CLAY_RENDER_COMMAND_TYPE_SCISSOR_START,
                                            CLAY_RENDER_COMMAND_TYPE_RECTANGLE, CLAY_RENDER_COMMAND_TYPE_SCISSOR_END,
                                            CLAY_RENDER_COMMAND_TYPE_BORDER}));
        auto scissors = e.of_type(CLAY_RENDER_COMMAND_TYPE_SCISSOR_START);
        // Stops the test here on a wrong count, since the lines below index into the list.
        ASSERT_EQ(scissors.size(), 3u);
        // Outer clips vertically only: full layout width; the inner one is cut to both; the
        // outer one comes back when the inner one ends.
        EXPECT_EQ(scissors[0].boundingBox.x, 0);
        EXPECT_EQ(scissors[0].boundingBox.width, 258);
        EXPECT_EQ(scissors[0].boundingBox.height, 50);
        EXPECT_EQ(scissors[1].boundingBox.width, 40);
        EXPECT_EQ(scissors[1].boundingBox.height, 20);
        EXPECT_EQ(scissors[2].boundingBox.width, 258);
        EXPECT_EQ(scissors[2].boundingBox.height, 50);
    });
}

TEST(LayoutCommands, FloatingOrderAndClipping) {
    run_ok([] {
        Engine e;
        e.frame([] {
            CLAY({.id = CLAY_ID("Scroll"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIXED(30)}},
                  .clip = {.vertical = true}}) {
                CLAY({.id = CLAY_ID("Row"), .layout = {.sizing = {CLAY_SIZING_FIXED(100), CLAY_SIZING_FIXED(21)}}}) {
                    // Attached to a row inside the scroll container: it is drawn after the main
                    // tree but must still be cut to that container.
                    CLAY({.id = CLAY_ID("Sel"),
                          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(22)}},
                          .floating = {.attachTo = CLAY_ATTACH_TO_PARENT},
                          .border = {kBlack, {0, 0, 1, 2, 0}}}) {}
                }
            }
            // Declared before the overlay but with a higher z index, so drawing it last cannot be
            // a result of declaration order.
            CLAY({.id = CLAY_ID("Top"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(5), CLAY_SIZING_FIXED(5)}},
                  .backgroundColor = kBlack,
                  .floating = {.zIndex = 100, .attachTo = CLAY_ATTACH_TO_ROOT}}) {}
            CLAY({.id = CLAY_ID("Overlay"),
                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}},
                  .backgroundColor = {255, 0, 0, 127},
                  .floating = {.attachTo = CLAY_ATTACH_TO_ROOT}}) {}
        });
        std::vector<uint32_t> ids;
        for (int32_t i = 0; i < e.commands.length; ++i) ids.push_back(e.commands.internalArray[i].id);
        using T = Clay_RenderCommandType;
        // The main tree; the selection border clipped by the scroll container it sits in; the
        // overlay (z 0, declared later); then z 100.
        EXPECT_EQ(types(e), (std::vector<T>{CLAY_RENDER_COMMAND_TYPE_SCISSOR_START, CLAY_RENDER_COMMAND_TYPE_SCISSOR_END,
                                            CLAY_RENDER_COMMAND_TYPE_SCISSOR_START, CLAY_RENDER_COMMAND_TYPE_BORDER,
                                            CLAY_RENDER_COMMAND_TYPE_SCISSOR_END, CLAY_RENDER_COMMAND_TYPE_RECTANGLE,
                                            CLAY_RENDER_COMMAND_TYPE_RECTANGLE}));
        EXPECT_EQ(ids[3], CLAY_ID("Sel").id);
        // The scissor put around the floating border has the scroll container's height of 30, not
        // the row's 21 or the border's own 22.
        EXPECT_EQ(e.commands.internalArray[2].boundingBox.height, 30);
        EXPECT_EQ(ids[5], CLAY_ID("Overlay").id);
        EXPECT_EQ(ids[6], CLAY_ID("Top").id);
        EXPECT_EQ(e.commands.internalArray[6].zIndex, 100);
    });
}

// Rows of 10 pixels with a one-pixel line between neighbours. With a gap of 5 the rows start at 0,
// 15 and 30, and the lines lie 2 pixels into each gap, at 12 and 27. With gaps of 0 and 1 a line
// starts right where the row above ends.
TEST(LayoutCommands, BetweenChildrenBordersSitInTheGap) {
    struct Case {
        uint16_t gap;
        float first_y, second_y;
    };
    run_ok([] {
    for (const Case c : {Case{0, 10, 20}, Case{5, 12, 27}, Case{1, 10, 21}}) {
        SCOPED_TRACE(c.gap);
        {
            Engine e;
            e.frame([c] {
                CLAY({.id = CLAY_ID("List"),
                      .layout = {.sizing = {CLAY_SIZING_FIXED(60), CLAY_SIZING_FIT(0, 0)},
                                 .padding = {2, 3, 0, 0},
                                 .childGap = c.gap,
                                 .layoutDirection = CLAY_TOP_TO_BOTTOM},
                      .border = {{170, 170, 170, 255}, {0, 0, 0, 0, 1}}}) {
                    for (int i = 0; i < 3; ++i) fixed("Row", 55, 10, uint32_t(i));
                }
            });
            auto rects = e.of_type(CLAY_RENDER_COMMAND_TYPE_RECTANGLE);
            // Three rows have two gaps. The rows have no background, so the only rectangles are
            // the lines.
            ASSERT_EQ(rects.size(), 2u);
            EXPECT_EQ(rects[0].boundingBox.y, c.first_y);
            EXPECT_EQ(rects[1].boundingBox.y, c.second_y);
            EXPECT_EQ(rects[0].boundingBox.x, 2);
            // The list's 60 less its padding of 2 and 3: the line spans the inside, not the whole
            // box.
            EXPECT_EQ(rects[0].boundingBox.width, 55);
            EXPECT_EQ(rects[0].boundingBox.height, 1);
            EXPECT_EQ(rects[0].renderData.rectangle.backgroundColor.r, 170);
            // The lines are sent as plain rectangles, and with the four side widths at 0 no border
            // command is left to issue.
            EXPECT_TRUE(e.of_type(CLAY_RENDER_COMMAND_TYPE_BORDER).empty());
        }
    }
    });
}

TEST(LayoutCommands, ImagesTextAndCulling) {
    run_ok([] {
        Engine e(100, 50);
        // Static, so the lambda can take its address without capturing anything.
        static int picture = 7;
        e.frame([] {
            CLAY({.id = CLAY_ID("Pic"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(10), CLAY_SIZING_FIXED(10)}},
                  .backgroundColor = {255, 0, 0, 255},
                  .image = {&picture}}) {}
            // Placed at 500 in a layout 100 wide, so it lies wholly outside and gives no command
            // in the list below.
            CLAY({.id = CLAY_ID("Far"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(10), CLAY_SIZING_FIXED(10)}},
                  .backgroundColor = kBlack,
                  .floating = {.offset = {500, 0}, .attachTo = CLAY_ATTACH_TO_ROOT}}) {}
            CLAY_TEXT(CLAY_STRING("Hi"), (Clay_TextElementConfig{.textColor = {0, 0, 0, 255}, .fontId = 3}));
        });
        using T = Clay_RenderCommandType;
        EXPECT_EQ(types(e), (std::vector<T>{CLAY_RENDER_COMMAND_TYPE_RECTANGLE, CLAY_RENDER_COMMAND_TYPE_IMAGE,
                                            CLAY_RENDER_COMMAND_TYPE_TEXT}));
        // The engine hands the image pointer through unchanged, so the renderer gets back the very
        // address the caller gave.
        EXPECT_EQ(e.commands.internalArray[1].renderData.image.imageData, &picture);
        EXPECT_EQ(e.commands.internalArray[2].renderData.text.fontId, 3);
        // Directly below the picture's 10 pixels: the floating box declared between them takes no
        // room.
        EXPECT_EQ(e.commands.internalArray[2].boundingBox.y, 10);
    });
}

}  // namespace
