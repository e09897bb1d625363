// GPIO edge callbacks, UART pacing and receive time-out, the PIO debug UART, flash and boot ROM
// calls, resets, alarms and core 1's ready word, all through the platform calls.
#include "fixture.h"

#include <platform/rp2350/platform.h>
#include <kernel/krn.h>

#include <string>
#include <vector>

namespace {

struct Platform : ChipFixture {};

struct EdgeLog {
    std::vector<std::pair<uint, uint32_t>> calls;
    // Starts true and is combined with each call's result, so one call outside the interrupt makes
    // it false for good. With no calls it would stay true, which is why the test checks the number
    // of calls first.
    bool in_irq = true;
};
EdgeLog* g_edges = nullptr;
void on_edge(uint gpio, uint32_t events) {
    g_edges->calls.emplace_back(gpio, events);
    // The current exception number is 0 in a task and the first interrupt's vector plus the line
    // number in a handler, so this holds only inside the GPIO bank's own interrupt.
    g_edges->in_irq &= __get_current_exception() == VTABLE_FIRST_IRQ + IO_IRQ_BANK0;
}

TEST_F(Platform, OpenDrainReadsTheLineAndEdgesCallBack) {
    EdgeLog log;
    g_edges = &log;
    auto ext = chip->gpio.net(35).add_driver("AP");
    // The outside pull-up gives the line a high level when nobody drives it, as on a real
    // open-drain bus.
    chip->gpio.net(35).set_external_pull(sim::Pull::Up);
    bool released = false, pulled = false, latch = false;
    auto r = run([&] {
        gpio_set_function(35, GPIO_FUNC_SIO);
        // With the output enable inverted and the output forced low, the direction bit alone works
        // the line: true lets go of it, false pulls it low. The pin can never drive high.
        gpio_set_oeover(35, GPIO_OVERRIDE_INVERT);
        gpio_set_outover(35, GPIO_OVERRIDE_LOW);
        gpio_set_dir(35, true);  // released
        released = gpio_get(35);
        // Falls in the middle of the 200 microsecond wait below, after the callback and the
        // interrupt are set up, so the edge cannot be missed.
        simcore::schedule_in(100, [&] { chip->gpio.net(35).drive(ext, sim::Drive::Low); });
        gpio_set_irq_callback(on_edge);
        gpio_set_irq_enabled(35, GPIO_IRQ_EDGE_FALL, true);
        irq_set_enabled(IO_IRQ_BANK0, true);
        busy_wait_us(200);
        pulled = gpio_get(35);
        latch = gpio_get_dir(35);
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_TRUE(released);
    EXPECT_FALSE(pulled);  // the bus level, not the output latch
    EXPECT_TRUE(latch);
    // The line stays low after the fall, but an edge interrupt reports the change once and not the
    // level.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, 35u);
    EXPECT_EQ(log.calls[0].second, GPIO_IRQ_EDGE_FALL);
    EXPECT_TRUE(log.in_irq);
    g_edges = nullptr;
}

TEST_F(Platform, UartTransmitIsPacedAtTheBaudRate) {
    std::vector<uint64_t> times;
    chip->uart_1.set_tx_sink([&](uint8_t) { times.push_back(simcore::now_us()); });
    uint rate = 0;
    auto r = run([&] {
        rate = uart_init(uart1, 115200);
        // With 40 bytes and a 32-entry FIFO, the write has to wait for room before it can hand
        // over the last ones.
        const uint8_t msg[40] = {};
        uart_write_blocking(uart1, msg, sizeof msg);  // more than the FIFO holds
        // The write returns while bytes are still in the FIFO; without this wait the task could
        // end before all 40 had reached the sink.
        uart_tx_wait_blocking(uart1);
    });
    ASSERT_TRUE(r.finished) << r.message;
    // The baud rate comes from a divider and seldom matches exactly, so one percent is allowed.
    EXPECT_NEAR(rate, 115200, 115200 / 100);
    ASSERT_EQ(times.size(), 40u);
    // Ten bits a byte: about 86.8 microseconds apart.
    const double per = double(times.back() - times.front()) / 39.0;
    // Forty time stamps enclose 39 gaps. The expected gap uses the rate really set: ten bits at
    // 115200 baud take 1e7 / 115200, about 86.8 microseconds.
    EXPECT_NEAR(per, 1e7 / rate, 1.0);
}

struct RxLog {
    std::vector<uint32_t> mis;
    std::vector<uint8_t> bytes;
};
RxLog* g_rx = nullptr;
void uart_isr() {
    uart_hw_t* hw = uart_get_hw(uart1);
    const uint32_t mis = hw->mis;
    g_rx->mis.push_back(mis);
    // Writing a one clears that flag, so only the time-out and framing flags that are pending get
    // cleared. The level interrupt needs no write: it goes away as the loop below empties the
    // FIFO.
    hw->icr = mis & (UART_UARTMIS_RTMIS_BITS | UART_UARTMIS_FEMIS_BITS);
    while (!(hw->fr & UART_UARTFR_RXFE_BITS)) {
        // The data register carries error flags above the low eight bits; the cast drops them and
        // keeps the byte.
        g_rx->bytes.push_back(static_cast<uint8_t>(hw->dr));
    }
}

TEST_F(Platform, UartReceiveFifoLevelAndTimeout) {
    RxLog log;
    g_rx = &log;
    auto r = run([&] {
        uart_init(uart1, 1500000);
        uart_hw_t* hw = uart_get_hw(uart1);
        hw->ifls = 2u << UART_UARTIFLS_RXIFLSEL_LSB;  // half full: 16
        hw->imsc = UART_UARTIMSC_RXIM_BITS | UART_UARTIMSC_RTIM_BITS | UART_UARTIMSC_FEIM_BITS;
        irq_set_exclusive_handler(UART1_IRQ, uart_isr);
        irq_set_enabled(UART1_IRQ, true);
        // A short burst: delivered by the time-out after 32 idle bit times.
        chip->uart_1.inject_rx(std::vector<uint8_t>{'a', 'b', 'c'});
        busy_wait_us(30);  // three bytes on the wire: 20 us
        // The time-out needs 32 bit times, about 21 microseconds at 1.5 Mbaud, after the 20 on the
        // wire. The interrupt is therefore due at about 41: after this check, but before the next
        // wait ends at 60.
        EXPECT_TRUE(log.mis.empty());
        busy_wait_us(30);
        // A long burst: the level interrupt fires at 16 bytes.
        chip->uart_1.inject_rx(std::vector<uint8_t>(20, 'x'));
        // Twenty bytes take about 133 microseconds. The level interrupt takes the first 16 at
        // about 107, and the remaining four come with a time-out at about 155, still within this
        // wait.
        busy_wait_us(200);
        chip->uart_1.inject_rx('!', sim::uart_reg::kDrFe);
        busy_wait_us(50);
    });
    ASSERT_TRUE(r.finished) << r.message;
    // Only a lower bound, because the tail of the long burst brings a time-out interrupt of its
    // own between the level interrupt and the framing error.
    ASSERT_GE(log.mis.size(), 3u);
    EXPECT_EQ(log.mis[0], UART_UARTMIS_RTMIS_BITS);
    EXPECT_EQ(log.mis[1], UART_UARTMIS_RXMIS_BITS);
    // That is 3 + 20 + 1: the byte with the framing error is delivered like the others.
    EXPECT_EQ(log.bytes.size(), 24u);
    EXPECT_EQ(std::string(log.bytes.begin(), log.bytes.begin() + 3), "abc");
    EXPECT_TRUE(log.mis.back() & UART_UARTMIS_FEMIS_BITS);
    g_rx = nullptr;
}

TEST_F(Platform, DebugUartOnGpio41ReachesTheLogSink) {
    std::string out;
    chip->set_debug_log_sink([&](uint8_t b) { out.push_back(static_cast<char>(b)); });
    unsigned edges = 0;
    chip->gpio.net(41).watch([&](bool) { edges++; });
    uint64_t took = 0;
    auto r = run([&] {
        PIO pio;
        uint sm, offset;
        // The program must go to a PIO block whose 32-pin window can be moved to cover GPIO 41. A
        // failed assertion here leaves only the lambda, before the unset variables are used.
        ASSERT_TRUE(pio_claim_free_sm_and_add_program_for_gpio_range(&uart_tx_program, &pio, &sm,
                                                                     &offset, 41, 1, true));
        uart_tx_program_init(pio, sm, offset, 41, 1500000);
        const uint64_t t0 = time_us_64();
        for (char c : std::string("boot\r\n")) {
            // The FIFO takes 32-bit words; going through an unsigned byte keeps a negative char
            // from filling the upper bits with ones.
            pio_sm_put_blocking(pio, sm, static_cast<uint8_t>(c));
        }
        // An empty FIFO only means that the state machine has fetched the last byte. That byte
        // still needs about 6.7 microseconds on the pin, which the wait after the loop covers.
        while (!pio_sm_is_tx_fifo_empty(pio, sm)) {
        }
        busy_wait_us(10);
        took = time_us_64() - t0;
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_EQ(out, "boot\r\n");
    EXPECT_GT(edges, 10u);                 // a real waveform on the pin
    EXPECT_GE(took, 6u * 10 * 2 / 3 - 1);  // 6 bytes at 1.5 Mbaud: 40 us
    EXPECT_TRUE(chip->gpio.net(41).level());  // idles high
}

TEST_F(Platform, FlashProgramEraseThroughTheReadWindow) {
    bool same = false, erased = false;
    auto r = run([&] {
        std::vector<uint8_t> page(256);
        for (size_t i = 0; i < page.size(); i++) {
            page[i] = static_cast<uint8_t>(i);
        }
        // Flash cannot be read while it is being erased or programmed, so an interrupt handler
        // that runs from flash must not start until both calls are done.
        const uint32_t saved = save_and_disable_interrupts();
        // Programming can only turn ones into zeros, so the sector is erased first. The calls take
        // offsets from the start of flash, not addresses; erasing works in 4096-byte sectors,
        // programming in 256-byte pages.
        flash_range_erase(0x800000, 4096);
        flash_range_program(0x800000, page.data(), 256);
        restore_interrupts(saved);
        // This window bypasses the cache and the address translation, so the comparison sees the
        // flash itself at the plain offset and not an old cached copy.
        auto* window = reinterpret_cast<const uint8_t*>(XIP_NOCACHE_NOALLOC_NOTRANSLATE_BASE);
        same = std::equal(page.begin(), page.end(), window + 0x800000);
        flash_range_erase(0x800000, 4096);
        // The first byte programmed was 0, so reading 0xFF here proves that the second erase took
        // effect.
        erased = window[0x800000] == 0xFF;
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_TRUE(same);
    EXPECT_TRUE(erased);
}

// The program that lets one line in: with the scheduler suspended it programs page by page
// what the buffer held as each page was sent; while the flash is busy with a page only the line
// let in is taken, every other one (a timer, the pins) waits for the page, and no tick comes
// meanwhile. With threads free to run it is misuse.
namespace held {
// Plain handlers take no argument, so each leaves the time it ran here for the test to compare.
uint64_t let_in_at = 0, timer_at = 0, pins_at = 0;
bool tick_held_in_let_in = false;
void let_in() {
    let_in_at = simcore::now_us();
    // Has to be sampled inside the handler: the tick is released again by the time the test could
    // look.
    tick_held_in_let_in = simcore::tick_is_held();
}
void timer() { timer_at = simcore::now_us(); }
void pins() { pins_at = simcore::now_us(); }
}  // namespace held

TEST_F(Platform, FlashProgramWithInterruptsOnLetsOnlyItsLineIn) {
    std::vector<uint8_t> page(512);
    for (size_t i = 0; i < page.size(); i++) {
        page[i] = static_cast<uint8_t>(i * 3 + 7);
    }
    uint64_t start = 0, took = 0;
    KrnTick ticks_before = 0, ticks_after = 0;
    auto r = run([&] {
        irq_set_exclusive_handler(I2C1_IRQ, held::let_in);
        irq_set_exclusive_handler(TIMER0_IRQ_1, held::timer);
        irq_set_exclusive_handler(IO_IRQ_BANK0, held::pins);
        for (uint line : {uint{I2C1_IRQ}, uint{TIMER0_IRQ_1}, uint{IO_IRQ_BANK0}}) {
            irq_set_enabled(line, true);
        }
        irq_set_enabled(I2C0_IRQ, true);  // enabled, never raised: enabled again afterwards
        start = simcore::now_us();
        // Both events fall into the first page, whose programming is still running 400
        // microseconds after the start. The two lines that must wait are raised before the one let
        // in, so being first gives them no advantage.
        simcore::schedule_at(start + 300, [] {
            simcore::irq_raise(TIMER0_IRQ_1);
            simcore::irq_raise(IO_IRQ_BANK0);
        });
        simcore::schedule_at(start + 400, [] { simcore::irq_raise(I2C1_IRQ); });
        ticks_before = krn_get_tick_count();
        // The call requires a suspended scheduler and returns with it still suspended, so the
        // resume is left to the caller.
        krn_suspend_all();
        flash_range_program_irq_on(0x800000, page.data(), page.size(), I2C1_IRQ);
        (void)krn_resume_all();
        took = simcore::now_us() - start;
        ticks_after = krn_get_tick_count();
        // The other lines are shut out during a page; those that were enabled before must be
        // enabled again afterwards, whether or not they were raised.
        EXPECT_TRUE(irq_is_enabled(I2C0_IRQ));
        EXPECT_TRUE(irq_is_enabled(TIMER0_IRQ_1));
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_TRUE(std::equal(page.begin(), page.end(), chip->flash->data() + 0x800000));
    EXPECT_GE(took, 1400u) << "two pages of the flash's program time";
    const uint64_t page_time = chip->flash->program_time_us();
    EXPECT_EQ(held::let_in_at, start + 400) << "the line let in is taken while the flash is busy";
    // The waiting lines get their turn between pages, so the delay is one page time and not the
    // two of the whole call.
    EXPECT_EQ(held::timer_at, start + page_time) << "the timer waits for the first page";
    EXPECT_EQ(held::pins_at, start + page_time) << "the pins wait for the first page";
    EXPECT_TRUE(held::tick_held_in_let_in) << "the tick waits for the page too";
    EXPECT_FALSE(simcore::tick_is_held());
    // One tick is a millisecond and the division rounds down: 1400 microseconds demand at least
    // one tick.
    EXPECT_GE(ticks_after - ticks_before, took / 1000) << "the held ticks are caught up";

    chip.reset();
    make_chip();
    // The same call without suspending the scheduler must halt the firmware with a clear message
    // instead of programming.
    r = run([&] { flash_range_program_irq_on(0x800000, page.data(), 256, I2C1_IRQ); });
    EXPECT_TRUE(r.halted);
    EXPECT_NE(r.message.find("scheduler must be suspended"), std::string::npos) << r.message;
}

// Two erase cases break the 4096-byte rule, one by offset and one by size; two program cases break
// the 256-byte rule in the same way. The halt message must name the call at fault.
TEST_F(Platform, MisalignedFlashCallsHalt) {
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[] { flash_range_erase(100, 4096); }, "flash_range_erase"},
        {[] { flash_range_erase(4096, 256); }, "flash_range_erase"},
        {[] {
             static uint8_t d[256];
             flash_range_program(128, d, 256);
         },
         "flash_range_program"},
        {[] {
             static uint8_t d[100];
             flash_range_program(256, d, 100);
         },
         "flash_range_program"},
    };
    for (auto& c : cases) {
        // Every case ends in a halt, so each gets a new chip and cannot be affected by the one
        // before.
        chip.reset();
        make_chip();
        auto r = run(c.call);
        EXPECT_TRUE(r.halted);
        EXPECT_NE(r.message.find(c.text), std::string::npos) << r.message;
    }
}

TEST_F(Platform, PowerCutDuringProgramResetsTheChip) {
    chip->flash->arm_power_cut(0, 5);
    auto r = run([] {
        static uint8_t d[256] = {};
        flash_range_program(0x800000, d, 256);
    });
    // A power cut ends the task as a halt, and the chip keeps the cause as its reset request.
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.message, "reset: power cut");
    EXPECT_EQ(chip->reset_request(), sim::ResetKind::PowerCut);
    // The test plays the reset itself: it hands the pending cause to the next boot, which then
    // reports it as the last reset.
    chip->prepare_boot(chip->reset_request());
    EXPECT_EQ(chip->last_reset(), sim::ResetKind::PowerCut);
}

TEST_F(Platform, ResetsRecordTheirCause) {
    // The call does not return, so the task ends as halted and not as finished.
    auto r = run([] { watchdog_reboot(0, 0, 0); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(chip->reset_request(), sim::ResetKind::Watchdog);
    chip.reset();
    make_chip();
    r = run([] { rom_reset_usb_boot(0, 0); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(chip->reset_request(), sim::ResetKind::UsbBoot);
    EXPECT_TRUE(chip->boot_rom.in_usb_boot());
}

TEST_F(Platform, BootRomPartitionsBootInfoAndOtp) {
    auto block = sim::BootRom::build_image_block(0x10, 0);
    // The only image goes to the second partition. The chip was already prepared in SetUp without
    // it, so it has to be prepared again to choose a slot from the new contents.
    chip->flash->write_raw(chip->boot_rom.partition_table()[1].base(), block.data(), block.size());
    chip->prepare_boot();
    // The start values differ from the expected results, so a call that did not run would be
    // noticed.
    int words = 0, info_words = 0, otp_w = 1, otp_again = 1, otp_clear = 0;
    uint32_t buf[13] = {}, info[5] = {};
    uint8_t row[4] = {};
    auto r = run([&] {
        words = rom_get_partition_table_info(buf, 13, 0x30);
        info_words = rom_get_sys_info(info, 5, SYS_INFO_BOOT_INFO);
        uint8_t v[4] = {0xBF, 0xFF, 0x40, 0x00};
        otp_w = rom_func_otp_access(v, 4, otp_cmd_t{0x59 | OTP_CMD_WRITE_BITS});
        // Writing the same value again is accepted, because it asks for no bit to change.
        otp_again = rom_func_otp_access(v, 4, otp_cmd_t{0x59 | OTP_CMD_WRITE_BITS});
        uint8_t z[4] = {0x01, 0, 0, 0};
        // OTP bits can go from 0 to 1 but never back. This value has only bit 0 set and would have
        // to clear the others, so the write is refused and the row keeps its old contents.
        otp_clear = rom_func_otp_access(z, 4, otp_cmd_t{0x59 | OTP_CMD_WRITE_BITS});
        rom_func_otp_access(row, 4, otp_cmd_t{0x59});
    });
    ASSERT_TRUE(r.finished) << r.message;
    ASSERT_EQ(words, 13);
    EXPECT_EQ(buf[0], 0x30u);
    for (int p = 0; p < 3; p++) {
        // Word 0 repeats the flags asked for and each of the three partitions takes four words,
        // which makes 13. The third word of a record is read here: for partition 1 that is word 7.
        EXPECT_EQ(buf[1 + 4 * p + 2], static_cast<uint32_t>(p));  // id low
    }
    // The low 13 bits hold the partition's first sector, so multiplying by 4096 gives its byte
    // offset.
    EXPECT_EQ((buf[1] & 0x1FFF) * 4096, chip->boot_rom.partition_table()[0].base());
    ASSERT_EQ(info_words, 5);
    EXPECT_EQ(info[0], SYS_INFO_BOOT_INFO);
    EXPECT_EQ(static_cast<int8_t>(info[1] >> 16), 1);  // slot B holds the only image
    EXPECT_EQ(otp_w, BOOTROM_OK);
    EXPECT_EQ(otp_again, BOOTROM_OK);
    EXPECT_EQ(otp_clear, BOOTROM_ERROR_UNSUPPORTED_MODIFICATION);
    // Bytes are stored lowest first: 0xBF, 0xFF and 0x40 make 0x40FFBF.
    EXPECT_EQ(row[0] | (row[1] << 8) | (row[2] << 16), 0x40FFBF);
}

int64_t g_alarm_at = 0;
int64_t on_alarm(alarm_id_t, void*) {
    g_alarm_at = static_cast<int64_t>(simcore::now_us());
    // Returning 0 keeps the alarm from being set again.
    return 0;
}

TEST_F(Platform, AlarmsFireInInterruptsAndCore1PostsItsReadyWord) {
    uint64_t set_at = 0;
    uint32_t word = 1;
    auto r = run([&] {
        set_at = time_us_64();
        // A positive result is the id of an alarm that is still pending; it then fires during the
        // wait below.
        EXPECT_GT(add_alarm_in_us(5, on_alarm, nullptr, true), 0);
        busy_wait_us(20);
        multicore_reset_core1();
        // Once out of reset, core 1 sends a 0 to say that it is ready. The variable starts at 1,
        // so the 0 must have come from the FIFO.
        word = multicore_fifo_pop_blocking();
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_EQ(static_cast<uint64_t>(g_alarm_at), set_at + 5);
    EXPECT_EQ(word, 0u);
}

TEST_F(Platform, PwmAndAdc) {
    double freq = 0, duty = 0;
    uint16_t raw = 0;
    chip->adc.set_voltage(1, 1.65);
    auto r = run([&] {
        gpio_set_function(6, GPIO_FUNC_PWM);
        const uint slice = pwm_gpio_to_slice_num(6);
        pwm_set_clkdiv_int_frac4(slice, 15, 0);
        // The counter runs from 0 to 255, so a period has 256 steps: 150 MHz / 15 / 256 is about
        // 39 kHz, and a level of 64 is high for 64 / 256, a quarter of the time.
        pwm_set_wrap(slice, 255);
        pwm_set_chan_level(slice, pwm_gpio_to_channel(6), 64);
        pwm_set_enabled(slice, true);
        freq = chip->pwm.frequency_hz(slice);
        duty = chip->pwm.duty(6);
        adc_init();
        adc_gpio_init(41);
        adc_select_input(1);
        raw = adc_read();
    });
    ASSERT_TRUE(r.finished) << r.message;
    EXPECT_NEAR(freq, 150e6 / 15 / 256, 1);
    EXPECT_DOUBLE_EQ(duty, 0.25);
    // 1.65 V is half of a 3.3 V full scale, and half of the 4096 steps of a 12-bit reading is
    // 2048.
    EXPECT_EQ(raw, 2048);
}

}  // namespace
