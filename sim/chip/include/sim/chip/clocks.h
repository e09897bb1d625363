// The clocks, the ring oscillator, sleep enables, SysTick and the cycle counter.
#pragma once

#include <cstdint>

namespace sim {

class Clocks {
public:
    void reset();
    uint32_t sys_hz = 150000000;
    uint32_t peri_hz = 150000000;
    uint32_t usb_hz = 48000000;
    uint32_t adc_hz = 48000000;
    uint32_t ref_hz = 12000000;
    uint32_t hstx_hz = 150000000;
    bool rosc_enabled = true;
    bool rosc_badwrite = false;
    uint32_t sleep_en0 = 0xFFFFFFFF, sleep_en1 = 0xFFFFFFFF;
    bool systick_enabled = false;
    uint32_t systick_csr = 0;
    uint32_t demcr = 0;
    uint32_t dwt_ctrl = 0;
    uint64_t dwt_base_us = 0;  // the cycle counter counts from here
    // Clock output on GPIO 13: the source number, integer divider and 16-bit fraction (0
    // source with integer 0: off).
    int gpout_source = -1;
    uint32_t gpout_int = 0, gpout_frac = 0;
    // Writes of the ring oscillator's control register: the enable field 0xFAB enables, 0xD1E
    // disables, anything else is refused and sets the bad-write flag.
    void rosc_write_ctrl(uint32_t value);
    uint32_t rosc_status() const;
};

}  // namespace sim
