// The screen stream (every frame the GUI renders, sent as a Frame message with a fixed header)
// and the injection of host keys and touches as the device's own input events.
//
// The stream's module-wide pointer is changed only by handlers and by the command's implicit
// stop, all of which run under the Rpc busy mutex.
#include <rpc/rpc.h>

#include <gui/gui.h>
#include <input/input.h>
#include <input_touch/input_touch.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/semaphore.h>
#include <molt/core/thread.h>
#include <pb_encode.h>

#include <cstring>

namespace {

// Copies rendered frames behind a prebuilt protobuf header and lets a separate thread send header
// and pixels as one message. The start handler builds the stream object, the GUI thread fills its
// buffer through the callback, and the stream thread sends from that buffer; one mutex keeps the
// copy and the send apart. Stopping waits for the thread to unregister the callback and exit
// before the memory is freed. Host input takes a shorter path: wire numbers are mapped to device
// values, unknown ones are logged and dropped, and the rest are published through a record.
constexpr const char* kTagScreen = "RpcScreen";
constexpr const char* kTagInput = "RpcInput";
constexpr uint32_t kStreamStack = 4096;
constexpr uint32_t kFlagFrame = 1u << 1;
constexpr uint32_t kFlagStop = 1u << 2;
// For 258x144 this is 3 bytes of message length, 1 byte of frame key, 3 bytes of frame length and
// 14 bytes of frame fields. It serves only the warning in the start handler; the stream itself
// uses the measured size.
constexpr size_t kWireHeaderSize = 21;
constexpr size_t kHeaderCapacity = 32;
// L8 takes one byte per pixel, so 258x144 gives 37152 bytes.
constexpr size_t kFrameBytes = size_t{GUI_WIDTH} * GUI_HEIGHT;

// Shared by three parties: the handler that starts and stops it, the GUI thread in the callback,
// and the stream thread. It lives from the start handler until stream_stop frees it.
struct RpcScreenStream {
    RpcSession* session;
    Gui* gui;
    // Cleared first on stop, so that new frames are ignored while the thread is still winding
    // down.
    volatile bool active;
    uint8_t* frame_buffer; /* header, then one frame */
    size_t wire_header_size;
    uint32_t width;
    uint32_t height;
    // Guards the pixels in frame_buffer: the callback holds it while copying, the thread for the
    // whole send.
    MoltMutex* mutex;
    MoltThread* thread;
    // Released once by the thread after it has unregistered the callback; stream_stop waits on it.
    MoltSemaphore* done_sem;
    bool size_warned;
};

// Null means no stream is running. There is one stream for the module, not one per session.
RpcScreenStream* g_stream = nullptr;

// Writes the fields of Frame up to and including the length of data, but not the pixels, which
// must follow directly. Encoding and pixel format are written even though both are 0, which a
// usual proto3 encoder would leave out. For 258x144 the sizes are 3 + 3 + 2 + 2 + 4 = 14 bytes.
bool encode_frame_fields(pb_ostream_t* s, uint32_t width, uint32_t height, size_t data_length) {
    return pb_encode_tag(s, PB_WT_VARINT, Quarlo_Tern_Frame_Frame_width_tag) &&
           pb_encode_varint(s, width) &&
           pb_encode_tag(s, PB_WT_VARINT, Quarlo_Tern_Frame_Frame_height_tag) &&
           pb_encode_varint(s, height) &&
           pb_encode_tag(s, PB_WT_VARINT, Quarlo_Tern_Frame_Frame_encoding_tag) &&
           pb_encode_varint(s, Quarlo_Tern_Frame_Encoding_PLAIN) &&
           pb_encode_tag(s, PB_WT_VARINT, Quarlo_Tern_Frame_Frame_pixel_format_tag) &&
           pb_encode_varint(s, Quarlo_Tern_Frame_PixelFormat_L8) &&
           pb_encode_tag(s, PB_WT_STRING, Quarlo_Tern_Frame_Frame_data_tag) &&
           pb_encode_varint(s, data_length);
}

size_t varint_size(uint64_t value) {
    // A sizing stream has no buffer and only counts, so the encoder itself gives the length: 127
    // takes 1 byte, 128 takes 2.
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    (void)pb_encode_varint(&sizing, value);
    return sizing.bytes_written;
}

// The frame callback, in the GUI thread after each render. It never waits: a frame that comes
// while a send is in progress is dropped.
}  // namespace

