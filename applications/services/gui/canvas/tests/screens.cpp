/*
 * Builds fixed screens from Clay declarations and draws them into a canvas. A Frame owns the
 * canvas and the memory Clay works in; its draw method runs one screen function inside a root
 * element, ends the layout and renders the resulting commands. The settings menu takes its
 * scrollbar from g_menu, which menu_post_layout fills from the finished layout, so scrolling and
 * the scrollbar show up one draw later: draw, call menu_post_layout with the same position, then
 * draw again. Creating a Frame resets that state.
 */
#include "screens.h"

#include <stdio.h>
#include <string.h>

#include <gui/assets/assets.h>
#include <gui/canvas/render.h>
#include <molt/core/memmgr.h>

namespace screens {
namespace {

// The same level goes into red, green and blue; both level and alpha use the range 0 to 255.
constexpr Clay_Color grey(float level, float alpha = 255) { return Clay_Color{level, level, level, alpha}; }
constexpr Clay_Color kWhite = grey(255);
constexpr Clay_Color kBlack = grey(0);
constexpr Clay_Color kGray = grey(170);
constexpr Clay_Color kVersion = grey(105);

// Keeps the pointer and copies nothing, so the characters must stay valid until the frame has been
// rendered.
Clay_String text(const char* s) { return Clay_String{int32_t(strlen(s)), false, s}; }

// Text stays on one line unless the caller asks for wrapping, as the menu title and the long
// paragraph in layout_rules do.
Clay_TextElementConfig font(uint16_t id, Clay_Color colour,
                            Clay_TextElementConfigWrapMode wrap = CLAY_TEXT_WRAP_NONE) {
    Clay_TextElementConfig c{};
    c.textColor = colour;
    c.fontId = id;
    c.wrapMode = wrap;
    return c;
}

// The box takes the exact size of the image because the renderer crops images and does not scale
// them: a smaller box would cut it off. The cast is there because Clay's image field is a
// non-const pointer.
void fixed_image(Clay_ElementId id, const Image& image) {
    CLAY({.id = id,
          .layout = {.sizing = {CLAY_SIZING_FIXED(image.width), CLAY_SIZING_FIXED(image.height)}},
          .image = {const_cast<Image*>(&image)}}) {}
}

// Places one key at the bottom edge of the root, whatever element it is declared in. Pressed takes
// precedence over active when the picture is chosen, while active alone decides the z-index.
void softkey(int index, const char* label, bool active, bool pressed) {
    const Image& picture = pressed ? desktop_button_pressed : active ? desktop_button_active : desktop_button_inactive;
    // The offset counts from the middle key: with a picture 60 wide, indices 1, 2 and 3 give -64,
    // 0 and 64. The cast keeps the product signed for index 1. The id is local to the parent
    // because desktop and popup can both declare key 2 in one frame, and Clay reports duplicate
    // ids as errors.
    CLAY({.id = CLAY_IDI_LOCAL("SoftkeyButton", index),
          .layout = {.sizing = {CLAY_SIZING_FIXED(picture.width), CLAY_SIZING_FIXED(picture.height)}},
          .floating = {.offset = {float(int32_t(picture.width + 4) * (index - 2)), 0},
                       .zIndex = int16_t(active ? 100 : 0),
                       .attachPoints = {CLAY_ATTACH_POINT_CENTER_BOTTOM, CLAY_ATTACH_POINT_CENTER_BOTTOM},
                       .attachTo = CLAY_ATTACH_TO_ROOT}}) {
        // The top padding of 3 moves the centred label down inside the picture.
        CLAY({.id = CLAY_IDI_LOCAL("SoftkeyButtonImage", index),
              .layout = {.sizing = {CLAY_SIZING_FIXED(picture.width), CLAY_SIZING_FIXED(picture.height)},
                         .padding = {0, 0, 3, 0},
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}},
              .image = {const_cast<Image*>(&picture)}}) {
            CLAY_TEXT(text(label), font(0, pressed ? kWhite : kBlack));
        }
    }
}

// The charge is a fraction from 0 to 1 and sets just the width of the battery bar. The two text
// wrappers both grow and so share the width left beside the 16 pixel icon.
void header(float charge) {
    CLAY({.id = CLAY_ID("HeaderContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(11)},
                     .padding = {3, 2, 0, 0},
                     .childAlignment = {CLAY_ALIGN_X_LEFT, CLAY_ALIGN_Y_CENTER}},
          .backgroundColor = kWhite}) {
        CLAY({.id = CLAY_ID("HeaderVersionWrapper"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .padding = {0, 0, 2, 0},
                         .childAlignment = {CLAY_ALIGN_X_LEFT, CLAY_ALIGN_Y_CENTER}}}) {
            CLAY_TEXT(CLAY_STRING("[A] main 1a2b3c4"), font(0, kVersion));
        }
        CLAY({.id = CLAY_ID("HeaderChargeWrapper"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .padding = {0, 0, 2, 0},
                         .childAlignment = {CLAY_ALIGN_X_RIGHT, CLAY_ALIGN_Y_CENTER}}}) {
            // This label is fixed text and does not follow the charge argument, so the two agree
            // for 0.76.
            CLAY_TEXT(CLAY_STRING("76%"), font(0, kVersion));
        }
        CLAY({.id = CLAY_ID("HeaderBatteryIcon"),
              .layout = {.sizing = {CLAY_SIZING_FIXED(16), CLAY_SIZING_FIXED(9)}, .padding = {2, 4, 2, 2}},
              .image = {const_cast<Image*>(&header_battery)}}) {
            // The percentage applies to the width inside the padding: 16 - 2 - 4 = 10, so a charge
            // of 0.76 gives 7.6 pixels.
            CLAY({.id = CLAY_ID("HeaderBatteryChargeIndicator"),
                  .layout = {.sizing = {CLAY_SIZING_PERCENT(charge), CLAY_SIZING_GROW(0, 0)}},
                  .backgroundColor = kBlack}) {}
        }
    }
}

struct Item {
    const char* label;
    // Null means that the row has no value at its right end.
    const char* value;
};

// Draws the title, the rows and the scrollbar from its arguments alone. bar_len is the thumb's
// share of the track from 0 to 1, and bar_offset its distance from the top in pixels.
// menu_post_layout looks up the ids MenuItems, Menu and Scrollbar, so renaming one here stops its
// update.
void menu(const char* title, const Item* items, int count, int position, bool scrollbar, float bar_len,
          float bar_offset) {
    CLAY({.id = CLAY_ID("GuiMenuRoot"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .padding = {4, 1, 2, 2},
                     .childGap = 2,
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite}) {
        CLAY_TEXT(text(title), font(0, kGray, CLAY_TEXT_WRAP_WORDS));
        CLAY({.id = CLAY_ID("GuiMenuContent"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}, .padding = {4, 0, 0, 0}, .childGap = 9},
              .backgroundColor = kWhite}) {
            // The child offset moves the rows by the scroll position that Clay keeps for this
            // container. The border has no outer sides, just a one pixel line between neighbouring
            // rows.
            CLAY({.id = CLAY_ID("MenuItems"),
                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()},
                  .border = {kGray, {0, 0, 0, 0, 1}}}) {
                for (int i = 0; i < count; ++i) {
                    const bool selected = i == position;
                    // Rows keep the same fixed height whether selected or not, so moving the
                    // selection does not shift the others. The smaller padding of the selected row
                    // goes with its different font.
                    CLAY({.id = CLAY_IDI("Menu", i),
                          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(21)},
                                     .padding = {uint16_t(selected ? 1 : 2), 0, uint16_t(selected ? 2 : 4), 0},
                                     .childGap = 4,
                                     .childAlignment = {CLAY_ALIGN_X_LEFT, CLAY_ALIGN_Y_CENTER}}}) {
                        CLAY_TEXT(text(items[i].label), font(selected ? 4 : 3, kBlack));
                        // Takes up the free width and so pushes the value to the right edge. The
                        // id is local because each row has a spacer.
                        CLAY({.id = CLAY_ID_LOCAL("Spacer"),
                              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}}}) {}
                        if (items[i].value) CLAY_TEXT(text(items[i].value), font(3, selected ? kBlack : kGray));
                        if (selected) {
                            // At 22 pixels the frame is one taller than its row and covers the
                            // separator on the first line of the next one. It floats, so the extra
                            // pixel does not change the layout. Fixed ids suffice here because at
                            // most one row is selected.
                            CLAY({.id = CLAY_ID("MenuSelectionBorder"),
                                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(22)}},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP, CLAY_ATTACH_POINT_CENTER_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT},
                                  .border = {kBlack, {0, 0, 1, 2, 0}}}) {}
                            // The piece's right edge is attached to the row's left edge, so it
                            // hangs outside the row, in the 4 pixels of left padding of
                            // GuiMenuContent. The right piece does the same on the other side, in
                            // the gap of 9.
                            CLAY({.id = CLAY_ID("MenuSelectionLeftCorner"),
                                  .layout = {.sizing = {CLAY_SIZING_FIXED(4), CLAY_SIZING_FIXED(22)}},
                                  .image = {const_cast<Image*>(&menu_border_left)},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP, CLAY_ATTACH_POINT_LEFT_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                            CLAY({.id = CLAY_ID("MenuSelectionRightCorner"),
                                  .layout = {.sizing = {CLAY_SIZING_FIXED(5), CLAY_SIZING_FIXED(22)}},
                                  .image = {const_cast<Image*>(&menu_border_right)},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_LEFT_TOP, CLAY_ATTACH_POINT_RIGHT_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                        }
                    }
                }
            }
            // Without a scrollbar the element stays with width 0, so its id can still be found and
            // the gap before it remains.
            CLAY({.id = CLAY_ID("Scrollbar"),
                  .layout = {.sizing = {CLAY_SIZING_FIXED(scrollbar ? 3 : 0), CLAY_SIZING_GROW(0, 0)},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .backgroundColor = kWhite,
                  .image = {const_cast<Image*>(&scrollbar_background)}}) {
                if (scrollbar) {
                    // The thumb floats, so its offset places it freely along the track; its height
                    // is a share of the track's height.
                    CLAY({.id = CLAY_ID("ScrollbarThumb"),
                          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_PERCENT(bar_len)}},
                          .backgroundColor = kBlack,
                          .floating = {.offset = {0, bar_offset + 1},
                                       .attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP, CLAY_ATTACH_POINT_CENTER_TOP},
                                       .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                }
            }
        }
    }
}

