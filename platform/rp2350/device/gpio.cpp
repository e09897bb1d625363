// The single-cycle IO block's pin outputs and output enables. In RAM: interrupt paths served
// while the flash is busy drive pins (the host link's interrupt line).
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/ram_func.h>

#include <cstdint>

namespace {

constexpr uintptr_t kSioBase = 0xd0000000;
// Set and clear registers of the outputs and output enables; the second bank (pins 32..47)
// sits one word above the first.
constexpr uintptr_t kGpioOutSet = 0x018, kGpioOutClr = 0x020, kGpioOeSet = 0x038,
                    kGpioOeClr = 0x040;

PLATFORM_RAM_FUNC void write_bank(uintptr_t reg, uint gpio) {
    const uintptr_t bank = gpio < 32 ? 0 : 4;
    *reinterpret_cast<volatile uint32_t*>(kSioBase + reg + bank) = 1u << (gpio & 31u);
}

}  // namespace

extern "C" PLATFORM_RAM_FUNC void gpio_put(uint gpio, bool value) {
    write_bank(value ? kGpioOutSet : kGpioOutClr, gpio);
}

extern "C" PLATFORM_RAM_FUNC void gpio_set_dir(uint gpio, bool out) {
    write_bank(out ? kGpioOeSet : kGpioOeClr, gpio);
}
