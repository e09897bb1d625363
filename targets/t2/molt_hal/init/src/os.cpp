/*
 * Sets the start levels of three board lines, the boot-disable line and two probes, and then logs
 * that it is done.
 */
#include <molt_hal/os.h>

#include <initializer_list>

#include <molt/core/log.h>
#include <molt_hal/gpio.h>
#include <molt_hal/resources.h>

extern "C" void molt_hal_os_init(void) {
    molt_hal_gpio_init_simple(&gpio_nboot_disable, GpioModeOutputPushPull);
    molt_hal_gpio_write(&gpio_nboot_disable, true);
    for (const GpioPin* probe : {&gpio_m40, &gpio_m41}) {
        // The low level is written before the pin becomes an output, so the probe need not begin
        // by driving high.
        molt_hal_gpio_write(probe, false);
        molt_hal_gpio_init_simple(probe, GpioModeOutputPushPull);
    }
    MOLT_LOG_I("MoltHalOs", "Init OK");
}
