/*
 * Carries a shell over a serial port through a two-ended pipe: the service keeps one end and the
 * shell gets the other. The receive interrupt writes input into the pipe directly, while output is
 * taken from the pipe on the service's event loop, in short rounds started by event bits. Enable
 * and disable requests arrive from other threads as queued messages and run on that same loop, so
 * one thread builds and tears down the pipe and the shell. The interrupt shares the pipe pointer
 * and the overrun count with the loop.
 */
#include <cli/cli.h>
#include <cli_service/cli_main_motd.h>
#include <cli_service/cli_uart.h>
#include <cli/shell/cli_shell.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>
#include <molt_hal/serial.h>
#include <molt_hal/serial_control.h>
#include <toolbox/pipe.h>

#define TAG "CliUart"

namespace {

constexpr size_t kPipeSize = 1024;
constexpr size_t kRxChunk = 32;
// Limits one output round, so that messages and other events get their turn during a long output.
constexpr size_t kTxBytesPerEvent = 31;
constexpr uint32_t kMessageQueueLength = 5;

enum CliUartMessageType : uint8_t {
    CliUartMessageTypeEnable = 0,
    CliUartMessageTypeDisable = 1,
};

struct CliUartMessage {
    CliUartMessageType type;
    // Created locked by the sender, unlocked by on_message, then freed by the sender.
    MoltApiLock api_lock;
};

}  // namespace

struct CliUart {
    CliRegistry* registry;
    MoltEventLoop* event_loop;
    MoltHalSerialHandle* uart_handle;
    MoltMessageQueue* message_queue;
    bool is_enabled;
    // Set while a round has stopped at a full transmitter and the transmit interrupt is to
    // continue it.
    volatile bool is_transmitting;
    MoltEventFlag* event_flag;
    CliShell* cli_shell;
    // Null while disabled; the receive interrupt tests it before using the pipe.
    PipeSide* own_pipe;
    volatile uint32_t overruns;  // counted in the serial interrupt
    // The value of overruns at the last log line; the event loop alone uses it.
    uint32_t overruns_reported;
};

