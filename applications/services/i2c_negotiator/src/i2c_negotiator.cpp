#include <i2c_negotiator/i2c_negotiator.h>

#include <initializer_list>

#include <i2c_intercom/i2c_intercom.h>
#include <i2c_intercom/i2c_registers.h>
#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>

extern "C" int32_t i2c_negotiator_srv(void*) {
    molt_thread_set_current_priority(MoltThreadPriorityHigh);
    auto* intercom = static_cast<I2CIntercom*>(molt_record_open(RECORD_I2C_INTERCOM));
    MoltEventLoop* loop = molt_event_loop_alloc();

    // The link's own registers, in the order of the map.
    i2c_register_add_readable(I2C_NEGOTIATOR_REG_CONSTANT, 1);
    i2c_register_add_interrupt(I2C_NEGOTIATOR_REG_INTERRUPT, I2C_NEGOTIATOR_REG_INTERRUPT_MASK, 0);
    for (uint16_t address :
         {I2C_NEGOTIATOR_REG_KEYS, I2C_NEGOTIATOR_REG_TOUCH_X, I2C_NEGOTIATOR_REG_TOUCH_Y,
          I2C_NEGOTIATOR_REG_TOUCH_PRESSURE, I2C_NEGOTIATOR_REG_RESERVED,
          I2C_NEGOTIATOR_REG_HEADPHONES}) {
        i2c_register_add_readable(address, 0);
    }

    i2c_intercom_setup_end(intercom);
    molt_event_loop_run(loop);
    molt_crash("Service threads MUST NOT return");
}