// Hands one frame to the stream thread by copying it under the mutex and then raising a flag. Only
// the geometry is checked, so the caller must supply kFrameBytes readable bytes at frame.
extern "C" void rpc_screen_stream_frame(const uint8_t* frame, uint32_t width, uint32_t height,
                                        void* context) {
    auto* stream = static_cast<RpcScreenStream*>(context);
    if (!stream->active) {
        return;
    }
    // The zero timeout matters because the thread keeps this mutex during a send, and waiting here
    // would stall the GUI for as long as the host is slow.
    if (molt_mutex_acquire(stream->mutex, 0) != MoltStatusOk) {
        return;
    }
    // The header was encoded for one geometry and the buffer holds one such frame.
    if (width != GUI_WIDTH || height != GUI_HEIGHT) {
        // Once set, the flag stays set, so later mismatched frames are dropped without another log
        // line.
        if (!stream->size_warned) {
            stream->size_warned = true;
            MOLT_LOG_W(kTagScreen, "Frame %lux%lu dropped: the stream sends %ux%u",
                       static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                       GUI_WIDTH, GUI_HEIGHT);
        }
        molt_check(molt_mutex_release(stream->mutex) == MoltStatusOk);
        return;
    }
    // The copy starts after the header, which was written once at start and is reused for each
    // frame.
    std::memcpy(stream->frame_buffer + stream->wire_header_size, frame, kFrameBytes);
    stream->width = width;
    stream->height = height;
    molt_check(molt_mutex_release(stream->mutex) == MoltStatusOk);
    // The flag is raised after the mutex is released, so the woken thread does not run straight
    // into a held lock. A flag does not count: if two frames arrive before the thread wakes, the
    // second overwrites the first and one message is sent.
    molt_thread_flags_set(molt_thread_get_id(stream->thread), kFlagFrame);
}

