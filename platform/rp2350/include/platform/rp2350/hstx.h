// The HSTX block: the control registers (CSR and the per-pin bit crossbar BIT0..7 for GPIO
// 12..19) and the FIFO (status and the word to push), paced for DMA by DREQ_HSTX.
#pragma once

#include <platform/rp2350/types.h>

typedef struct {
    io_rw_32 csr;
    io_rw_32 bit[8];
    io_rw_32 expand_shift;
    io_rw_32 expand_tmds;
} hstx_ctrl_hw_t;

typedef struct {
    io_rw_32 stat;  // LEVEL 7:0, FULL 8, EMPTY 9, WOF 10 (write 1 to clear)
    io_wo_32 fifo;  // push one word
} hstx_fifo_hw_t;

#define HSTX_CTRL_CSR_EN_BITS 0x00000001u
#define HSTX_CTRL_CSR_EXPAND_EN_BITS 0x00000002u
#define HSTX_CTRL_CSR_SHIFT_LSB 8u
#define HSTX_CTRL_CSR_N_SHIFTS_LSB 16u
#define HSTX_CTRL_CSR_CLKPHASE_LSB 24u
#define HSTX_CTRL_CSR_CLKDIV_LSB 28u
#define HSTX_CTRL_BIT0_SEL_P_LSB 0u
#define HSTX_CTRL_BIT0_SEL_N_LSB 8u
#define HSTX_CTRL_BIT0_INV_BITS 0x00010000u
#define HSTX_CTRL_BIT0_CLK_BITS 0x00020000u
#define HSTX_FIFO_STAT_LEVEL_BITS 0x000000ffu
#define HSTX_FIFO_STAT_FULL_BITS 0x00000100u
#define HSTX_FIFO_STAT_EMPTY_BITS 0x00000200u
#define HSTX_FIFO_STAT_WOF_BITS 0x00000400u
// Sources of clk_hstx (CLK_HSTX_CTRL AUXSRC), for clock_configure_undivided.
#define CLOCKS_CLK_HSTX_CTRL_AUXSRC_VALUE_CLK_SYS 0u
#define CLOCKS_CLK_HSTX_CTRL_AUXSRC_VALUE_CLKSRC_PLL_SYS 1u
#define CLOCKS_CLK_HSTX_CTRL_AUXSRC_VALUE_CLKSRC_PLL_USB 2u

#ifdef __cplusplus
extern "C" {
#endif
extern hstx_ctrl_hw_t* const hstx_ctrl_hw;
extern hstx_fifo_hw_t* const hstx_fifo_hw;
#ifdef __cplusplus
}
#endif
