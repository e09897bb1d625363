// Between the device core, the CDC class and the controller driver.
#pragma once

#include <stdint.h>

#include <tusb.h>

namespace tusb {

// ---- controller driver (dcd_rp2350.cpp) ----
// Events the interrupt collected, taken in one piece by the stack thread.
struct DcdEvents {
    bool unplugged = false;
    bool bus_reset = false;
    bool suspend = false;
    bool resume = false;
    bool setup = false;
    uint8_t setup_packet[8] = {};
    uint32_t done = 0;            // transfers finished: bit 2n endpoint n IN, 2n + 1 OUT
    uint16_t done_length[32] = {};
};

void dcd_init();
// Blocks until events are pending or `timeout_ms` passes; returns whether any were taken.
bool dcd_wait_events(uint32_t timeout_ms, DcdEvents& events);
void dcd_edpt_open(uint8_t ep_addr, tusb_xfer_type_t type, uint16_t max_packet_size);
void dcd_edpt_close_all();
// Starts a transfer of `length` bytes (IN from `buffer`, OUT into it); the buffer stays in use
// until the transfer finishes. False when the endpoint is busy or not open.
bool dcd_edpt_xfer(uint8_t ep_addr, uint8_t* buffer, uint16_t length);
bool dcd_edpt_busy(uint8_t ep_addr);
void dcd_edpt_stall(uint8_t ep_addr);
void dcd_edpt_clear_stall(uint8_t ep_addr);
bool dcd_edpt_stalled(uint8_t ep_addr);
// The address takes effect when the status stage of the current control transfer finishes.
void dcd_set_address(uint8_t address);

constexpr unsigned ep_index(uint8_t ep_addr) {
    return (ep_addr & 0x0Fu) * 2u + ((ep_addr & 0x80u) ? 0u : 1u);
}

// ---- device core (usbd.cpp) ----
bool usbd_mounted();

// ---- CDC class (cdc_device.cpp) ----
void cdcd_reset();
// Binds to the function whose communication interface is `itf_num` with its endpoints.
void cdcd_open(uint8_t comm_itf, uint8_t notify_ep, uint8_t out_ep, uint8_t in_ep);
bool cdcd_owns_interface(uint8_t itf_num);
// A class request to the function's interfaces. Returns false to stall. For requests with a
// data stage from the host, `data` holds it (the core calls again after the data stage).
enum class ControlStage { Setup, Data };
bool cdcd_control(ControlStage stage, const uint8_t setup[8], uint8_t* data, uint16_t* in_length);
void cdcd_xfer_complete(uint8_t ep_addr, uint16_t length);
// The bus is usable again (resumed): endpoints left idle while it was not are started.
void cdcd_bus_active();

}  // namespace tusb
