// UARTs over the simulated PL011-style UARTs.
#include "host.h"

#include <platform/rp2350/clocks.h>
#include <platform/rp2350/uart.h>

using namespace platform_host;
using namespace sim::uart_reg;

// Implements the UART calls by reading and writing registers of two simulated UART models. An
// instance handle pairs a register block with an index; index_of checks the handle and model maps
// the index to the chip's UART. Most calls go straight to the model, while uart_is_writable and
// uart_is_readable look at the flag register through the block that uart_get_hw returns. uart_init
// has to come first for normal use, since it resets the model, sets rate and format, and enables
// it.
struct uart_inst {
    uart_hw_t* hw;
    uint index;
};

namespace {
uart_hw_t g_uart_hw[2];

sim::Uart& model(uint index) { return index == 0 ? chip().uart_0 : chip().uart_1; }

// The initialiser runs for its side effect: it registers both blocks during static initialisation.
// The index is captured by value, so each callback stays tied to its own UART after the loop ends.
const bool g_registered = [] {
    for (uint i = 0; i < 2; i++) {
        add_register_block({&g_uart_hw[i], sizeof(uart_hw_t),
                            [i](uint32_t off) { return model(i).read_reg(off); },
                            [i](uint32_t off, uint32_t v) { model(i).write_reg(off, v); },
                            [](uint32_t off) { return off == kFr || off == kRis; }});
    }
    return true;
}();

uint index_of(uart_inst_t* uart) {
    // Compares the pointer before it is dereferenced, so a null or foreign handle is reported
    // rather than read.
    if (uart != uart0 && uart != uart1) {
        fail("uart: not a UART instance");
    }
    return uart->index;
}
}  // namespace

uart_inst_t uart0_inst = {&g_uart_hw[0], 0};
uart_inst_t uart1_inst = {&g_uart_hw[1], 1};

extern "C" uart_hw_t* uart_get_hw(uart_inst_t* uart) {
    index_of(uart);
    return uart->hw;
}
extern "C" uint uart_get_index(uart_inst_t* uart) { return index_of(uart); }
extern "C" uart_inst_t* uart_get_instance(uint index) {
    if (index > 1) {
        fail("uart: instance out of range");
    }
    return index == 0 ? uart0 : uart1;
}

extern "C" uint uart_set_baudrate(uart_inst_t* uart, uint baudrate) {
    enter();
    sim::Uart& u = model(index_of(uart));
    if (baudrate == 0) {
        fail("uart: baud rate 0");
    }
    // Divisor clk_peri / (16 * baud) in 16.6 fixed point, rounded.
    const uint64_t clk = clock_get_hz(clk_peri);
    // Adding half the baud rate rounds to nearest. With 150 MHz and 115200 baud, 600,000,000 /
    // 115200 gives 5208, so ibrd is 81 and fbrd is 24.
    const uint64_t div64 = (clk * 4 + baudrate / 2) / baudrate;  // 64ths of the divisor
    uint32_t ibrd = static_cast<uint32_t>(div64 >> 6);
    uint32_t fbrd = static_cast<uint32_t>(div64 & 63);
    // Out-of-range rates are clamped, not rejected: the smallest divisor is 1, giving clk / 16,
    // and the largest is 65535. Both ends need a zero fraction.
    if (ibrd == 0) {
        ibrd = 1;
        fbrd = 0;
    } else if (ibrd >= 65535) {
        ibrd = 65535;
        fbrd = 0;
    }
    u.write_reg(kIbrd, ibrd);
    u.write_reg(kFbrd, fbrd);
    // The divisors take effect on a write of the line control register.
    u.write_reg(kLcrH, u.read_reg(kLcrH));
    // Returns the rate actually reached, which may differ from the request: 600,000,000 / 5208 is
    // 115207 for 115200.
    return static_cast<uint>(clk * 4 / (64 * ibrd + fbrd));
}

extern "C" uint uart_init(uart_inst_t* uart, uint baudrate) {
    enter();
    sim::Uart& u = model(index_of(uart));
    u.reset();
    u.set_instant(chip().config().uart_instant);
    const uint rate = uart_set_baudrate(uart, baudrate);
    uart_set_format(uart, 8, 1, UART_PARITY_NONE);
    u.write_reg(kLcrH, u.read_reg(kLcrH) | kLcrFen);
    // Enabled last, once divisors, format and FIFOs are in place, so nothing is transferred with
    // half-made settings.
    u.write_reg(kCr, kCrUarten | kCrTxe | kCrRxe);
    return rate;
}