namespace {

// Owns the GUI side of the stream: it opens the record, registers the callback, sends until told
// to stop, and then undoes both in reverse order.
int32_t stream_thread(void* context) {
    auto* stream = static_cast<RpcScreenStream*>(context);
    stream->gui = static_cast<Gui*>(molt_record_open(RECORD_GUI));
    gui_add_framebuffer_callback(stream->gui, rpc_screen_stream_frame, stream);
    // The update is requested after the callback is registered, so the render it leads to can
    // already be delivered.
    gui_update(stream->gui);
    for (;;) {
        const uint32_t flags =
            molt_thread_flags_wait(kFlagFrame | kFlagStop, MoltFlagWaitAny, MoltWaitForever);
        molt_check((flags & MoltFlagError) == 0);
        // Stop is tested before frame, so when both flags are set the pending frame is discarded.
        if (flags & kFlagStop) {
            break;
        }
        if (flags & kFlagFrame) {
            molt_check(molt_mutex_acquire(stream->mutex, MoltWaitForever) == MoltStatusOk);
            // The stream may have been stopped between the flag and this point, so active is
            // tested again before sending.
            if (stream->active && stream->session) {
                rpc_send_preencoded(stream->session, stream->frame_buffer,
                                    stream->wire_header_size + kFrameBytes);
            }
            molt_check(molt_mutex_release(stream->mutex) == MoltStatusOk);
        }
    }
    // The callback must be gone before done_sem is released, because the stopper then goes on to
    // free the stream that is the callback's context.
    gui_remove_framebuffer_callback(stream->gui, rpc_screen_stream_frame, stream);
    molt_record_close(RECORD_GUI);
    stream->gui = nullptr;
    molt_check(molt_semaphore_release(stream->done_sem) == MoltStatusOk);
    return 0;
}

// Ends the thread and frees everything the stream owns. It blocks until a send in progress
// returns, and must not be called from the stream thread, which would then wait for itself. Both
// callers clear g_stream first.
void stream_stop(RpcScreenStream* stream) {
    stream->active = false;
    if (stream->thread) {
        molt_thread_flags_set(molt_thread_get_id(stream->thread), kFlagStop);
        molt_check(molt_semaphore_acquire(stream->done_sem, MoltWaitForever) == MoltStatusOk);
        // The semaphore tells that the callback is unregistered; the join also waits for the
        // thread function to return, so its last use of the stream is over.
        molt_thread_join(stream->thread);
        molt_thread_free(stream->thread);
    }
    molt_semaphore_free(stream->done_sem);
    molt_mutex_free(stream->mutex);
    // The header and the frame lie in the same allocation, so this one call releases them too.
    molt_free(stream);
}

// Enum values straight from the wire, as unsigned numbers (any 32-bit value may arrive).
template <typename E>
uint32_t wire_value(const E& field) {
    static_assert(sizeof(E) == sizeof(uint32_t));
    uint32_t raw = 0;
    // Copying the bytes avoids reading an enum object that may hold a value outside its
    // enumerators; the switch then works on a plain number and its default catches the rest.
    std::memcpy(&raw, &field, sizeof raw);
    return raw;
}

// Returns false and leaves *key untouched for a number with no device key, for example 13, one
// past PTT.
bool map_button(uint32_t button, InputKey* key) {
    switch (button) {
        case Quarlo_Tern_Input_Button_OK: *key = InputKeyOk; return true;
        case Quarlo_Tern_Input_Button_BACK: *key = InputKeyBack; return true;
        case Quarlo_Tern_Input_Button_KEY_1: *key = InputKey1; return true;
        case Quarlo_Tern_Input_Button_KEY_2: *key = InputKey2; return true;
        case Quarlo_Tern_Input_Button_POWER: *key = InputKeyPower; return true;
        case Quarlo_Tern_Input_Button_KEY_4: *key = InputKey4; return true;
        case Quarlo_Tern_Input_Button_KEY_5: *key = InputKey5; return true;
        case Quarlo_Tern_Input_Button_SW: *key = InputKeySw; return true;
        case Quarlo_Tern_Input_Button_DOWN: *key = InputKeyDown; return true;
        case Quarlo_Tern_Input_Button_RIGHT: *key = InputKeyRight; return true;
        case Quarlo_Tern_Input_Button_LEFT: *key = InputKeyLeft; return true;
        case Quarlo_Tern_Input_Button_UP: *key = InputKeyUp; return true;
        case Quarlo_Tern_Input_Button_PTT: *key = InputKeyPtt; return true;
        default: return false;
    }
}

bool map_action(uint32_t action, InputType* type) {
    switch (action) {
        case Quarlo_Tern_Input_ButtonAction_PRESS: *type = InputTypePress; return true;
        case Quarlo_Tern_Input_ButtonAction_RELEASE: *type = InputTypeRelease; return true;
        default: return false;
    }
}

bool map_touch(uint32_t touch, InputTouchType* type) {
    switch (touch) {
        case Quarlo_Tern_Input_TouchType_START: *type = InputTouchTypeStart; return true;
        case Quarlo_Tern_Input_TouchType_MOVE: *type = InputTouchTypeMove; return true;
        case Quarlo_Tern_Input_TouchType_END: *type = InputTouchTypeEnd; return true;
        default: return false;
    }
}

// The record must hold a MoltPubSub, since the pointer is cast unchecked. It is opened and closed
// around each message, so nothing stays open between events.
void publish(const char* record, const void* message) {
    auto* pubsub = static_cast<MoltPubSub*>(molt_record_open(record));
    molt_pubsub_publish(pubsub, message);
    molt_record_close(record);
}

}  // namespace

