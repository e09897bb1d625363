/*
 * Bridges a USB serial interface and a shell through a pipe, with a new pipe and shell for each
 * connection. The USB callbacks set event bits, and the service's event loop answers them by
 * moving packets between port and pipe or by opening and ending sessions. Enable and disable
 * requests come in as queued messages on the same loop; they install or remove the USB callbacks,
 * while a session itself begins with a connected event. Output runs as a chain in which each
 * finished packet asks for the next.
 */
#include <cli/cli.h>
#include <cli_service/cli_main_motd.h>
#include <cli_service/cli_vcp.h>
#include <cli/shell/cli_shell.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>
#include <molt_hal/usb_cdc.h>
#include <toolbox/pipe.h>

#define TAG "CliVcp"

namespace {

constexpr uint8_t kCdcInterface = 0;
constexpr size_t kPacketSize = 63;  // bytes moved per step, each way
constexpr size_t kPipeSize = 1008;
constexpr uint32_t kShellStartDelayMs = 33;
constexpr uint32_t kMessageQueueLength = 5;
constexpr uint8_t kLineStateDtr = 1 << 0;

enum CliVcpMessageType : uint8_t {
    CliVcpMessageTypeEnable = 0,
    CliVcpMessageTypeDisable = 1,
};

struct CliVcpMessage {
    CliVcpMessageType type;
    // The sender waits on this lock and frees it; on_message only unlocks it.
    MoltApiLock api_lock;
};

}  // namespace

struct CliVcp {
    MoltEventLoop* event_loop;
    MoltMessageQueue* message_queue;
    MoltEventFlag* event_flag;
    bool is_enabled;
    bool is_connected;
    PipeSide* own_pipe;
    // The shell's end of the pipe, kept because disconnect frees it here once the shell is gone.
    PipeSide* shell_pipe;
    // Set from the first packet until a completion finds the pipe empty; on_pipe_data raises no
    // event in the meantime.
    volatile bool is_currently_transmitting;
    // Held open for the length of a session, not for the service's whole life.
    CliRegistry* main_registry;
    CliShell* shell;
};