extern "C" void uart_deinit(uart_inst_t* uart) {
    enter();
    model(index_of(uart)).reset();
}

extern "C" void uart_set_format(uart_inst_t* uart, uint data_bits, uint stop_bits,
                                uart_parity_t parity) {
    enter();
    if (data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2 ||
        static_cast<int>(parity) < 0 || parity > UART_PARITY_ODD) {
        fail("uart: bad format");
    }
    sim::Uart& u = model(index_of(uart));
    // Clears only the format fields, so the FIFO enable bit survives a change of format.
    uint32_t lcr = u.read_reg(kLcrH) & ~(UART_UARTLCR_H_WLEN_BITS | UART_UARTLCR_H_STP2_BITS |
                                         UART_UARTLCR_H_PEN_BITS | UART_UARTLCR_H_EPS_BITS);
    // The field holds the length less 5: 5 bits are coded as 0 and 8 bits as 3.
    lcr |= (data_bits - 5) << UART_UARTLCR_H_WLEN_LSB;
    if (stop_bits == 2) {
        lcr |= UART_UARTLCR_H_STP2_BITS;
    }
    if (parity != UART_PARITY_NONE) {
        lcr |= UART_UARTLCR_H_PEN_BITS;
        // Odd parity is the parity enable bit with the even-select bit left clear.
        if (parity == UART_PARITY_EVEN) {
            lcr |= UART_UARTLCR_H_EPS_BITS;
        }
    }
    u.write_reg(kLcrH, lcr);
}

extern "C" void uart_set_hw_flow(uart_inst_t* uart, bool cts, bool rts) {
    enter();
    sim::Uart& u = model(index_of(uart));
    uint32_t cr = u.read_reg(kCr) & ~(UART_UARTCR_CTSEN_BITS | UART_UARTCR_RTSEN_BITS);
    cr |= (cts ? UART_UARTCR_CTSEN_BITS : 0) | (rts ? UART_UARTCR_RTSEN_BITS : 0);
    u.write_reg(kCr, cr);
}

extern "C" void uart_set_fifo_enabled(uart_inst_t* uart, bool enabled) {
    enter();
    sim::Uart& u = model(index_of(uart));
    // Read, changed and written back, so the frame format in the same register is kept.
    const uint32_t lcr = u.read_reg(kLcrH);
    u.write_reg(kLcrH, enabled ? (lcr | kLcrFen) : (lcr & ~kLcrFen));
}

extern "C" bool uart_is_enabled(uart_inst_t* uart) {
    return model(index_of(uart)).read_reg(kCr) & kCrUarten;
}
extern "C" bool uart_is_writable(uart_inst_t* uart) {
    enter();
    return !(uart_get_hw(uart)->fr & kFrTxff);
}
extern "C" bool uart_is_readable(uart_inst_t* uart) {
    enter();
    return !(uart_get_hw(uart)->fr & kFrRxfe);
}

extern "C" void uart_putc_raw(uart_inst_t* uart, char c) {
    enter();
    sim::Uart& u = model(index_of(uart));
    // Waits while the transmit FIFO is full, since a write then would have no room for the byte.
    wait_until([&]() { return !(u.read_reg(kFr) & kFrTxff); });
    u.write_reg(kDr, static_cast<uint8_t>(c));
}

extern "C" char uart_getc(uart_inst_t* uart) {
    enter();
    sim::Uart& u = model(index_of(uart));
    wait_until([&]() { return !(u.read_reg(kFr) & kFrRxfe); });
    // The cast keeps the low 8 bits; on a PL011 the bits above them in the data register carry
    // receive error flags.
    return static_cast<char>(u.read_reg(kDr));
}

extern "C" void uart_write_blocking(uart_inst_t* uart, const uint8_t* src, size_t len) {
    for (size_t i = 0; i < len; i++) {
        uart_putc_raw(uart, static_cast<char>(src[i]));
    }
}

extern "C" void uart_read_blocking(uart_inst_t* uart, uint8_t* dst, size_t len) {
    for (size_t i = 0; i < len; i++) {
        dst[i] = static_cast<uint8_t>(uart_getc(uart));
    }
}

extern "C" void uart_tx_wait_blocking(uart_inst_t* uart) {
    enter();
    sim::Uart& u = model(index_of(uart));
    // An empty FIFO would not be enough: on a PL011, BUSY stays set until the last stop bit has
    // left the shift register.
    wait_until([&]() { return !(u.read_reg(kFr) & kFrBusy); });
}
