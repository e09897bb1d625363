// The board's two PCAL6416 I/O expanders behind a small functional interface.
//
// Control expander (control bus, 0x20): pins 0..12 the key lines (active low, bit = InputKey),
// pins 13..15 the power of the three status LED strings. Main expander (main bus, 0x20): port 0
// seven active-low interrupt and status inputs of the power parts, port 1 eight outputs that
// switch supply rails, USB paths and the application processor's maskrom strap.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MoltCallback)(void* context);

typedef enum {
    MoltBspDeviceExpanderControl = 1,
    MoltBspDeviceExpanderMain = 2,
    MoltBspDeviceAllInit = 3,
} MoltBspDevice;

typedef enum {
    MoltBspControlExpanderMainMcu = 0,
    MoltBspControlExpanderMainCpu = 1,
} MoltBspControlExpanderMain;

/* Control expander outputs. */
typedef enum {
    StatusLedPowerLine3 = 0x2000,
    StatusLedPowerLine2 = 0x4000,
    StatusLedPowerLine1 = 0x8000,
} StatusLedPower;
#define StatusLedPowerMask 0xE000u
#define MOLT_BSP_EXPANDER_KEY_MASK 0x1FFFu

/* Main expander port 0 inputs (active low). */
typedef enum {
    InputExpMainGpio5v0Flt = 0x01,
    InputExpMainGpio3v3Flt = 0x02,
    InputExpMainBq2579xInt = 0x04,
    InputExpMainFusb302Int = 0x08,
    InputExpMainMuxVconnFault = 0x10,
    InputExpMainTypeCUpSwPg = 0x20,
    InputExpMainTypeAUpSwPg = 0x40,
} InputExpMain;
#define InputExpMainInputMask 0xFFu

/* Main expander outputs (1 = line high). Bit 7 (nMUX_EN) is named but stays an input. */
typedef enum {
    OutputExpMainNMuxEn = 0x0080,
    OutputExpMainUsb20Sel = 0x0100,
    OutputExpMainHubPwrEn = 0x0200,
    OutputExpMainTypeAUpSwEn = 0x0400,
    OutputExpMainVcc5v0DevS0En = 0x0800,
    OutputExpMainVcc5v0SysS5En = 0x1000,
    OutputExpMainGpio5v0En = 0x2000,
    OutputExpMainGpio3v3En = 0x4000,
    OutputExpMainMaskromEn = 0x8000,
} OutputExpMain;
#define OutputExpMainMask 0xFF00u

/* Creates and configures both expanders and starts "ExpanderMainWorker". Once. */
void molt_bsp_expander_init(void);
/* True only if both answered; `device` (may be none) receives the MoltBspDevice bits. */
bool molt_bsp_expander_is_initialized(MoltBspDevice* device);

/* The key lines (0 = held). 0x1FFF (all released) on a bus failure, 0 without the chip. */
uint16_t molt_bsp_expander_control_read_buttons(void);
/* The callback runs in interrupt context on every falling edge of the control interrupt line. */
void molt_bsp_expander_control_attach_buttons_callback(MoltCallback callback, void* context);
void molt_bsp_expander_control_led_power(uint16_t led_mask);

/* The present level of every output (masked with 0xFF00). 0 when the read fails or the chip is
 * missing: a failed read never reports outputs as on. */
uint16_t molt_bsp_expander_main_read_output(void);
/* The same, telling failure apart: false (and `*output` untouched) when nothing was read. */
bool molt_bsp_expander_main_read_output_ex(uint16_t* output);
/* Writes output_mask AND 0xFF00. False on a bus failure or without the chip. */
bool molt_bsp_expander_main_write_output(uint16_t output_mask);
void molt_bsp_expander_main_set_control(MoltBspControlExpanderMain control);
MoltBspControlExpanderMain molt_bsp_expander_main_get_control(void);

void molt_bsp_expander_main_attach_gpio_5v0_flt_callback(MoltCallback callback, void* context);
void molt_bsp_expander_main_attach_gpio_3v3_flt_callback(MoltCallback callback, void* context);
void molt_bsp_expander_main_attach_bq2579x_callback(MoltCallback callback, void* context);
void molt_bsp_expander_main_attach_fusb302_callback(MoltCallback callback, void* context);
void molt_bsp_expander_main_attach_mux_vconn_fault_callback(MoltCallback callback, void* context);
void molt_bsp_expander_main_attach_type_c_up_sw_pg_callback(MoltCallback callback, void* context);
void molt_bsp_expander_main_attach_type_a_up_sw_pg_callback(MoltCallback callback, void* context);

/* Resets the main board (about 60 ms) and returns the main expander to its reset state: control
 * Mcu, outputs 0x0800. */
void molt_bsp_main_reset(void);

#ifdef __cplusplus
}
#endif