namespace {

void set_event(CliVcp* vcp, uint32_t events) {
    uint32_t result = molt_event_flag_set(vcp->event_flag, events);
    if (result & MoltFlagError) {
        MOLT_LOG_E(TAG, "Failed to set event flag, error code: 0x%08lX",
                   static_cast<unsigned long>(result));
    }
}

// CDC callbacks: any context, they only set event bits.
void on_cdc_tx(void* context) {
    set_event(static_cast<CliVcp*>(context), CliVcpEventTxDone);
}
void on_cdc_rx(void* context) {
    set_event(static_cast<CliVcp*>(context), CliVcpEventRx);
}
void on_cdc_state(void* context, uint8_t state) {
    // Other states are ignored, as a session is started by the DTR line alone.
    if (state == 0) {
        set_event(static_cast<CliVcp*>(context), CliVcpEventDisconnected);
    }
}
void on_cdc_line_state(void* context, uint8_t state) {
    // A state of 3 contains the DTR bit and connects; 2 lacks it and disconnects.
    set_event(static_cast<CliVcp*>(context),
              (state & kLineStateDtr) ? CliVcpEventConnected : CliVcpEventDisconnected);
}

const CdcCallbacks kCdcCallbacks = {
    .tx_ep_callback = on_cdc_tx,
    .rx_ep_callback = on_cdc_rx,
    .state_callback = on_cdc_state,
    .ctrl_line_callback = on_cdc_line_state,
    .config_callback = nullptr,
};

// Host to shell: as much as the pipe surely takes, only real bytes (the port answers a
// negative count when it has nothing).
void receive_into_pipe(CliVcp* vcp) {
    // Room for a full packet is required before the port is read, because bytes already read could
    // not be kept anywhere else. With 62 bytes free nothing is read, and on_pipe_space tries again
    // after the shell has taken some.
    if (!vcp->own_pipe || pipe_spaces_available(vcp->own_pipe) < kPacketSize) {
        return;
    }
    uint8_t buffer[kPacketSize];
    int32_t count = molt_hal_cdc_receive(kCdcInterface, buffer, kPacketSize);
    if (count <= 0) {
        return;
    }
    size_t length =
        static_cast<size_t>(count) < kPacketSize ? static_cast<size_t>(count) : kPacketSize;
    molt_check(pipe_send(vcp->own_pipe, buffer, length) == length);
}

// Shell to host: one packet per call; the transmission's completion asks for the next.
void transmit_from_pipe(CliVcp* vcp) {
    if (!vcp->own_pipe) {
        return;
    }
    size_t available = pipe_bytes_available(vcp->own_pipe);
    // The chain ends here. Lowering the flag lets on_pipe_data start it again when the shell next
    // writes.
    if (available == 0) {
        vcp->is_currently_transmitting = false;
        return;
    }
    vcp->is_currently_transmitting = true;
    uint8_t buffer[kPacketSize];
    // With 150 bytes waiting, three calls send 63, 63 and 24; the call after the last completion
    // finds the pipe empty.
    size_t length = available < kPacketSize ? available : kPacketSize;
    length = pipe_receive(vcp->own_pipe, buffer, length);
    molt_hal_cdc_send(kCdcInterface, buffer, length);
}

void on_pipe_data(PipeSide*, void* context) {
    auto* vcp = static_cast<CliVcp*>(context);
    if (!vcp->is_currently_transmitting) {
        set_event(vcp, CliVcpEventTx);
    }
}

// Picks up input that receive_into_pipe left at the port for lack of room, without depending on
// another receive event.
void on_pipe_space(PipeSide*, void* context) {
    receive_into_pipe(static_cast<CliVcp*>(context));
}

// Expects that no session is open, which on_event checks; otherwise the pipe and shell pointers of
// the running session would be overwritten.
void connect(CliVcp* vcp) {
    MOLT_LOG_D(TAG, "Connected");
    vcp->is_connected = true;
    vcp->is_currently_transmitting = false;
    // What the host sent before this session began (typed into a closed one) is not its input.
    molt_hal_cdc_receive_flush(kCdcInterface);
    vcp->main_registry = static_cast<CliRegistry*>(molt_record_open(RECORD_CLI));
    PipeSideBundle bundle = pipe_alloc(kPipeSize, 1);
    vcp->own_pipe = bundle.alices_side;
    vcp->shell_pipe = bundle.bobs_side;
    pipe_attach_to_event_loop(vcp->own_pipe, vcp->event_loop);
    pipe_set_callback_context(vcp->own_pipe, vcp);
    // Both callbacks are in place before the shell starts, so its banner already triggers the
    // first transmission.
    pipe_set_data_arrived_callback(vcp->own_pipe, on_pipe_data, MoltEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(vcp->own_pipe, on_pipe_space, MoltEventLoopEventFlagEdge);
    // The whole event loop stands still during this delay, so requests and events wait until the
    // session is set up.
    molt_delay_ms(kShellStartDelayMs);
    vcp->shell =
        cli_shell_alloc(cli_main_motd, nullptr, vcp->shell_pipe, vcp->main_registry, nullptr);
    cli_shell_set_prompt(vcp->shell, "control");
    cli_shell_start(vcp->shell);
}

// Expects an open session. The order follows who still uses what: the service's pipe end goes
// first so that the shell notices the end of the session, and the join then waits until the shell
// has finished.
void disconnect(CliVcp* vcp) {
    MOLT_LOG_D(TAG, "Disconnected");
    vcp->is_connected = false;
    pipe_detach_from_event_loop(vcp->own_pipe);
    pipe_free(vcp->own_pipe);
    vcp->own_pipe = nullptr;
    cli_shell_join(vcp->shell);
    cli_shell_free(vcp->shell);
    vcp->shell = nullptr;
    // The shell could use the registry and its pipe end until it was joined, so both are released
    // only now.
    molt_record_close(RECORD_CLI);
    vcp->main_registry = nullptr;
    pipe_free(vcp->shell_pipe);
    vcp->shell_pipe = nullptr;
    vcp->is_currently_transmitting = false;
}

void on_event(void*, void* context) {
    auto* vcp = static_cast<CliVcp*>(context);
    // Clearing before the work keeps events that arrive during the handling for another pass.
    uint32_t events = molt_event_flag_clear(vcp->event_flag, CliVcpEventAll);
    if (events & MoltFlagError) {
        MOLT_LOG_E(TAG, "Error while waiting for event flag, error code: 0x%08lX",
                   static_cast<unsigned long>(events));
        return;
    }
    if (events & CliVcpEventRx) {
        receive_into_pipe(vcp);
    }
    if (events & (CliVcpEventTx | CliVcpEventTxDone)) {
        transmit_from_pipe(vcp);
    }
    // Disconnecting comes before connecting: if the host closed and reopened the port between two
    // passes, both bits are set, and the old session is replaced by a fresh one in this pass.
    if ((events & CliVcpEventDisconnected) && vcp->is_connected) {
        disconnect(vcp);
    }
    if ((events & CliVcpEventConnected) && !vcp->is_connected) {
        connect(vcp);
    }
}

void on_message(void* object, void* context) {
    auto* vcp = static_cast<CliVcp*>(context);
    CliVcpMessage message;
    if (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0) !=
        MoltStatusOk) {
        return;
    }
    // Testing the current state makes a repeated request harmless: it falls through both branches
    // and is still acknowledged below.
    if (message.type == CliVcpMessageTypeEnable && !vcp->is_enabled) {
        MOLT_LOG_D(TAG, "Enabling");
        vcp->is_enabled = true;
        molt_hal_usb_cdc_init();
        // From here on the host can start a session by raising DTR; enabling alone creates no
        // shell.
        molt_hal_cdc_set_callbacks(kCdcInterface, &kCdcCallbacks, vcp);
    } else if (message.type == CliVcpMessageTypeDisable && vcp->is_enabled) {
        MOLT_LOG_D(TAG, "Disabling");
        vcp->is_enabled = false;
        molt_hal_cdc_set_callbacks(kCdcInterface, nullptr, nullptr);
        molt_hal_usb_cdc_deinit();
    }
    molt_api_lock_unlock(message.api_lock);
}

// Waits on the caller's thread until on_message has unlocked the message, so it must not be called
// from the service's own event loop, which would then wait for itself.
void send_message(CliVcp* vcp, CliVcpMessageType type) {
    molt_check(vcp);
    CliVcpMessage message = {type, molt_api_lock_alloc_locked()};
    molt_check(molt_message_queue_put(vcp->message_queue, &message, MoltWaitForever) ==
               MoltStatusOk);
    molt_api_lock_wait_unlock_and_free(message.api_lock);
}

}  // namespace