// Puts a translucent white layer over the screen, a dialog in the centre and the middle key on
// top. It has to be declared after the screen it covers, because floating elements with equal
// z-index are drawn in the order of declaration.
void popup(const char* const* items, int count, int position) {
    CLAY({.id = CLAY_ID("GuiPopupMenuOverlay"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}, .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = grey(255, 127),
          .floating = {.attachTo = CLAY_ATTACH_TO_ROOT}}) {
        // No size is given, so the dialog fits its rows plus padding. It is attached to the root
        // and thus centred on the screen, although it is declared inside the overlay.
        CLAY({.id = CLAY_ID("GuiPopupMenuDialog"),
              .layout = {.padding = {7, 7, 3, 3},
                         .childGap = 4,
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                         .layoutDirection = CLAY_TOP_TO_BOTTOM},
              .backgroundColor = kWhite,
              .cornerRadius = CLAY_CORNER_RADIUS(5),
              .floating = {.attachPoints = {CLAY_ATTACH_POINT_CENTER_CENTER, CLAY_ATTACH_POINT_CENTER_CENTER},
                           .attachTo = CLAY_ATTACH_TO_ROOT},
              .border = {kBlack, {1, 1, 1, 1, 0}}}) {
            CLAY({.id = CLAY_ID("PopupMenuItems"),
                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                             .childGap = 1,
                             .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                             .layoutDirection = CLAY_TOP_TO_BOTTOM},
                  .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
                for (int i = 0; i < count; ++i) {
                    // Rows are at least 60 wide and grow to the width of the widest one.
                    CLAY({.id = CLAY_IDI("PopupMenu", i),
                          .layout = {.sizing = {CLAY_SIZING_GROW(60, 0), CLAY_SIZING_FIXED(15)},
                                     .padding = {4, 4, 0, 0},
                                     .childGap = 2,
                                     .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}}}) {
                        CLAY_TEXT(text(items[i]), font(0, kBlack));
                        if (i == position) {
                            // The height of 16 covers the 15 pixel row and the one pixel gap below
                            // it.
                            CLAY({.id = CLAY_ID("PopupMenuSelectionBorder"),
                                  .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(16)}},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_CENTER_TOP, CLAY_ATTACH_POINT_CENTER_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT},
                                  .border = {kBlack, {0, 0, 1, 2, 0}}}) {}
                            // Both corner pieces hang 4 pixels outside the row, which fits into
                            // the dialog's side padding of 7.
                            CLAY({.id = CLAY_ID("PopupMenuSelectionLeftCorner"),
                                  .layout = {.sizing = {CLAY_SIZING_FIXED(4), CLAY_SIZING_FIXED(16)}},
                                  .image = {const_cast<Image*>(&popup_menu_border_left)},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP, CLAY_ATTACH_POINT_LEFT_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                            CLAY({.id = CLAY_ID("PopupMenuSelectionRightCorner"),
                                  .layout = {.sizing = {CLAY_SIZING_FIXED(4), CLAY_SIZING_FIXED(16)}},
                                  .image = {const_cast<Image*>(&popup_menu_border_right)},
                                  .floating = {.attachPoints = {CLAY_ATTACH_POINT_LEFT_TOP, CLAY_ATTACH_POINT_RIGHT_TOP},
                                               .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                        }
                    }
                }
            }
        }
    }
    // Active gives this key z-index 100, so it appears above the overlay, which has the default of
    // 0, and is not dimmed by it.
    softkey(2, "Power", true, true);
}

// What the menu's post-layout step keeps for the next frame.
struct MenuModel {
    bool show_scrollbar = false;
    // Visible height divided by content height, used as the thumb's share of the track.
    float scrollbar_len = 0;
    // Whole pixels from the top of the track; menu adds one more when it places the thumb.
    float scrollbar_offset = 0;
};
// Shared by all frames: written by menu_post_layout, read by settings_menu and reset when a Frame
// is created.
MenuModel g_menu;

const Item kSettings[] = {
    {"Display", "Backlight 50%"}, {"Power Management", nullptr}, {"Self Check", nullptr},
    {"Maskrom", nullptr},         {"Testing", nullptr},          {"Info", nullptr},
    {"Backlight", "< 50% >"},     {"LEDs", " Off >"},
};

}  // namespace

