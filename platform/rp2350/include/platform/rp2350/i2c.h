// The I2C controllers I2C0 and I2C1: master transfers with deadlines, slave mode, and the raw
// registers for drivers that run the controller themselves (the slave driver of the host link).
#pragma once

#include <platform/rp2350/types.h>

typedef struct {
    io_rw_32 con;             // 0x00
    io_rw_32 tar;             // 0x04
    io_rw_32 sar;             // 0x08
    uint32_t _pad0;
    io_rw_32 data_cmd;        // 0x10
    io_rw_32 ss_scl_hcnt;     // 0x14
    io_rw_32 ss_scl_lcnt;     // 0x18
    io_rw_32 fs_scl_hcnt;     // 0x1c
    io_rw_32 fs_scl_lcnt;     // 0x20
    uint32_t _pad1[2];
    io_ro_32 intr_stat;       // 0x2c
    io_rw_32 intr_mask;       // 0x30
    io_ro_32 raw_intr_stat;   // 0x34
    io_rw_32 rx_tl;           // 0x38
    io_rw_32 tx_tl;           // 0x3c
    io_ro_32 clr_intr;        // 0x40 (reading clears)
    io_ro_32 clr_rx_under;    // 0x44
    io_ro_32 clr_rx_over;     // 0x48
    io_ro_32 clr_tx_over;     // 0x4c
    io_ro_32 clr_rd_req;      // 0x50
    io_ro_32 clr_tx_abrt;     // 0x54
    io_ro_32 clr_rx_done;     // 0x58
    io_ro_32 clr_activity;    // 0x5c
    io_ro_32 clr_stop_det;    // 0x60
    io_ro_32 clr_start_det;   // 0x64
    io_ro_32 clr_gen_call;    // 0x68
    io_rw_32 enable;          // 0x6c
    io_ro_32 status;          // 0x70
    io_ro_32 txflr;           // 0x74
    io_ro_32 rxflr;           // 0x78
    io_rw_32 sda_hold;        // 0x7c
    io_ro_32 tx_abrt_source;  // 0x80
    io_rw_32 slv_data_nack_only;  // 0x84
    io_rw_32 dma_cr;          // 0x88
    io_rw_32 dma_tdlr;        // 0x8c
    io_rw_32 dma_rdlr;        // 0x90
    io_rw_32 sda_setup;       // 0x94
    io_rw_32 ack_general_call;  // 0x98
    io_ro_32 enable_status;   // 0x9c
    io_rw_32 fs_spklen;       // 0xa0
    uint32_t _pad2;
    io_ro_32 clr_restart_det; // 0xa8
} i2c_hw_t;
static_assert(offsetof(i2c_hw_t, enable) == 0x6c, "I2C register layout");
static_assert(offsetof(i2c_hw_t, clr_restart_det) == 0xa8, "I2C register layout");