int32_t cli_vcp_srv(void*) {
    CliVcp* vcp = molt::make<CliVcp>();
    vcp->event_loop = molt_event_loop_alloc();
    vcp->message_queue = molt_message_queue_alloc(kMessageQueueLength, sizeof(CliVcpMessage));
    molt_event_loop_subscribe_message_queue(vcp->event_loop, vcp->message_queue,
                                            MoltEventLoopEventIn, on_message, vcp);
    vcp->event_flag = molt_event_flag_alloc();
    molt_event_loop_subscribe_event_flag(
        vcp->event_loop, vcp->event_flag,
        static_cast<MoltEventLoopEvent>(MoltEventLoopEventIn | MoltEventLoopEventFlagEdge),
        on_event, vcp);
    vcp->is_enabled = false;
    vcp->is_connected = false;
    vcp->is_currently_transmitting = false;
    // The loop, queue and flag exist by now, so a client that opens the record can send its
    // request at once.
    molt_record_create(RECORD_CLI_VCP, vcp);
    molt_event_loop_run(vcp->event_loop);
    // Nothing here stops the loop, so a return from it is treated as fatal.
    molt_crash("CliVcp: event loop ended");
}

// Returns once the callbacks are installed, which may be long before a host opens the port.
void cli_vcp_enable(CliVcp* vcp) {
    send_message(vcp, CliVcpMessageTypeEnable);
}
void cli_vcp_disable(CliVcp* vcp) {
    send_message(vcp, CliVcpMessageTypeDisable);
}
