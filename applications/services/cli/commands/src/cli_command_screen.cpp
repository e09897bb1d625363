// The screen command: the display as Unicode Braille text (2 x 4 pixels a character) and the
// terminal's keys as key presses on "input_events", until Ctrl+C or a broken pipe.
#include <cli_commands/cli_commands.h>

#include <gui/gui.h>
#include <input/input.h>
#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <toolbox/pipe.h>

#include "cli_print.h"

using namespace cli_commands;

namespace {

// Mirrors the display into a terminal and plays the terminal's keys back as input events, driven
// by one event loop. on_frame copies a frame under the mutex and raises kFrameEvent; render then
// turns the copy into Braille lines and sends them to the pipe. In the other direction on_data
// feeds bytes to the ANSI parser, and finished keys go to inject. The shared state lives on the
// stack of cli_command_screen, so the callbacks must be removed before that function frees its
// parts and returns.
constexpr uint32_t kFrameEvent = 1;
// Bounds how long on_frame may hold up the GUI when render is busy with a slow terminal.
constexpr uint32_t kFrameLockTicks = 16;
constexpr uint32_t kKeyReleaseDelayMs = 40;
// A lone Esc is told apart from the start of a sequence by this pause.
constexpr uint32_t kEscapeTimeoutMs = 10;

struct CommandScreen {
    Gui* gui;
    MoltPubSub* input_pubsub;
    MoltEventLoop* event_loop;
    PipeSide* pipe;
    CliAnsiParser* ansi_parser;
    // One byte per pixel, row after row. Written by on_frame and read by render, both under mutex.
    uint8_t* framebuffer;
    size_t framebuffer_size;
    uint32_t width;
    uint32_t height;
    // Holds one line of text while render builds it; nothing else uses it.
    uint8_t* linebuffer;
    size_t linebuffer_size;
    MoltMutex* mutex;
    MoltEventLoopTimer* escape_timer;
};

struct KeyMap {
    uint8_t key;
    InputKey input;
};
// The first matching row wins and a key without a row is ignored. Letters need a row for each
// case, and CR and LF both mean OK because terminals differ in what Enter sends.
const KeyMap kKeys[] = {
    {CliKeyCR, InputKeyOk},        {CliKeyLF, InputKeyOk},       {CliKeySpace, InputKeyOk},
    {'O', InputKeyOk},             {'o', InputKeyOk},            {CliKeyBackspace, InputKeyBack},
    {CliKeyDEL, InputKeyBack},     {CliKeyEsc, InputKeyBack},    {'B', InputKeyBack},
    {'b', InputKeyBack},           {CliKeyUp, InputKeyUp},       {'W', InputKeyUp},
    {'w', InputKeyUp},             {CliKeyDown, InputKeyDown},   {'S', InputKeyDown},
    {'s', InputKeyDown},           {CliKeyLeft, InputKeyLeft},   {'A', InputKeyLeft},
    {'a', InputKeyLeft},           {CliKeyRight, InputKeyRight}, {'D', InputKeyRight},
    {'d', InputKeyRight},          {CliKeyTab, InputKeySw},      {'X', InputKeySw},
    {'x', InputKeySw},             {'P', InputKeyPtt},           {'p', InputKeyPtt},
    {'1', InputKey1},              {'2', InputKey2},             {'3', InputKeyPower},
    {'4', InputKey4},              {'5', InputKey5},
};

void on_frame(const uint8_t* frame, uint32_t width, uint32_t height, void* context) {
    auto* screen = static_cast<CommandScreen*>(context);
    molt_check(frame != nullptr);
    // The copy below takes framebuffer_size bytes, so a frame of another size than at start-up
    // would be read or stored wrongly.
    molt_check(static_cast<size_t>(width) * height == screen->framebuffer_size);
    if (molt_mutex_acquire(screen->mutex, kFrameLockTicks) != MoltStatusOk) {
        return;  // the terminal is behind: this frame is dropped
    }
    memcpy(screen->framebuffer, frame, screen->framebuffer_size);
    molt_check(molt_mutex_release(screen->mutex) == MoltStatusOk);
    // Raised after the mutex is released, so render can take it at once. If two frames arrive
    // before render runs, the newer copy is the one drawn.
    molt_event_loop_set_custom_event(screen->event_loop, kFrameEvent);
}

// A place outside the display counts as dark, so the last cells need no special case when the size
// is not a multiple of 2 x 4. A byte of 128 or more is a lit dot, 127 is not.
bool pixel(const CommandScreen* screen, uint32_t x, uint32_t y) {
    return x < screen->width && y < screen->height &&
           screen->framebuffer[y * screen->width + x] >= 128;
}

void render(uint32_t events, void* context) {
    if (!(events & kFrameEvent)) {
        return;
    }
    auto* screen = static_cast<CommandScreen*>(context);
    // Held until the last line is sent, so the picture cannot change halfway; on_frame meanwhile
    // drops frames it cannot store in time.
    molt_check(molt_mutex_acquire(screen->mutex, MoltWaitForever) == MoltStatusOk);
    // Moves the cursor home, six bytes, so that the new picture overwrites the old one without a
    // clear and its flicker.
    pipe_send(screen->pipe, "\033[1;1H", 6);
    for (uint32_t y = 0; y < screen->height; y += 4) {
        size_t n = 0;
        screen->linebuffer[n++] = '|';
        for (uint32_t x = 0; x < screen->width; x += 2) {
            uint8_t dots = 0;
            // Dots 1-3 and 7 are the left column, 4-6 and 8 the right one.
            static const uint8_t kLeft[4] = {0x01, 0x02, 0x04, 0x40};
            static const uint8_t kRight[4] = {0x08, 0x10, 0x20, 0x80};
            for (uint32_t row = 0; row < 4; row++) {
                dots |= pixel(screen, x, y + row) ? kLeft[row] : 0;
                dots |= pixel(screen, x + 1, y + row) ? kRight[row] : 0;
            }
            // UTF-8 for U+2800 plus dots, always three bytes. With dots 0xC1 the upper two bits
            // give 0xA3 and the lower six give 0x81, so E2 A3 81 is sent, which is U+28C1.
            screen->linebuffer[n++] = 0xE2;
            screen->linebuffer[n++] = static_cast<uint8_t>(0xA0 | (dots >> 6));
            screen->linebuffer[n++] = static_cast<uint8_t>(0x80 | (dots & 0x3F));
        }
        screen->linebuffer[n++] = '|';
        screen->linebuffer[n++] = '\r';
        screen->linebuffer[n++] = '\n';
        molt_check(n <= screen->linebuffer_size);
        pipe_send(screen->pipe, screen->linebuffer, n);
    }
    molt_check(molt_mutex_release(screen->mutex) == MoltStatusOk);
}

// A terminal reports no key release, so each key becomes a press and, after the delay, a release.
// The delay runs on the event loop: drawing and further keys wait for it.
void inject(CommandScreen* screen, uint8_t key) {
    for (const KeyMap& map : kKeys) {
        if (map.key != key) {
            continue;
        }
        InputEvent event{};
        event.sequence = 1;
        event.key = map.input;
        event.type = InputTypePress;
        molt_pubsub_publish(screen->input_pubsub, &event);
        molt_delay_ms(kKeyReleaseDelayMs);
        event.type = InputTypeRelease;
        molt_pubsub_publish(screen->input_pubsub, &event);
        return;
    }
}

// Tells the parser that no more bytes followed. A pending Esc is then finished as a key of its
// own, which kKeys maps to Back.
void on_escape_timeout(void* context) {
    auto* screen = static_cast<CommandScreen*>(context);
    const CliAnsiParserResult result = cli_ansi_parser_feed_timeout(screen->ansi_parser);
    if (result.is_done) {
        inject(screen, result.result.key);
    }
}

void on_data(PipeSide* pipe, void* context) {
    auto* screen = static_cast<CommandScreen*>(context);
    // Empties the pipe, because the callback is set for the edge of arriving data and leftover
    // bytes would otherwise wait for the next arrival.
    while (pipe_bytes_available(pipe) > 0) {
        uint8_t byte = 0;
        if (pipe_receive(pipe, &byte, 1) != 1) {
            break;
        }
        // Tested before the parser sees the byte, so Ctrl+C also works in the middle of an escape
        // sequence.
        if (byte == CliKeyETX) {
            molt_event_loop_stop(screen->event_loop);
            return;
        }
        // An arrow key is several bytes long, and is_done is set when the sequence is complete.
        const CliAnsiParserResult result = cli_ansi_parser_feed(screen->ansi_parser, byte);
        if (result.is_done) {
            inject(screen, result.result.key);
        }
    }
    // Started after the batch is read, so the pause counts from the last byte received.
    molt_event_loop_timer_start(screen->escape_timer, kEscapeTimeoutMs);
}

void on_broken(PipeSide*, void* context) {
    molt_event_loop_stop(static_cast<CommandScreen*>(context)->event_loop);
}

}  // namespace

