// The I2C controllers' instances and register blocks on the chip. In RAM: the slave driver's
// interrupt path calls them while the flash may be busy.
#include <platform/rp2350/i2c.h>
#include <platform/rp2350/ram_func.h>

struct i2c_inst {
    i2c_hw_t* hw;
};

namespace {
constexpr uintptr_t kI2c0Base = 0x40090000;
constexpr uintptr_t kI2c1Base = 0x40098000;
}  // namespace

i2c_inst_t i2c0_inst{reinterpret_cast<i2c_hw_t*>(kI2c0Base)};
i2c_inst_t i2c1_inst{reinterpret_cast<i2c_hw_t*>(kI2c1Base)};

extern "C" PLATFORM_RAM_FUNC i2c_hw_t* i2c_get_hw(i2c_inst_t* i2c) { return i2c->hw; }
extern "C" PLATFORM_RAM_FUNC uint i2c_get_index(i2c_inst_t* i2c) { return i2c == i2c1 ? 1u : 0u; }
extern "C" PLATFORM_RAM_FUNC i2c_inst_t* i2c_get_instance(uint index) {
    return index ? i2c1 : i2c0;
}
