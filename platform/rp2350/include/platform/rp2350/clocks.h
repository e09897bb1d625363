// Clocks: the frequencies of the chip's clocks, the clock set-up, clock output on a GPIO, PLLs,
// the ring oscillator, sleep enables, SysTick, the DWT cycle counter and the system control
// register.
#pragma once

#include <platform/rp2350/types.h>

typedef enum clock_num {
    clk_gpout0 = 0, clk_gpout1, clk_gpout2, clk_gpout3, clk_ref, clk_sys, clk_peri, clk_hstx,
    clk_usb, clk_adc, CLK_COUNT
} clock_handle_t;

// Sources of the clock outputs (CLK_GPOUTx auxiliary sources).
enum {
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLKSRC_PLL_SYS = 0,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLKSRC_PLL_USB = 3,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLKSRC_PLL_USB_PRIMARY_REF_OPCG = 4,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_ROSC_CLKSRC = 5,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_XOSC_CLKSRC = 6,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_LPOSC_CLKSRC = 7,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_SYS = 8,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_USB = 9,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_ADC = 10,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_REF = 11,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_PERI = 12,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_HSTX = 13,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_OTP_CLK2FC = 14,
};

// Ring oscillator.
typedef struct {
    io_rw_32 ctrl;     // 0x00: ENABLE field bits 23..12 (0xfab enable, 0xd1e disable)
    io_rw_32 freqa, freqb, random, dormant, div, phase;
    io_rw_32 status;   // 0x1c: STABLE 31, BADWRITE 24 (write 1 to clear), ENABLED 12
} rosc_hw_t;
#define ROSC_CTRL_ENABLE_LSB 12
#define ROSC_CTRL_ENABLE_BITS 0x00fff000u
#define ROSC_CTRL_ENABLE_VALUE_ENABLE 0xfabu
#define ROSC_CTRL_ENABLE_VALUE_DISABLE 0xd1eu
#define ROSC_STATUS_STABLE_BITS 0x80000000u
#define ROSC_STATUS_BADWRITE_BITS 0x01000000u
#define ROSC_STATUS_ENABLED_BITS 0x00001000u

// Clock block registers used for sleep.
typedef struct {
    io_rw_32 sleep_en0;
    io_rw_32 sleep_en1;
} clocks_sleep_hw_t;

// Cortex-M33 core registers.
typedef struct {
    io_rw_32 csr;  // SysTick control: ENABLE bit 0
    io_rw_32 rvr, cvr, calib;
} systick_hw_t;
#define M33_SYST_CSR_ENABLE_BITS 0x1u
typedef struct {
    io_rw_32 demcr;       // TRCENA bit 24, MON_EN bit 16
    io_rw_32 dwt_ctrl;    // CYCCNTENA bit 0
    io_rw_32 dwt_cyccnt;  // counts clk_sys cycles while enabled
    io_rw_32 scr;         // system control: SLEEPDEEP bit 2
} m33_hw_t;
#define M33_DEMCR_TRCENA_BITS 0x01000000u
#define M33_DEMCR_MON_EN_BITS 0x00010000u
#define M33_DWT_CTRL_CYCCNTENA_BITS 0x1u
#define M33_SCR_SLEEPDEEP_BITS 0x4u

#ifdef __cplusplus
extern "C" {
#endif
extern rosc_hw_t* const rosc_hw;
extern clocks_sleep_hw_t* const clocks_sleep_hw;
extern systick_hw_t* const systick_hw;
extern m33_hw_t* const m33_hw;

uint32_t clock_get_hz(clock_handle_t clock);
// The start-up clock configuration (clk_sys 150 MHz from PLL_SYS, clk_peri = clk_sys,
// clk_usb and clk_adc 48 MHz from PLL_USB, clk_ref 12 MHz from the crystal).
void runtime_init_clocks(void);
// Runs `clock` from `src`/`auxsrc` at `freq_hz`, undivided.
bool clock_configure_undivided(clock_handle_t clock, uint32_t src, uint32_t auxsrc,
                               uint32_t freq_hz);
void clock_stop(clock_handle_t clock);
// Outputs clock source `src` on a clock-output GPIO (13 on this board) divided by int + frac/65536.
void clock_gpio_init_int_frac16(uint gpio, uint src, uint32_t div_int, uint16_t div_frac16);

typedef enum { pll_sys_num = 0, pll_usb_num = 1 } pll_t;
#define pll_sys pll_sys_num
#define pll_usb pll_usb_num
void pll_deinit(pll_t pll);

#ifdef __cplusplus
}
#endif
