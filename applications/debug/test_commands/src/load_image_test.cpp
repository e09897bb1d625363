// The image loading test: one image asset drawn in the middle of the display, with its size and
// the time from the start of loading until the frame reached the display.
#include <test_commands/test_commands.h>

#include <gui/assets/assets.h>
#include <gui/gui.h>
#include <molt/core/event_flag.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <platform/rp2350/timer.h>

#include "print.h"

using namespace test_commands;

namespace {

// The longest wait for the pushed frame to be reported back before the test calls it a failure.
constexpr uint32_t kFrameWaitMs = 1000;
constexpr uint32_t kShowMs = 2000;
// The bit that on_frame sets and the command waits for.
constexpr uint32_t kFrameShown = 1;

struct Asset {
    const char* name;
    const Image* image;
};
// An image can be drawn by this command only if it has a row here; the same rows make up the usage
// list.
const Asset kAssets[] = {
    {"desktop_button_active", &desktop_button_active},
    {"desktop_button_inactive", &desktop_button_inactive},
    {"desktop_button_pressed", &desktop_button_pressed},
    {"desktop_face_sleep", &desktop_face_sleep},
    {"display_starting", &display_starting},
    {"header_battery", &header_battery},
    {"logo_head", &logo_head},
    {"menu_border_left", &menu_border_left},
    {"menu_border_right", &menu_border_right},
    {"popup_menu_border_left", &popup_menu_border_left},
    {"popup_menu_border_right", &popup_menu_border_right},
    {"scrollbar_background", &scrollbar_background},
};

// What on_frame needs to recognise the test's frame. It lives on the stack of the command, so the
// callback has to be removed before the command returns.
struct FrameWatch {
    MoltEventFlag* flag;
    const uint8_t* expected;
};

// Other frames may be reported while the test waits, so the whole picture is compared and only an
// exact match sets the flag. The length is width x height because a pixel takes one byte. Anything
// drawn over the image makes the comparison fail.
void on_frame(const uint8_t* frame, uint32_t width, uint32_t height, void* context) {
    auto* watch = static_cast<FrameWatch*>(context);
    if (memcmp(frame, watch->expected, static_cast<size_t>(width) * height) == 0) {
        molt_event_flag_set(watch->flag, kFrameShown);
    }
}

void print_usage() {
    print("Usage: load_image_test <image>\r\nDraws an image on the display. Images:\r\n");
    for (const Asset& asset : kAssets) {
        print_format("\t%-26s %lux%lu\r\n", asset.name,
                     static_cast<unsigned long>(asset.image->width),
                     static_cast<unsigned long>(asset.image->height));
    }
}

}  // namespace

extern "C" void load_image_test_command_cli(PipeSide* pipe, MoltString* args, void*) {
    MoltString* name = molt_string_alloc();
    const Asset* asset = nullptr;
    // With no name, or one that is not in the table, asset stays null and the usage is printed
    // before the GUI is opened.
    if (args_read_string_and_trim(args, name)) {
        for (const Asset& candidate : kAssets) {
            if (molt_string_equal_str(name, candidate.name)) {
                asset = &candidate;
            }
        }
    }
    molt_string_free(name);
    if (!asset) {
        print_usage();
        return;
    }
    Gui* gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    const uint32_t width = gui_get_width(gui), height = gui_get_height(gui);
    const Image* image = asset->image;
    // The size in bytes is simply width x height, one byte for each pixel.
    print_format("Image %s: %lux%lu, %lu bytes\r\n", asset->name,
                 static_cast<unsigned long>(image->width), static_cast<unsigned long>(image->height),
                 static_cast<unsigned long>(image->width * image->height));
    molt_thread_stdout_flush();

    const uint64_t start = time_us_64();
    // The border around the image is never written below. It is black because molt_malloc hands
    // out zeroed memory, which the heap self-test checks.
    auto* frame = static_cast<uint8_t*>(molt_malloc(static_cast<size_t>(width) * height));
    // Load: the picture in the middle of a black frame, cut to the display.
    const uint32_t w = image->width < width ? image->width : width;
    const uint32_t h = image->height < height ? image->height : height;
    // Centres the part that is drawn. On a display 400 wide, an image 100 wide starts at (400 -
    // 100) / 2 = 150. For an image 500 wide, w is cut to 400 and x0 is 0, so its right edge is
    // lost; height works the same way.
    const uint32_t x0 = (width - w) / 2, y0 = (height - h) / 2;
    for (uint32_t row = 0; row < h; row++) {
        // The two sides advance by different widths: the target by a display row, the source by a
        // full image row, even when only w bytes of it are copied. Using w as the source step
        // would skew an image that was cut.
        memcpy(frame + static_cast<size_t>(y0 + row) * width + x0,
               image->data + static_cast<size_t>(row) * image->width, w);
    }
    const uint64_t loaded = time_us_64();
    FrameWatch watch{molt_event_flag_alloc(), frame};
    // Registered before the push, so that the frame cannot reach the display before anyone is
    // watching for it.
    gui_add_framebuffer_callback(gui, on_frame, &watch);
    // The GUI reads from this buffer on redraws, so it must stay allocated until the frame is
    // cleared below.
    gui_push_frame(gui, frame);
    gui_update(gui);
    // A wait that runs out returns something other than the bit, so the comparison separates a
    // shown frame from a timeout.
    const bool shown = molt_event_flag_wait(watch.flag, kFrameShown, MoltFlagWaitAny,
                                            kFrameWaitMs) == kFrameShown;
    const uint64_t drawn = time_us_64();
    // Removed on success and on timeout alike, and before the flag is freed, because the callback
    // uses both watch and its flag.
    gui_remove_framebuffer_callback(gui, on_frame, &watch);
    if (shown) {
        print_format("Loaded in %lu us, drawn in %lu us\r\n",
                     static_cast<unsigned long>(loaded - start),
                     static_cast<unsigned long>(drawn - loaded));
        molt_thread_stdout_flush();
        // Keeps the picture up for 20 rounds of 100 ms. Ctrl+C only shortens this; the clean-up
        // below still runs.
        for (uint32_t waited = 0; waited < kShowMs; waited += 100) {
            if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
                break;
            }
            molt_delay_ms(100);
        }
    } else {
        print("\033[31mFailed\033[0m: the frame did not reach the display\r\n");
    }
    // A redraw copies a pushed frame under the GUI lock: once the lock is ours, no copy of this
    // frame is in progress and none can start.
    gui_lock(gui);
    gui_clear_frame(gui);
    gui_unlock(gui);
    molt_event_flag_free(watch.flag);
    molt_free(frame);
    molt_record_close(RECORD_GUI);
}
