// The chip's 52 peripheral interrupt lines: one handler per line, and the names of the
// processor's exception numbers for crash reports.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltHalInterruptIdTimer0Irq0 = 0,
    MoltHalInterruptIdTimer0Irq1 = 1,
    MoltHalInterruptIdTimer0Irq2 = 2,
    MoltHalInterruptIdTimer0Irq3 = 3,
    MoltHalInterruptIdTimer1Irq0 = 4,
    MoltHalInterruptIdTimer1Irq1 = 5,
    MoltHalInterruptIdTimer1Irq2 = 6,
    MoltHalInterruptIdTimer1Irq3 = 7,
    MoltHalInterruptIdPwmWrap0 = 8,
    MoltHalInterruptIdPwmWrap1 = 9,
    MoltHalInterruptIdDmaChannel0 = 10,
    MoltHalInterruptIdDmaChannel1 = 11,
    MoltHalInterruptIdDmaChannel2 = 12,
    MoltHalInterruptIdDmaChannel3 = 13,
    MoltHalInterruptIdUsbCtrl = 14,
    MoltHalInterruptIdPio0Irq0 = 15,
    MoltHalInterruptIdPio0Irq1 = 16,
    MoltHalInterruptIdPio1Irq0 = 17,
    MoltHalInterruptIdPio1Irq1 = 18,
    MoltHalInterruptIdPio2Irq0 = 19,
    MoltHalInterruptIdPio2Irq1 = 20,
    MoltHalInterruptIdIoBank0 = 21,
    MoltHalInterruptIdIoBank0Ns = 22,
    MoltHalInterruptIdIoQspi = 23,
    MoltHalInterruptIdIoQspiNs = 24,
    MoltHalInterruptIdSioFifo = 25,
    MoltHalInterruptIdSioBell = 26,
    MoltHalInterruptIdSioFifoNs = 27,
    MoltHalInterruptIdSioBellNs = 28,
    MoltHalInterruptIdSioMtimecmp = 29,
    MoltHalInterruptIdClocks = 30,
    MoltHalInterruptIdSpi0 = 31,
    MoltHalInterruptIdSpi1 = 32,
    MoltHalInterruptIdUart0 = 33,
    MoltHalInterruptIdUart1 = 34,
    MoltHalInterruptIdAdcFifo = 35,
    MoltHalInterruptIdI2c0 = 36,
    MoltHalInterruptIdI2c1 = 37,
    MoltHalInterruptIdOtp = 38,
    MoltHalInterruptIdTrng = 39,
    MoltHalInterruptIdProc0Cti = 40,
    MoltHalInterruptIdProc1Cti = 41,
    MoltHalInterruptIdPllSys = 42,
    MoltHalInterruptIdPllUsb = 43,
    MoltHalInterruptIdPowmanPow = 44,
    MoltHalInterruptIdPowmanTimer = 45,
    MoltHalInterruptIdSpareIrq0 = 46,
    MoltHalInterruptIdSpareIrq1 = 47,
    MoltHalInterruptIdSpareIrq2 = 48,
    MoltHalInterruptIdSpareIrq3 = 49,
    MoltHalInterruptIdSpareIrq4 = 50,
    MoltHalInterruptIdSpareIrq5 = 51,
    MoltHalInterruptIdMax = 52,
} MoltHalInterruptId;

typedef enum : int8_t {
    MoltHalInterruptPriorityLowest = -3,
    MoltHalInterruptPriorityLower = -2,
    MoltHalInterruptPriorityLow = -1,
    MoltHalInterruptPriorityNormal = 0,
    MoltHalInterruptPriorityHigh = 1,
    MoltHalInterruptPriorityHigher = 2,
    MoltHalInterruptPriorityHighest = 3,
    MoltHalInterruptPriorityKamiSama = 6,
} MoltHalInterruptPriority;

typedef void (*MoltHalInterruptISR)(void* context);

typedef struct {
    MoltHalInterruptISR isr;
    void* context;
} MoltHalInterruptISRPair;

/* The processor's interrupt number of each line (the identity on this chip). */
extern const uint8_t molt_hal_interrupt_irqn[MoltHalInterruptIdMax];

/* Registers (isr given) or removes (isr null) the handler of line `id`, at the normal priority.
 * An id above 51 or a second handler on a line is a failed check. Removing from a line without
 * a handler leaves it disabled. */
void molt_hal_interrupt_set_isr(MoltHalInterruptId id, MoltHalInterruptISR isr, void* context);
/* The name of a processor exception number (1..61), or null. */
const char* molt_hal_interrupt_get_name(uint8_t exception_number);
/* Always 0: time in interrupts is not measured. */
uint32_t molt_hal_interrupt_get_time_in_isr_total(void);

#ifdef __cplusplus
}
#endif
