// Board support of the T2 board: bring-up, the application processor's power control and the
// display supply. The expanders, SARADC output and standard I/O have their own headers.
#pragma once

#include <stdbool.h>

#include <molt_bsp/expander.h>
#include <molt_bsp/saradc.h>
#include <molt_bsp/stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Board bring-up, once, after the hardware layer and before any service: expanders, display
 * supply, standard I/O, SARADC output. */
void molt_bsp_init(void);

/* Powers the application processor (outputs |= 0x1100) and hands it the main expander. */
void molt_bsp_linux_start(void);
/* Sets (outputs |= 0x9100) or clears (bit 15 only) the maskrom strap; hands over control. */
void molt_bsp_linux_maskrom(bool enable);
/* Removes the application processor's power: the main board reset. */
void molt_bsp_linux_reset(void);
/* True when both USB2.0_SEL and VCC5V0_SYS_S5_EN read back high. */
bool molt_bsp_linux_is_load(void);

/* Brings up the display's VCI supply (TPS62868x on the control bus at 0x47, 3.3 V). Once. */
void molt_bsp_vci_init(void);

#ifdef __cplusplus
}
#endif