extern "C" void cli_command_screen(PipeSide* pipe, MoltString*, void*) {
    print_line("Controls: Arrow = Navigate, Enter = Ok, Backspace = Back");
    print_line("Press CTRL+C to stop...");
    molt_thread_stdout_flush();
    // Leaves the two lines readable for half a second before the screen is cleared. Bytes typed up
    // to then are thrown away below, so they do not act as key presses.
    molt_delay_ms(500);
    while (pipe_bytes_available(pipe) > 0) {
        uint8_t byte;
        pipe_receive(pipe, &byte, 1);
    }

    CommandScreen screen{};
    screen.gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    screen.input_pubsub = static_cast<MoltPubSub*>(molt_record_open(RECORD_INPUT_EVENTS));
    screen.event_loop = molt_event_loop_alloc();
    screen.pipe = pipe;
    screen.ansi_parser = cli_ansi_parser_alloc();
    screen.width = gui_get_width(screen.gui);
    screen.height = gui_get_height(screen.gui);
    screen.framebuffer_size = static_cast<size_t>(screen.width) * screen.height;
    screen.framebuffer = static_cast<uint8_t*>(molt_malloc(screen.framebuffer_size));
    // Two pixel columns make a cell of 3 bytes, plus room for the frame and line end. A width of
    // 128 gives 64 * 3 + 10 = 202 bytes, of which 192 + 4 are used; the spare bytes also cover the
    // extra cell of an odd width.
    screen.linebuffer_size = screen.width / 2 * 3 + 10;
    screen.linebuffer = static_cast<uint8_t*>(molt_malloc(screen.linebuffer_size));
    screen.mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    // Belongs to the same loop as the pipe callbacks, so the parser is used from one thread and
    // needs no lock.
    screen.escape_timer = molt_event_loop_timer_alloc(screen.event_loop, on_escape_timeout,
                                                      MoltEventLoopTimerTypeOnce, &screen);

    pipe_attach_to_event_loop(pipe, screen.event_loop);
    pipe_set_callback_context(pipe, &screen);
    pipe_set_data_arrived_callback(pipe, on_data, MoltEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, on_broken, MoltEventLoopEventFlagEdge);
    molt_event_loop_set_custom_event_callback(screen.event_loop, render, &screen);
    // Comes after the buffers, mutex and event loop exist, since on_frame may be called from here
    // on.
    gui_add_framebuffer_callback(screen.gui, on_frame, &screen);

    // Standard output is buffered while the frames go into the pipe directly: the clear must
    // be out before the first frame.
    print("\033[2J\033[1;1H\033[?25l");
    molt_thread_stdout_flush();
    // Asks for a redraw, so the first picture does not have to wait for something on the display
    // to change.
    gui_update(screen.gui);
    molt_event_loop_run(screen.event_loop);

    // Stops new frames first, because on_frame uses the mutex, the buffer and the event loop that
    // are freed below.
    gui_remove_framebuffer_callback(screen.gui, on_frame, &screen);
    // Also shows the cursor again, which was hidden at the start.
    print("\033[2J\033[1;1H\033[?25h");
    molt_thread_stdout_flush();
    // The pipe belongs to the shell and lives on, so it is detached from this loop before the loop
    // is freed. The timer goes before its loop as well.
    pipe_detach_from_event_loop(pipe);
    molt_event_loop_timer_free(screen.escape_timer);
    cli_ansi_parser_free(screen.ansi_parser);
    molt_mutex_free(screen.mutex);
    molt_free(screen.linebuffer);
    molt_free(screen.framebuffer);
    molt_event_loop_free(screen.event_loop);
    molt_record_close(RECORD_INPUT_EVENTS);
    molt_record_close(RECORD_GUI);
}