namespace {

void set_event(CliUart* uart, uint32_t events) {
    uint32_t result = molt_event_flag_set(uart->event_flag, events);
    if (result & MoltFlagError) {
        MOLT_LOG_E(TAG, "Failed to set event flag, error code: 0x%08lX",
                   static_cast<unsigned long>(result));
    }
}

// Serial interrupt: received bytes go straight into the pipe, never more than it has room for.
// Before the transport is enabled the bytes stay with the serial driver.
void on_serial_rx(MoltHalSerialHandle* handle, MoltHalSerialRxEvent events, void* context) {
    auto* uart = static_cast<CliUart*>(context);
    if (events & MoltHalSerialRxEventOverrunError) {
        // A count is kept beside the event bit because several overruns before the loop runs merge
        // into one bit.
        uart->overruns = uart->overruns + 1;
        set_event(uart, CliUartEventOverrun);
    }
    PipeSide* pipe = uart->own_pipe;
    if (pipe && (events & (MoltHalSerialRxEventData | MoltHalSerialRxEventIdle))) {
        size_t room = pipe_spaces_available(pipe);
        // With 10 bytes free only 10 are requested, with 500 free 32. The pipe must take
        // everything that was read, as the check below insists, since there is nowhere to keep a
        // remainder.
        size_t wanted = room < kRxChunk ? room : kRxChunk;
        if (wanted > 0) {
            uint8_t buffer[kRxChunk];
            size_t count = molt_hal_serial_rx_data_non_blocking(handle, buffer, wanted);
            if (count > 0) {
                molt_check(count <= wanted);
                molt_check(pipe_send(pipe, buffer, count) == count);
            }
        }
    }
    set_event(uart, CliUartEventRx);
}

void on_serial_tx(MoltHalSerialHandle*, MoltHalSerialTxEvent, void* context) {
    set_event(static_cast<CliUart*>(context), CliUartEventTxDone);
}

void on_pipe_data(PipeSide*, void* context) {
    auto* uart = static_cast<CliUart*>(context);
    // While output is waiting for the transmitter, the TxDone event continues it and picks up the
    // new bytes as well.
    if (!uart->is_transmitting) {
        set_event(uart, CliUartEventTx);
    }
}

// Sends at most 31 bytes per call and ends in one of three ways. A full transmitter leaves the
// flag set and TxDone continues; an empty pipe clears the flag and the next data starts a new
// round; a spent budget with bytes left raises Tx again. If the transmitter keeps up, 100 waiting
// bytes go out as 31, 31, 31 and 7.
void transmit_from_pipe(CliUart* uart) {
    PipeSide* pipe = uart->own_pipe;
    if (!pipe) {
        return;
    }
    for (size_t sent = 0; sent < kTxBytesPerEvent; sent++) {
        // Tested before a byte is taken from the pipe, because a byte once taken could not be put
        // back.
        if (!molt_hal_serial_tx_ready(uart->uart_handle)) {
            // The transmit-complete interrupt resumes.
            uart->is_transmitting = true;
            return;
        }
        if (pipe_bytes_available(pipe) == 0) {
            break;
        }
        uint8_t byte = 0;
        molt_check(pipe_receive(pipe, &byte, 1) == 1);
        molt_hal_serial_tx_non_blocking(uart->uart_handle, byte);
    }
    // on_pipe_data raises no event while the flag is set, so leaving it set here could stall later
    // output.
    uart->is_transmitting = false;
    if (pipe_bytes_available(pipe) > 0) {
        // The FIFO kept up with this round (the transmit interrupt only comes when its level
        // falls through the trigger level, so it may never come): go on in the next round.
        set_event(uart, CliUartEventTx);
    }
}

void on_event(void*, void* context) {
    auto* uart = static_cast<CliUart*>(context);
    // The bits are taken and cleared before the work, so an event raised meanwhile leads to
    // another pass instead of being wiped at the end.
    uint32_t events = molt_event_flag_clear(uart->event_flag, CliUartEventAll);
    if (events & MoltFlagError) {
        MOLT_LOG_E(TAG, "Error while waiting for event flag, error code: 0x%08lX",
                   static_cast<unsigned long>(events));
        return;
    }
    if (events & CliUartEventOverrun) {
        // Read once, since the interrupt may raise it at any moment and both log figures and the
        // stored mark must agree. With 5 counted and 3 reported, the log says 2 new, 5 in all.
        const uint32_t total = uart->overruns;
        MOLT_LOG_W(TAG, "Receive overrun: input lost (%lu new, %lu in all)",
                   static_cast<unsigned long>(total - uart->overruns_reported),
                   static_cast<unsigned long>(total));
        uart->overruns_reported = total;
    }
    if (events & (CliUartEventTxDone | CliUartEventTx)) {
        transmit_from_pipe(uart);
    }
}

void enable(CliUart* uart) {
    if (uart->is_enabled) {
        return;
    }
    MOLT_LOG_D(TAG, "Enabling");
    uart->is_enabled = true;
    PipeSideBundle bundle = pipe_alloc(kPipeSize, 1);
    pipe_attach_to_event_loop(bundle.alices_side, uart->event_loop);
    pipe_set_callback_context(bundle.alices_side, uart);
    pipe_set_data_arrived_callback(bundle.alices_side, on_pipe_data, MoltEventLoopEventFlagEdge);
    // Set after the pipe has its callback: from this line on the receive interrupt writes into it,
    // and input waits there until the shell reads.
    uart->own_pipe = bundle.alices_side;
    uart->cli_shell =
        cli_shell_alloc(cli_main_motd, nullptr, bundle.bobs_side, uart->registry, nullptr);
    // The shell's end of the pipe is left to the shell, which is why disable frees the service's
    // end alone.
    cli_shell_free_pipe_on_exit(uart->cli_shell);
    cli_shell_set_prompt(uart->cli_shell, "control");
    cli_shell_start(uart->cli_shell);
}

void disable(CliUart* uart) {
    if (!uart->is_enabled) {
        return;
    }
    MOLT_LOG_D(TAG, "Disabling");
    uart->is_enabled = false;
    PipeSide* pipe = uart->own_pipe;
    // Cleared before the pipe is freed, so that a receive interrupt from here on leaves the pipe
    // alone.
    uart->own_pipe = nullptr;
    pipe_detach_from_event_loop(pipe);
    // Freed ahead of the join: losing the other end is the only sign this function gives the shell
    // to finish.
    pipe_free(pipe);
    cli_shell_join(uart->cli_shell);
    cli_shell_free(uart->cli_shell);
    uart->cli_shell = nullptr;
    uart->is_transmitting = false;
}

void on_message(void* object, void* context) {
    auto* uart = static_cast<CliUart*>(context);
    CliUartMessage message;
    if (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0) !=
        MoltStatusOk) {
        return;
    }
    if (message.type == CliUartMessageTypeEnable) {
        enable(uart);
    } else {
        disable(uart);
    }
    // Unlocked after the work, and also when the request changed nothing, because the sender is
    // waiting on it.
    molt_api_lock_unlock(message.api_lock);
}