Frame::Frame() {
    // Without the reset, the first draw of a new Frame would show the scrollbar left by the
    // previous one.
    g_menu = MenuModel{};
    canvas_init();
    canvas = canvas_alloc(kWidth, kHeight);
    canvas_clear(canvas, 0xFF);
    // The limits come first because the memory size computed below depends on them; raising one
    // later would not enlarge the block already allocated.
    Clay_SetMaxElementCount(80);
    Clay_SetMaxElementIdCount(128);
    Clay_SetMaxMeasureTextCacheWordCount(256);
    uint32_t size = Clay_MinMemorySize();
    arena = molt_malloc(size);
    // Clay keeps the block and the pointer to this Frame, so both must stay in place while layouts
    // are made. The handler counts errors in the Frame and goes on; the message is printed with
    // its length because it need not end in a zero byte.
    Clay_Initialize(Clay_CreateArenaWithCapacityAndMemory(size, arena), {float(kWidth), float(kHeight)},
                    {[](Clay_ErrorData e) {
                         ++static_cast<Frame*>(e.userData)->errors;
                         fprintf(stderr, "layout error: %.*s\n", int(e.errorText.length), e.errorText.chars);
                     },
                     this});
    // The function is stored in the context that Clay_Initialize has just created, so it is set
    // after that call and before any text is laid out.
    Clay_SetMeasureTextFunction(clay_render_measure_text, nullptr);
}