// IC_CON
#define I2C_IC_CON_MASTER_MODE_BITS 0x00000001u
#define I2C_IC_CON_SPEED_LSB 1
#define I2C_IC_CON_SPEED_BITS 0x00000006u
#define I2C_IC_CON_IC_RESTART_EN_BITS 0x00000020u
#define I2C_IC_CON_IC_SLAVE_DISABLE_BITS 0x00000040u
#define I2C_IC_CON_STOP_DET_IFADDRESSED_BITS 0x00000080u
#define I2C_IC_CON_TX_EMPTY_CTRL_BITS 0x00000100u
#define I2C_IC_CON_RX_FIFO_FULL_HLD_CTRL_BITS 0x00000200u
// Interrupt bits (INTR_STAT, INTR_MASK, RAW_INTR_STAT)
#define I2C_IC_INTR_STAT_R_RX_UNDER_BITS 0x0001u
#define I2C_IC_INTR_STAT_R_RX_OVER_BITS 0x0002u
#define I2C_IC_INTR_STAT_R_RX_FULL_BITS 0x0004u
#define I2C_IC_INTR_STAT_R_TX_OVER_BITS 0x0008u
#define I2C_IC_INTR_STAT_R_TX_EMPTY_BITS 0x0010u
#define I2C_IC_INTR_STAT_R_RD_REQ_BITS 0x0020u
#define I2C_IC_INTR_STAT_R_TX_ABRT_BITS 0x0040u
#define I2C_IC_INTR_STAT_R_RX_DONE_BITS 0x0080u
#define I2C_IC_INTR_STAT_R_ACTIVITY_BITS 0x0100u
#define I2C_IC_INTR_STAT_R_STOP_DET_BITS 0x0200u
#define I2C_IC_INTR_STAT_R_START_DET_BITS 0x0400u
#define I2C_IC_INTR_STAT_R_GEN_CALL_BITS 0x0800u
#define I2C_IC_INTR_STAT_R_RESTART_DET_BITS 0x1000u
#define I2C_IC_INTR_MASK_RESET 0x000008ffu
// DATA_CMD
#define I2C_IC_DATA_CMD_DAT_BITS 0x000000ffu
#define I2C_IC_DATA_CMD_CMD_BITS 0x00000100u
#define I2C_IC_DATA_CMD_STOP_BITS 0x00000200u
#define I2C_IC_DATA_CMD_RESTART_BITS 0x00000400u
#define I2C_IC_DATA_CMD_FIRST_DATA_BYTE_BITS 0x00000800u
// STATUS
#define I2C_IC_STATUS_ACTIVITY_BITS 0x01u
#define I2C_IC_STATUS_TFNF_BITS 0x02u
#define I2C_IC_STATUS_TFE_BITS 0x04u
#define I2C_IC_STATUS_RFNE_BITS 0x08u
#define I2C_IC_STATUS_RFF_BITS 0x10u
#define I2C_IC_STATUS_SLV_ACTIVITY_BITS 0x40u
#define I2C_IC_ENABLE_ENABLE_BITS 0x01u
#define I2C_FIFO_DEPTH 16

typedef struct i2c_inst i2c_inst_t;
#ifdef __cplusplus
extern "C" {
#endif
extern i2c_inst_t i2c0_inst;
extern i2c_inst_t i2c1_inst;
#define i2c0 (&i2c0_inst)
#define i2c1 (&i2c1_inst)

i2c_hw_t* i2c_get_hw(i2c_inst_t* i2c);
uint i2c_get_index(i2c_inst_t* i2c);
i2c_inst_t* i2c_get_instance(uint index);

// Resets the controller, sets master mode at `baudrate` and enables it; returns the rate set.
uint i2c_init(i2c_inst_t* i2c, uint baudrate);
void i2c_deinit(i2c_inst_t* i2c);
uint i2c_set_baudrate(i2c_inst_t* i2c, uint baudrate);
// Slave mode (true) with a 7-bit address, or back to master mode (false).
void i2c_set_slave_mode(i2c_inst_t* i2c, bool slave, uint8_t addr);

// Master transfers. Results: bytes transferred, PICO_ERROR_GENERIC when the device (address
// or data) is not acknowledged, PICO_ERROR_TIMEOUT when `until` passed. `nostop` leaves the
// bus held for a repeated start.
int i2c_write_blocking_until(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len,
                             bool nostop, absolute_time_t until);
int i2c_read_blocking_until(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len,
                            bool nostop, absolute_time_t until);
int i2c_write_timeout_us(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len,
                         bool nostop, uint timeout_us);
int i2c_read_timeout_us(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                        uint timeout_us);
int i2c_write_blocking(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len,
                       bool nostop);
int i2c_read_blocking(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop);

// FIFO access for slave drivers.
size_t i2c_get_write_available(i2c_inst_t* i2c);
size_t i2c_get_read_available(i2c_inst_t* i2c);
uint8_t i2c_read_byte_raw(i2c_inst_t* i2c);
void i2c_write_byte_raw(i2c_inst_t* i2c, uint8_t value);

#ifdef __cplusplus
}
#endif