// Runs on the caller's thread and blocks until the event loop has handled the message; called from
// that loop itself, it would never return.
void send_message(CliUart* uart, CliUartMessageType type) {
    molt_check(uart);
    CliUartMessage message = {type, molt_api_lock_alloc_locked()};
    molt_check(molt_message_queue_put(uart->message_queue, &message, MoltWaitForever) ==
               MoltStatusOk);
    molt_api_lock_wait_unlock_and_free(message.api_lock);
}

}  // namespace

int32_t cli_uart_srv(void*) {
    CliUart* uart = molt::make<CliUart>();
    // The registry is held for the service's whole life.
    uart->registry = static_cast<CliRegistry*>(molt_record_open(RECORD_CLI));
    uart->event_loop = molt_event_loop_alloc();
    uart->event_flag = molt_event_flag_alloc();
    molt_event_loop_subscribe_event_flag(
        uart->event_loop, uart->event_flag,
        static_cast<MoltEventLoopEvent>(MoltEventLoopEventIn | MoltEventLoopEventFlagEdge),
        on_event, uart);
    uart->message_queue = molt_message_queue_alloc(kMessageQueueLength, sizeof(CliUartMessage));
    molt_event_loop_subscribe_message_queue(uart->event_loop, uart->message_queue,
                                            MoltEventLoopEventIn, on_message, uart);
    uart->is_enabled = false;
    uart->is_transmitting = false;

    uart->uart_handle = molt_hal_serial_control_acquire(MoltHalSerialIdUart1);
    molt_check(uart->uart_handle);
    molt_hal_serial_init(uart->uart_handle, CLI_UART_BAUD_RATE);
    // The interrupts set event bits on this object, so the event flag has to exist by now.
    molt_hal_serial_set_callback(uart->uart_handle, on_serial_tx, on_serial_rx, uart);
    // Line errors are reported too, so that overruns are seen.
    molt_hal_serial_async_rx_start(uart->uart_handle, true);

    // Published last, because a client may send a message as soon as it can open the record.
    molt_record_create(RECORD_CLI_UART, uart);
    molt_event_loop_run(uart->event_loop);
    molt_crash("CliUart: event loop ended");
}

void cli_uart_enable(CliUart* uart) {
    send_message(uart, CliUartMessageTypeEnable);
}
void cli_uart_disable(CliUart* uart) {
    send_message(uart, CliUartMessageTypeDisable);
}

uint32_t cli_uart_get_overrun_count(CliUart* uart) {
    molt_check(uart);
    // Reads the interrupt's counter directly, so the result can be ahead of the last logged total.
    return uart->overruns;
}