// Clay's context lives inside the arena, so no layout may follow until another Frame has
// initialised it again.
Frame::~Frame() {
    canvas_free(canvas);
    molt_free(arena);
}

// Returns the number of render commands. The canvas is not cleared here, so a second draw goes on
// top of the first; screens that should replace the previous one must paint their whole area.
int32_t Frame::draw(void (*screen)(int), int variant) {
    // Text is measured afresh for this frame instead of reusing widths cached by an earlier draw.
    Clay_ResetMeasureTextCache();
    Clay_BeginLayout();
    CLAY({.id = CLAY_ID("GUI"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}, .layoutDirection = CLAY_TOP_TO_BOTTOM}}) {
        screen(variant);
    }
    Clay_RenderCommandArray commands = Clay_EndLayout();
    // The commands live in Clay's arena and are overwritten by the next layout, so they are
    // rendered right away.
    clay_render_do_render(canvas, &commands);
    return commands.length;
}

// The first draw after creating a Frame has no scrollbar, since g_menu is still at its defaults.
// The position is an index into kSettings.
void settings_menu(int position) {
    header(0.76f);
    menu("> Settings", kSettings, int(sizeof(kSettings) / sizeof(kSettings[0])), position, g_menu.show_scrollbar,
         g_menu.scrollbar_len, g_menu.scrollbar_offset);
}

