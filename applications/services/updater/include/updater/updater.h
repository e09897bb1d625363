// "UpdaterSrv" (record "updater"): receives a firmware image over the host link's register file
// in 256-byte blocks into the inactive firmware slot, checks every block and the whole image
// with CRC-16/XMODEM, stamps the image's version item so that the boot ROM prefers it and, for a
// downgrade, invalidates the running slot once the new slot is proved. The new image runs after
// the next reset; the updater never resets.
//
// Trust: the application processor is the only master on the CPU bus and is trusted to send
// the image; the CRCs guard against transfer faults, not against a hostile sender. No key is
// provisioned on this board, so no signature is checked.
//
// Registers (declared by the negotiator): 0xF000 status (state | error << 8), 0xF002 running
// version, 0xF004 command (1 start, 2 abort), 0xF020 image CRC, 0xF022 size in blocks, the
// 260-byte frame region at 0xF040 (256 bytes, block index, block CRC; little-endian).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATER "updater"

#define UPDATER_REG_STATUS 0xF000u
#define UPDATER_REG_VERSION 0xF002u
#define UPDATER_REG_COMMAND 0xF004u
#define UPDATER_REG_CRC 0xF020u
#define UPDATER_REG_BLOCKS 0xF022u
#define UPDATER_REG_FRAME 0xF040u
#define UPDATER_BLOCK_SIZE 256u
#define UPDATER_FRAME_SIZE 260u
#define UPDATER_MIN_BLOCKS 64u
#define UPDATER_COMMAND_START 1u
#define UPDATER_COMMAND_ABORT 2u

typedef enum : uint8_t {
    UpdaterStateIdle = 0,
    UpdaterStateRunning = 1,
    UpdaterStateBusy = 2,
    UpdaterStateDone = 3,
    UpdaterStateError = 4,
} UpdaterState;

typedef enum : uint8_t {
    UpdaterErrorNone = 0,
    UpdaterErrorNotStarted = 1,
    UpdaterErrorSizeError = 2,
    UpdaterErrorBlockCrcError = 3,
    UpdaterErrorBlockIndexError = 4,
    UpdaterErrorFwCrcError = 5,
    UpdaterErrorFwVersionError = 6,
    UpdaterErrorProtocolError = 7,
    UpdaterErrorFwWriteError = 8,
    UpdaterErrorFwInvalidateError = 9,
    UpdaterErrorFwParamsError = 10,
} UpdaterError;

typedef struct Updater Updater;
typedef void (*UpdaterStateCallback)(UpdaterState state, UpdaterError error, void* context);

int32_t updater_srv(void* context);

/* The version field of the running image (0 when it carries none). */
uint16_t updater_get_current_fw_version(Updater* updater);
/* Called with (state, error) on every state change, from the updater's thread. */
void updater_set_state_callback(Updater* updater, UpdaterStateCallback callback, void* context);

/* Register callbacks (interrupt context; `context` is the updater). */
void updater_on_i2c_crc_reg_write(void* context, uint16_t address, uint16_t value);
void updater_on_i2c_blocks_reg_write(void* context, uint16_t address, uint16_t value);
void updater_on_i2c_command_reg_write(void* context, uint16_t address, uint16_t value);
bool updater_on_i2c_data_write(void* context, uint16_t offset, uint8_t byte);

#ifdef __cplusplus
}
#endif
