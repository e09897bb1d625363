// Board bring-up.
#include <molt_bsp/molt_bsp.h>

// Brings up the board, with both expanders before everything else.
extern "C" void molt_bsp_init(void) {
    molt_bsp_expander_init();
    molt_bsp_vci_init();
    molt_bsp_stdio_init();
    molt_bsp_saradc_init();
}
