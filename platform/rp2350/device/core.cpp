// The processor's own registers. In RAM: interrupt paths served while the flash is busy use them.
#include <platform/rp2350/irq.h>
#include <platform/rp2350/ram_func.h>

extern "C" PLATFORM_RAM_FUNC uint __get_current_exception(void) {
    uint ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & 0x1ffu;
}