// Variant 0 shows the Settings key pressed and variant 1 adds the popup; other values give the
// plain desktop.
void desktop(int variant) {
    CLAY({.id = CLAY_ID("DesktopContainer"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER},
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite,
          .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()}}) {
        CLAY({.id = CLAY_ID("DesktopFaceWrapper"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}}}) {
            fixed_image(CLAY_ID_LOCAL("Face"), desktop_face_sleep);
        }
        // The keys float at the root, so they take no space from the face, which stays centred in
        // the whole container.
        softkey(1, "Help", false, false);
        softkey(2, "Power", false, false);
        softkey(3, "Settings", false, variant == 0);
    }
    // Called after the container is closed, so the popup belongs to the root element and its key 2
    // gets an id different from the one above.
    if (variant == 1) {
        static const char* const kItems[] = {"Start Quarlo OS", "Power Off"};
        popup(kItems, 2, 0);
    }
}

void layout_rules(int) {
    CLAY({.id = CLAY_ID("Rules"),
          .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)},
                     .padding = CLAY_PADDING_ALL(2),
                     .childGap = 3,
                     .layoutDirection = CLAY_TOP_TO_BOTTOM},
          .backgroundColor = kWhite}) {
        // Growing children share the free width: the narrowest grows first until level.
        CLAY({.id = CLAY_ID("GrowRow"), .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(12)}}}) {
            const char* labels[] = {"wide label here", "mid", "x"};
            for (int i = 0; i < 3; ++i) {
                CLAY({.id = CLAY_IDI("Grow", i),
                      .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_GROW(0, 0)}, .padding = {1, 1, 1, 0}},
                      .backgroundColor = grey(i == 1 ? 0 : 170)}) {
                    CLAY_TEXT(text(labels[i]), font(0, i == 1 ? kWhite : kBlack));
                }
            }
        }
        // Lines between children sit in the gap (or on the next child's first row).
        CLAY({.id = CLAY_ID("Separated"),
              .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIT(0, 0)},
                         .padding = {6, 6, 1, 1},
                         .childGap = 3,
                         .layoutDirection = CLAY_LEFT_TO_RIGHT},
              .border = {kBlack, {1, 1, 1, 1, 1}}}) {
            // Four cells of 20 leave three gaps, and each gap of 3 has room for the one pixel
            // line.
            for (int i = 0; i < 4; ++i) {
                CLAY({.id = CLAY_IDI("Cell", i), .layout = {.sizing = {CLAY_SIZING_FIXED(20), CLAY_SIZING_FIXED(8)}},
                      .backgroundColor = kGray}) {}
            }
        }
        // Overflowing children start at the start edge whatever the alignment.
        CLAY({.id = CLAY_ID("Overflow"),
              .layout = {.sizing = {CLAY_SIZING_FIXED(80), CLAY_SIZING_FIXED(10)},
                         .childAlignment = {CLAY_ALIGN_X_CENTER, CLAY_ALIGN_Y_CENTER}},
              .border = {kBlack, {1, 1, 1, 1, 0}}}) {
            // The two children need 100 pixels in a box of 80. Centring would start them at -10;
            // starting at the edge lets the second one run out on the right. Elements without an
            // id get one from Clay by their place in the parent.
            CLAY({.layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(6)}}, .backgroundColor = kGray}) {}
            CLAY({.layout = {.sizing = {CLAY_SIZING_FIXED(50), CLAY_SIZING_FIXED(6)}}, .backgroundColor = kBlack}) {}
        }
        // A floating child of a scrolled row is clipped by the scroll container; one attached
        // to the root is not.
        CLAY({.id = CLAY_ID("Scroller"),
              .layout = {.sizing = {CLAY_SIZING_FIXED(120), CLAY_SIZING_FIXED(40)}, .layoutDirection = CLAY_TOP_TO_BOTTOM},
              .clip = {.vertical = true, .childOffset = Clay_GetScrollOffset()},
              .border = {kBlack, {1, 1, 1, 1, 0}}}) {
            // Four rows of 16 make 64 pixels in a container of 40, so the third row is cut and the
            // fourth is hidden.
            for (int i = 0; i < 4; ++i) {
                CLAY({.id = CLAY_IDI("Line", i),
                      .layout = {.sizing = {CLAY_SIZING_GROW(0, 0), CLAY_SIZING_FIXED(16)}, .padding = {4, 0, 3, 0}}}) {
                    CLAY_TEXT(text(i == 1 ? "clipped float" : "row"), font(3, kBlack));
                    if (i == 1) {
                        // The second row starts at 16, so an offset of -20 puts the tag's top 4
                        // pixels above the container, where the clip cuts it off.
                        CLAY({.id = CLAY_ID("Tag"),
                              .layout = {.sizing = {CLAY_SIZING_FIXED(30), CLAY_SIZING_FIXED(30)}},
                              .backgroundColor = grey(0, 160),
                              .floating = {.offset = {-10, -20},
                                           .attachPoints = {CLAY_ATTACH_POINT_RIGHT_TOP, CLAY_ATTACH_POINT_RIGHT_TOP},
                                           .attachTo = CLAY_ATTACH_TO_PARENT}}) {}
                    }
                }
            }
        }
        CLAY({.id = CLAY_ID("RootTag"),
              .layout = {.sizing = {CLAY_SIZING_FIXED(30), CLAY_SIZING_FIXED(30)}},
              .backgroundColor = grey(0, 160),
              .cornerRadius = CLAY_CORNER_RADIUS(6),
              .floating = {.offset = {-10, -10},
                           .attachPoints = {CLAY_ATTACH_POINT_RIGHT_BOTTOM, CLAY_ATTACH_POINT_RIGHT_BOTTOM},
                           .attachTo = CLAY_ATTACH_TO_ROOT}}) {}
        CLAY_TEXT(CLAY_STRING("Words wrap at spaces when the text is wider than its box, line by line."),
                  font(0, kBlack, CLAY_TEXT_WRAP_WORDS));
    }
}

