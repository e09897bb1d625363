// The echo application: the receive interrupt moves bytes into a stream buffer and raises the
// worker's flags; the worker sends the bytes back and announces idle line and line errors.
#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/stream_buffer.h>
#include <molt/core/thread.h>
#include <molt_hal/serial.h>
#include <molt_hal/serial_control.h>
#include <string.h>
#include <uart_echo/uart_echo.h>

namespace {

constexpr const char* kTag = "UartEcho";
constexpr uint32_t kWorkerStackSize = 1024;

// Worker thread flags.
enum WorkerFlag : uint32_t {
    WorkerFlagExit = 1u << 1,
    WorkerFlagRxData = 1u << 2,
    WorkerFlagRxIdle = 1u << 3,
    WorkerFlagOverrunError = 1u << 4,
    WorkerFlagFrameError = 1u << 5,
    WorkerFlagBreakError = 1u << 6,
    WorkerFlagParityError = 1u << 7,
    WorkerFlagTxComplete = 1u << 8,
};
constexpr uint32_t kWorkerFlagsAll =
    WorkerFlagExit | WorkerFlagRxData | WorkerFlagRxIdle | WorkerFlagOverrunError |
    WorkerFlagFrameError | WorkerFlagBreakError | WorkerFlagParityError | WorkerFlagTxComplete;

struct RxEventFlag {
    uint32_t event;  // MoltHalSerialRxEvent bit
    uint32_t flag;   // WorkerFlag
};
constexpr RxEventFlag kRxEventFlags[] = {
    {MoltHalSerialRxEventData, WorkerFlagRxData},
    {MoltHalSerialRxEventIdle, WorkerFlagRxIdle},
    {MoltHalSerialRxEventOverrunError, WorkerFlagOverrunError},
    {MoltHalSerialRxEventFrameError, WorkerFlagFrameError},
    {MoltHalSerialRxEventBreakError, WorkerFlagBreakError},
    {MoltHalSerialRxEventParityError, WorkerFlagParityError},
};

// What the worker sends for each line condition, in this order.
struct Announcement {
    uint32_t flag;
    const char* text;
};
constexpr Announcement kAnnouncements[] = {
    {WorkerFlagRxIdle, "\r\nDetect IDLE\r\n"},    {WorkerFlagOverrunError, "\r\nDetect ORE\r\n"},
    {WorkerFlagFrameError, "\r\nDetect FE\r\n"},  {WorkerFlagBreakError, "\r\nDetect BE\r\n"},
    {WorkerFlagParityError, "\r\nDetect PE\r\n"},
};

}  // namespace

struct UartEchoApp {
    MoltStreamBuffer* rx_stream;
    MoltThread* worker;
    MoltThreadId worker_id;
    MoltHalSerialHandle* serial;
};

namespace {

// Runs in the UART interrupt. The FIFO is always drained; what the stream buffer has no room
// for is dropped, so a flood on the line costs bytes, never the interrupt rate.
void on_rx(MoltHalSerialHandle* handle, MoltHalSerialRxEvent events, void* context) {
    auto* app = static_cast<UartEchoApp*>(context);
    if (events & (MoltHalSerialRxEventData | MoltHalSerialRxEventIdle)) {
        uint8_t chunk[UART_ECHO_CHUNK_SIZE];
        const size_t received = molt_hal_serial_rx_data_non_blocking(handle, chunk, sizeof(chunk));
        if (received > 0) {
            (void)molt_stream_buffer_send(app->rx_stream, chunk, received, 0);
        }
    }
    uint32_t flags = 0;
    for (const RxEventFlag& entry : kRxEventFlags) {
        if (events & entry.event) {
            flags |= entry.flag;
        }
    }
    if (flags) {
        molt_thread_flags_set(app->worker_id, flags);
    }
}

// Runs in the UART interrupt.
void on_tx(MoltHalSerialHandle*, MoltHalSerialTxEvent event, void* context) {
    auto* app = static_cast<UartEchoApp*>(context);
    if (event & MoltHalSerialTxEventComplete) {
        molt_thread_flags_set(app->worker_id, WorkerFlagTxComplete);
    }
}

void send_text(UartEchoApp& app, const char* text) {
    molt_hal_serial_tx(app.serial, reinterpret_cast<const uint8_t*>(text), strlen(text),
                       MoltWaitForever);
}

void echo_received(UartEchoApp& app) {
    uint8_t chunk[UART_ECHO_CHUNK_SIZE];
    for (;;) {
        const size_t size = molt_stream_buffer_receive(app.rx_stream, chunk, sizeof(chunk), 0);
        if (size == 0) {
            return;
        }
        molt_hal_serial_tx(app.serial, chunk, size, MoltWaitForever);
    }
}

int32_t uart_echo_worker(void* context) {
    auto& app = *static_cast<UartEchoApp*>(context);
    for (;;) {
        const uint32_t flags =
            molt_thread_flags_wait(kWorkerFlagsAll, MoltFlagWaitAny, MoltWaitForever);
        molt_check(!(flags & MoltFlagError));
        if (flags & WorkerFlagExit) {
            return 0;
        }
        if (flags & (WorkerFlagRxData | WorkerFlagRxIdle)) {
            echo_received(app);
        }
        for (const Announcement& announcement : kAnnouncements) {
            if (flags & announcement.flag) {
                send_text(app, announcement.text);
            }
        }
        if (flags & WorkerFlagTxComplete) {
            MOLT_LOG_I(kTag, "Transmit complete");
        }
    }
}

}  // namespace

extern "C" UartEchoApp* uart_echo_app_start(void) {
    auto* app = static_cast<UartEchoApp*>(molt_malloc(sizeof(UartEchoApp)));
    app->rx_stream = molt_stream_buffer_alloc(UART_ECHO_RX_BUFFER_SIZE, 1);
    app->worker = molt_thread_alloc_ex("UsbUartWorker", kWorkerStackSize, &uart_echo_worker, app);
    molt_thread_start(app->worker);
    // The interrupt's callbacks address the worker by id, so it runs before reception starts.
    app->worker_id = molt_thread_get_id(app->worker);

    app->serial = molt_hal_serial_control_acquire(MoltHalSerialIdUart0);
    molt_check(app->serial);
    molt_hal_serial_init(app->serial, UART_ECHO_BAUD_RATE);
    molt_hal_serial_set_config(app->serial, MoltHalSerialConfigDataBits8,
                               MoltHalSerialConfigParityNone, MoltHalSerialConfigStopBits1);
    molt_hal_serial_set_callback(app->serial, &on_tx, &on_rx, app);
    molt_hal_serial_async_rx_start(app->serial, true);
    return app;
}

extern "C" void uart_echo_app_stop(UartEchoApp* app) {
    molt_check(app);
    molt_hal_serial_async_rx_stop(app->serial);
    // The worker may be in the middle of a transmit: it ends before the port goes away.
    molt_thread_flags_set(app->worker_id, WorkerFlagExit);
    molt_thread_join(app->worker);
    molt_thread_free(app->worker);
    molt_hal_serial_deinit(app->serial);
    molt_hal_serial_control_release(app->serial);
    molt_stream_buffer_free(app->rx_stream);
    molt_free(app);
}
