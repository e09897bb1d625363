// The HSTX registers over the simulated block; the FIFO word is a DMA endpoint paced by
// DREQ_HSTX.
#include "host.h"

#include <cstddef>

#include <platform/rp2350/hstx.h>

using namespace platform_host;

namespace {
// Connects the HSTX control and FIFO register words to the simulated block. Accesses to the two
// registered blocks arrive as byte offsets and are turned into calls on the chip's HSTX model,
// while DMA writes to the FIFO word reach the same push through an endpoint. Both paths first need
// hstx(), which registers that endpoint for the current chip.
hstx_ctrl_hw_t g_ctrl;
hstx_fifo_hw_t g_fifo;
// The chip that already has the FIFO endpoint; null until the first register access.
sim::Chip* g_endpoint_chip = nullptr;

// The DMA engine learns the FIFO's address once per chip, on the block's first use.
sim::Hstx& hstx() {
    sim::Chip& c = chip();
    if (g_endpoint_chip != &c) {
        // The endpoint is keyed by the host address of the FIFO word, which is what a DMA write
        // address holds. The null second entry leaves it without a read side.
        c.dma.add_endpoint(reinterpret_cast<uintptr_t>(&g_fifo.fifo),
                           {[](uint32_t v) { return chip().hstx.push(v); }, nullptr});
        g_endpoint_chip = &c;
    }
    return c.hstx;
}

// Runs during static initialisation, when no chip need exist: the lambdas look the chip up at the
// time of an access.
const bool g_hstx_regs = [] {
    add_register_block({&g_ctrl, sizeof g_ctrl,
                        [](uint32_t off) -> uint32_t {
                            sim::Hstx& h = hstx();
                            if (off == offsetof(hstx_ctrl_hw_t, csr)) {
                                return h.csr();
                            }
                            if (off >= offsetof(hstx_ctrl_hw_t, bit) &&
                                off < offsetof(hstx_ctrl_hw_t, expand_shift)) {
                                // Byte offset to word index: 8 bytes past the start of bit is
                                // bit(2).
                                return h.bit((off - offsetof(hstx_ctrl_hw_t, bit)) / 4);
                            }
                            return off == offsetof(hstx_ctrl_hw_t, expand_shift) ? h.expand_shift
                                                                                 : h.expand_tmds;
                        },
                        [](uint32_t off, uint32_t v) {
                            sim::Hstx& h = hstx();
                            if (off == offsetof(hstx_ctrl_hw_t, csr)) {
                                h.write_csr(v);
                            } else if (off >= offsetof(hstx_ctrl_hw_t, bit) &&
                                       off < offsetof(hstx_ctrl_hw_t, expand_shift)) {
                                h.write_bit((off - offsetof(hstx_ctrl_hw_t, bit)) / 4, v);
                            } else if (off == offsetof(hstx_ctrl_hw_t, expand_shift)) {
                                h.expand_shift = v;
                            } else {
                                h.expand_tmds = v;
                            }
                        },
                        nullptr});
    add_register_block({&g_fifo, sizeof g_fifo,
                        [](uint32_t off) -> uint32_t {
                            // The FIFO word cannot be read back and gives 0.
                            return off == offsetof(hstx_fifo_hw_t, stat) ? hstx().stat() : 0;
                        },
                        [](uint32_t off, uint32_t v) {
                            sim::Hstx& h = hstx();
                            if (off == offsetof(hstx_fifo_hw_t, fifo)) {
                                (void)h.push(v);
                            } else if (v & HSTX_FIFO_STAT_WOF_BITS) {
                                h.clear_wof();
                            }
                        },
                        [](uint32_t off) { return off == offsetof(hstx_fifo_hw_t, stat); }});
    return true;
}();
}  // namespace

extern "C" {
hstx_ctrl_hw_t* const hstx_ctrl_hw = &g_ctrl;
hstx_fifo_hw_t* const hstx_fifo_hw = &g_fifo;
}