// Scrolls the list so that the row at position is fully visible and works out the scrollbar for
// the next draw. It reads the boxes of the last layout, so it must run after draw with the
// position that was drawn.
void menu_post_layout(int position) {
    // The scroll position is a pointer into Clay's own state, zero or negative; a value written
    // through it takes effect in the next layout.
    Clay_ScrollContainerData s = Clay_GetScrollContainerData(CLAY_ID("MenuItems"));
    Clay_ElementData list = Clay_GetElementData(CLAY_ID("MenuItems"));
    Clay_ElementData row = Clay_GetElementData(CLAY_IDI("Menu", position));
    // If the menu was not part of the last layout, or the position has no row, scroll position and
    // scrollbar stay as they were.
    if (!s.found || !list.found || !row.found) return;
    // The box already contains the scroll offset, so subtracting it again gives the place within
    // the content. With the list at 20, a scroll of -30 and the row at 53, the result is 63, the
    // top of row 3.
    float top = row.boundingBox.y - list.boundingBox.y - s.scrollPosition->y;
    float bottom = top + row.boundingBox.height;
    // With a visible height of 100, row 5 ends at 126 and the scroll becomes -26, which puts its
    // lower edge at the bottom of the list.
    if (bottom > -s.scrollPosition->y + list.boundingBox.height) s.scrollPosition->y = -(bottom - list.boundingBox.height);
    // Tested after the lower edge and against the updated scroll position, so a row taller than
    // the list ends up with its top visible.
    if (top < -s.scrollPosition->y) s.scrollPosition->y = -top;
    // Starting from the defaults hides the scrollbar when the content fits.
    g_menu = MenuModel{};
    if (s.scrollContainerDimensions.height < s.contentDimensions.height) {
        Clay_ElementData track = Clay_GetElementData(CLAY_ID("Scrollbar"));
        g_menu.show_scrollbar = true;
        // A visible height of 100 and eight rows of 21, or 168, give a thumb of about 0.6 of the
        // track.
        g_menu.scrollbar_len = s.scrollContainerDimensions.height / s.contentDimensions.height;
        // Uses the scroll position corrected above. A track of 100 scrolled by 26 of 168 gives
        // 15.47, cut to 15 so that the thumb starts on a whole pixel.
        g_menu.scrollbar_offset =
            float(int32_t(track.boundingBox.height * (-s.scrollPosition->y / s.contentDimensions.height)));
    }
}

}  // namespace screens
