/*
 * Attaches a callback with a context pointer to an interrupt line and supplies names for exception
 * numbers. Hardware handlers receive no argument, so each line gets its own generated function,
 * which finds its callback pair by a number fixed at compile time. molt_hal_interrupt_set_isr
 * fills the pair before it enables the line, and disables the line before it clears the pair.
 */
#include <molt_hal/interrupt.h>

#include <array>
#include <utility>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <platform/rp2350/irq.h>

#include <platform/rp2350/ram_func.h>

namespace {

// On this core a lower number is more urgent, so 0x40 preempts 0xA0. The choice is made once, at
// registration: a line registered before the kernel runs keeps 0x40 afterwards.
constexpr uint8_t kPriorityNormalRunning = 0xA0;
constexpr uint8_t kPriorityNormalBoot = 0x40;

// Indexed by interrupt id; a null isr marks a free entry.
volatile MoltHalInterruptISRPair molt_hal_interrupt_isr[MoltHalInterruptIdMax];

// One entry per line: the pair of its line, or a crash for a line nobody registered.
template <unsigned Line>
PLATFORM_RAM_FUNC void line_handler() {
    const MoltHalInterruptISR isr = molt_hal_interrupt_isr[Line].isr;
    if (!isr) {
        molt_crash(nullptr);
    }
    isr(molt_hal_interrupt_isr[Line].context);
}

template <unsigned... Lines>
constexpr std::array<irq_handler_t, sizeof...(Lines)> make_handlers(
    std::integer_sequence<unsigned, Lines...>) {
    return {&line_handler<Lines>...};
}

constexpr auto molt_hal_interrupt_isr_handler =
    make_handlers(std::make_integer_sequence<unsigned, MoltHalInterruptIdMax>{});

// 16 system exceptions plus the 46 entries of the line list below.
constexpr uint8_t kExceptionNameCount = 62;

constexpr std::array<const char*, kExceptionNameCount> make_names() {
    // Numbers not assigned below, such as 0, 8 to 10 and 13, stay null.
    std::array<const char*, kExceptionNameCount> n{};
    n[1] = "Reset";
    n[2] = "NMI";
    n[3] = "HardFault";
    n[4] = "MemMgmt";
    n[5] = "BusFault";
    n[6] = "UsageFault";
    n[7] = "SecureFault";
    n[11] = "SVC";
    n[12] = "DebugMon";
    n[14] = "PendSV";
    n[15] = "SysTick";
    constexpr const char* lines[] = {
        "TIMER0_IRQ_0", "TIMER0_IRQ_1", "TIMER0_IRQ_2", "TIMER0_IRQ_3", "TIMER1_IRQ_0",
        "TIMER1_IRQ_1", "TIMER1_IRQ_2", "TIMER1_IRQ_3", "PWM_IRQ_WRAP_0", "PWM_IRQ_WRAP_1",
        "DMA_IRQ_0", "DMA_IRQ_1", "DMA_IRQ_2", "DMA_IRQ_3", "USBCTRL_IRQ", "PIO0_IRQ_0",
        "PIO0_IRQ_1", "PIO1_IRQ_0", "PIO1_IRQ_1", "PIO2_IRQ_0", "PIO2_IRQ_1", "IO_IRQ_BANK0",
        "IO_IRQ_BANK0_NS", "IO_IRQ_QSPI", "IO_IRQ_QSPI_NS", "SIO_IRQ_FIFO", "SIO_IRQ_BELL",
        "SIO_IRQ_FIFO_NS", "SIO_IRQ_BELL_NS", "SIO_IRQ_MTIMECMP", "CLOCKS_IRQ", "SPI0_IRQ",
        "SPI1_IRQ", "UART0_IRQ", "UART1_IRQ", "ADC_IRQ_FIFO", "I2C0_IRQ", "I2C1_IRQ", "OTP_IRQ",
        "TRNG_IRQ", nullptr, nullptr, "PLL_SYS_IRQ", "PLL_USB_IRQ", "POWMAN_IRQ_POW",
        "POWMAN_IRQ_TIMER"};
    for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
        // External lines follow the 16 system exceptions: I2C0_IRQ is entry 36 of the list and so
        // gets exception number 52. The two nulls in the list keep later names at their right
        // positions.
        n[16 + i] = lines[i];
    }
    return n;
}

constexpr auto kExceptionNames = make_names();

}  // namespace

extern "C" const uint8_t molt_hal_interrupt_irqn[MoltHalInterruptIdMax] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
    36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
};

extern "C" void molt_hal_interrupt_set_isr(MoltHalInterruptId id, MoltHalInterruptISR isr,
                                           void* context) {
    const bool running = molt_kernel_is_running();
    molt_check(id < MoltHalInterruptIdMax);
    const uint irqn = molt_hal_interrupt_irqn[id];
    if (isr) {
        // Replacing a callback takes two calls, first one with a null isr and then the new one.
        molt_check(molt_hal_interrupt_isr[id].isr == nullptr);
        molt_hal_interrupt_isr[id].isr = isr;
        molt_hal_interrupt_isr[id].context = context;
        // The pair must be visible in memory before the line can fire, or line_handler could find
        // a null isr and crash.
        __dmb();
        irq_set_exclusive_handler(irqn, molt_hal_interrupt_isr_handler[id]);
        irq_set_priority(irqn, running ? kPriorityNormalRunning : kPriorityNormalBoot);
        irq_set_enabled(irqn, true);
    } else {
        irq_set_enabled(irqn, false);
        // Only our own handler is taken out; a different one stays installed, though its line has
        // been disabled above.
        if (irq_get_exclusive_handler(irqn) == molt_hal_interrupt_isr_handler[id]) {
            irq_remove_handler(irqn, molt_hal_interrupt_isr_handler[id]);
        }
        molt_hal_interrupt_isr[id].isr = nullptr;
        molt_hal_interrupt_isr[id].context = nullptr;
        __dmb();
    }
}

extern "C" const char* molt_hal_interrupt_get_name(uint8_t exception_number) {
    // Null therefore means either out of range or a number without a name.
    if (exception_number >= kExceptionNameCount) {
        return nullptr;
    }
    return kExceptionNames[exception_number];
}

extern "C" uint32_t molt_hal_interrupt_get_time_in_isr_total(void) { return 0; }
