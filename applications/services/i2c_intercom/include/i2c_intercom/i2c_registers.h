// The host link's register file: 16-bit registers at even addresses of a 16-bit byte address
// space, little-endian (the even address holds bits 7..0), plus up to four byte-addressed
// regions backed by functions. The application processor reads and writes it over I2C; the
// active-low line gpio_cpu_int tells it that an interrupt register has bits set.
//
// Registration runs in thread context before the slave is enabled; every declaration error is a
// failed check. The byte accessors run in the I2C interrupt and never allocate.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    I2CRegFlagRead = 1,
    I2CRegFlagWrite = 2,
    I2CRegFlagReadToClear = 4,
    I2CRegFlagInterrupt = 8,
} I2CRegFlag;

typedef struct {
    uint32_t flags; /* I2CRegFlag bits */
    uint16_t value;
} I2CReg;

/* Region accessors: `offset` is relative to the region's base. Return false to refuse. */
typedef bool (*I2CRegionRead)(void* context, uint16_t offset, uint8_t* byte);
typedef bool (*I2CRegionWrite)(void* context, uint16_t offset, uint8_t byte);

typedef struct {
    uint16_t base;   /* even */
    uint16_t length; /* non-zero */
    I2CRegionRead read;   /* may be none: reads fail */
    I2CRegionWrite write; /* may be none: writes fail */
    void* context;
} I2CRegion;

typedef struct {
    uint16_t mask_reg;           /* the mask register of this interrupt register */
    uint8_t status_register_bit; /* bit in the status register (0x0000) */
} I2CInterruptInfo;

/* Called in interrupt context once the high byte of a writable register was written. */
typedef void (*I2CRegisterCallback)(void* context, uint16_t address, uint16_t value);

typedef struct {
    I2CRegisterCallback callback;
    void* context;
} I2CRegisterCallbackWithContext;

#define I2C_REGISTER_STATUS_ADDRESS 0x0000u
#define I2C_REGISTER_MAX_REGIONS 4u

/* Configures gpio_cpu_int (open drain, released) and gpio_m40 (push-pull, low), creates the store
 * and the status register at 0x0000 (read-only, 0). Once. */
void i2c_registers_init(void);

void i2c_register_add_readable(uint16_t address, uint16_t default_value);
/* Readable and writable; `write_callback` may be none. */
void i2c_register_add_writable(uint16_t address, uint16_t default_value,
                               I2CRegisterCallback write_callback, void* write_callback_context);
/* The interrupt register at `address` (read-to-clear) and its mask register at `mask_address`
 * (writable; a 1 suppresses that interrupt bit), both 0. */
void i2c_register_add_interrupt(uint16_t address, uint16_t mask_address,
                                uint8_t status_register_bit);
void i2c_register_add_region(uint16_t base, uint16_t length, I2CRegionRead read,
                             I2CRegionWrite write, void* context);

/* Raises the unmasked ones of `interrupt_bits`; asserts the line when the register is non-zero. */
void i2c_register_set_interrupt(uint16_t interrupt_address, uint16_t interrupt_bits);
/* Sets the bits of `mask` to those of `value`; true if the register changed. */
bool i2c_register_update(uint16_t address, uint16_t value, uint16_t mask);
/* The register's value (thread or interrupt context); false if there is no register there. */
bool i2c_register_get(uint16_t address, uint16_t* value);

/* Byte access for the transaction state machine (interrupt context, inside a critical section).
 * read_start gives the byte at `address` (false: nothing readable there); read_commit applies
 * read-to-clear once the byte went into the transmit FIFO; write stores one byte (false: nothing
 * writable there). */
bool i2c_register_read_start(uint16_t address, uint8_t* byte);
bool i2c_register_read_commit(uint16_t address);
bool i2c_register_write(uint16_t address, uint8_t byte);

#ifdef __cplusplus
}
#endif