extern "C" {

// Returns the header size, or 0 if it does not fit in capacity. Protobuf puts lengths before
// contents, so the inner sizes are worked out first. For 258x144, frame_length is 14 + 37152 =
// 37166 and message_length is 1 + 3 + 37166 = 37170.
size_t rpc_frame_header_encode(uint8_t* buffer, size_t capacity, uint32_t width,
                               uint32_t height) {
    molt_check(buffer);
    const size_t data_length = size_t{width} * height;
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    molt_check(encode_frame_fields(&sizing, width, height, data_length));
    const size_t frame_length = sizing.bytes_written + data_length;
    // The 1 is the key of the frame member, a single byte because its field number is below 16.
    const size_t message_length = 1 + varint_size(frame_length) + frame_length;
    pb_ostream_t out = pb_ostream_from_buffer(buffer, capacity);
    const bool ok = pb_encode_varint(&out, message_length) &&
                    pb_encode_tag(&out, PB_WT_STRING, Quarlo_Tern_Rpc_RpcMessage_frame_tag) &&
                    pb_encode_varint(&out, frame_length) &&
                    encode_frame_fields(&out, width, height, data_length);
    return ok ? out.bytes_written : 0;
}

// The context must be the session that is to receive the frames. If a stream is already running,
// it is left as it is, whichever session owns it.
void rpc_start_virtual_display_handler(const Quarlo_Tern_Rpc_RpcMessage*, void* context) {
    auto* session = static_cast<RpcSession*>(context);
    if (g_stream) {
        MOLT_LOG_W(kTagScreen, "Already active");
        return;
    }
    uint8_t header[kHeaderCapacity];
    const size_t header_size = rpc_frame_header_encode(header, sizeof header, GUI_WIDTH, GUI_HEIGHT);
    molt_check(header_size > 0);
    // A different size is only reported; the allocation and the send below use the real one.
    if (header_size != kWireHeaderSize) {
        MOLT_LOG_W(kTagScreen,
                   "Wire header size changed: expected %u, got %u — check .proto field numbering "
                   "or nanopb version",
                   static_cast<unsigned>(kWireHeaderSize), static_cast<unsigned>(header_size));
    }
    // One block holds the struct, then the header, then one frame.
    auto* stream = static_cast<RpcScreenStream*>(
        molt_malloc(sizeof(RpcScreenStream) + header_size + kFrameBytes));
    stream->frame_buffer = reinterpret_cast<uint8_t*>(stream + 1);
    std::memcpy(stream->frame_buffer, header, header_size);
    stream->wire_header_size = header_size;
    stream->session = session;
    stream->active = true;
    stream->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    // It starts empty with a maximum of one, so a stop blocks until the thread has released it.
    stream->done_sem = molt_semaphore_alloc(1, 0);
    stream->thread = molt_thread_alloc_ex("RpcScreenStream", kStreamStack, stream_thread, stream);
    // The thread may run at once, so the fields it and the callback use, its own handle among
    // them, are set before this call.
    molt_thread_start(stream->thread);
    g_stream = stream;
}

void rpc_stop_virtual_display_handler(const Quarlo_Tern_Rpc_RpcMessage*, void*) {
    RpcScreenStream* stream = g_stream;
    // The global is cleared before the blocking stop, and a second stop request finds null and
    // does nothing.
    g_stream = nullptr;
    if (stream) {
        stream_stop(stream);
    }
}

// Stops the stream only if this session owns it and tells whether it did, so ending one session
// does not cut off another's screen.
bool rpc_screen_stream_stop_owned(RpcSession* session) {
    molt_check(session);
    RpcScreenStream* stream = g_stream;
    if (!stream || stream->session != session) {
        return false;
    }
    g_stream = nullptr;
    stream_stop(stream);
    return true;
}

RpcSession* rpc_screen_stream_session(void) { return g_stream ? g_stream->session : nullptr; }

void* rpc_screen_stream_current(void) { return g_stream; }

void rpc_session_close_handler(const Quarlo_Tern_Rpc_RpcMessage* message, void* context) {
    // Stopping comes first, so the stream thread has finished with its session before the close
    // callback runs.
    rpc_stop_virtual_display_handler(message, context);
    rpc_session_trigger_close_callback(static_cast<RpcSession*>(context));
}

void rpc_input_handler_callback(const Quarlo_Tern_Rpc_RpcMessage* message, void*) {
    molt_check(message);
    const Quarlo_Tern_Input_ButtonEvent& button = message->content.button_event;
    const uint32_t button_value = wire_value(button.button);
    const uint32_t action_value = wire_value(button.action);
    InputEvent event = {};
    if (!map_button(button_value, &event.key)) {
        MOLT_LOG_E(kTagInput, "Unknown button %lu", static_cast<unsigned long>(button_value));
        return;
    }
    if (!map_action(action_value, &event.type)) {
        MOLT_LOG_E(kTagInput, "Unknown action %lu", static_cast<unsigned long>(action_value));
        return;
    }
    // Injected keys all carry sequence 0, so a subscriber cannot tell two presses apart by it.
    event.sequence = 0;
    publish(RECORD_INPUT_EVENTS, &event);
}

void rpc_touch_handler_callback(const Quarlo_Tern_Rpc_RpcMessage* message, void*) {
    molt_check(message);
    const Quarlo_Tern_Input_TouchEvent& touch = message->content.touch_event;
    const uint32_t type_value = wire_value(touch.type);
    InputTouchEvent event = {};
    if (!map_touch(type_value, &event.type)) {
        MOLT_LOG_E(kTagInput, "Unknown touch type %lu", static_cast<unsigned long>(type_value));
        return;
    }
    // Position and pressure are passed on unscaled, so the host must send them in the units the
    // subscribers expect.
    event.x = static_cast<int32_t>(touch.x);
    event.y = static_cast<int32_t>(touch.y);
    event.pressure = static_cast<int32_t>(touch.pressure);
    publish(RECORD_INPUT_TOUCH_EVENTS, &event);
}

}  // extern "C"
