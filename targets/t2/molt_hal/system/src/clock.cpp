/*
 * Drives the chip's clock registers for start-up, the ring oscillator, the system tick and the
 * clock output pin. Both oscillator functions share one helper that checks the write was accepted
 * and then waits for the new state.
 */
#include <molt_hal/clock.h>

#include <cmath>

#include <molt/core/check.h>
#include <molt_hal/gpio.h>
#include <molt_hal/resources.h>
#include <platform/rp2350/clocks.h>

namespace {

// Clock-output source numbers of the chip, by MoltHalClockSource (None has none).
constexpr uint8_t kClockOutSource[MoltHalClockSourceMax] = {
    0,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLKSRC_PLL_SYS,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLKSRC_PLL_USB,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLKSRC_PLL_USB_PRIMARY_REF_OPCG,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_ROSC_CLKSRC,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_XOSC_CLKSRC,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_LPOSC_CLKSRC,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_SYS,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_USB,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_ADC,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_REF,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_PERI,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_CLK_HSTX,
    CLOCKS_CLK_GPOUT0_CTRL_AUXSRC_VALUE_OTP_CLK2FC,
};

// An old BADWRITE flag is cleared first, so the check judges this write alone. The masked write
// leaves the other control fields as they were. The loop has no timeout and ends when the status
// matches the request.
void rosc_write_enable(uint32_t code, bool enabled) {
    rosc_hw->status = ROSC_STATUS_BADWRITE_BITS;  // write 1 to clear
    hw_write_masked(&rosc_hw->ctrl, code << ROSC_CTRL_ENABLE_LSB, ROSC_CTRL_ENABLE_BITS);
    molt_check((rosc_hw->status & ROSC_STATUS_BADWRITE_BITS) == 0);
    while (((rosc_hw->status & ROSC_STATUS_ENABLED_BITS) != 0) != enabled) {
    }
}

}  // namespace

extern "C" void molt_hal_clock_init(void) { runtime_init_clocks(); }

extern "C" void molt_hal_clock_rosc_enable(void) {
    rosc_write_enable(ROSC_CTRL_ENABLE_VALUE_ENABLE, true);
}

extern "C" void molt_hal_clock_rosc_disable(void) {
    rosc_write_enable(ROSC_CTRL_ENABLE_VALUE_DISABLE, false);
}

extern "C" void molt_hal_clock_suspend_tick(void) {
    systick_hw->csr &= ~M33_SYST_CSR_ENABLE_BITS;
}

extern "C" void molt_hal_clock_resume_tick(void) { systick_hw->csr |= M33_SYST_CSR_ENABLE_BITS; }

extern "C" void molt_hal_clock_out_to_gpio13(MoltHalClockSource clk_src, float div) {
    molt_check(clk_src < MoltHalClockSourceMax);
    // This path returns before div is checked, so any divider is accepted with None.
    if (clk_src == MoltHalClockSourceNone) {
        molt_hal_gpio_init_ex(&gpio_clock_out, GpioModeInput, GpioPullNo, GpioSpeedLow,
                              GpioAltFnUnused);
        return;
    }
    molt_check(div >= 1.0f);
    const uint32_t integer = static_cast<uint32_t>(div);
    // The divider is split into an integer and 65536ths: 2.5 gives 2 and 32768. A fraction close
    // to 1 can round up to 65536, as with 1.999999; the clamp to 65535 keeps the 16-bit cast below
    // from turning it into 0.
    uint32_t fraction = static_cast<uint32_t>(std::lround((div - static_cast<float>(integer)) * 65536.0f));
    if (fraction > 0xFFFF) {
        fraction = 0xFFFF;
    }
    clock_gpio_init_int_frac16(gpio_clock_out.pin, kClockOutSource[clk_src], integer,
                               static_cast<uint16_t>(fraction));
}
