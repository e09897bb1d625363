// The application processor's rails on the five INA4230s.
#include <ina4230/ina4230.h>

extern "C" {

// Constant board data: the bus address at an index belongs to the table row at the same index, and
// each row entry supplies the arguments for ina4230_set_config_channel. Reordering one array
// without the other would assign rails to the wrong chip.
const uint8_t ina4230_rail_addresses[INA4230_RAIL_CHIPS] = {0x40, 0x41, 0x46, 0x43, 0x44};

// Shunt times current must not exceed 0.08192 V; the largest here is 0.01 x 6.5 = 0.065 V.
const Ina4230Rail ina4230_rails[INA4230_RAIL_CHIPS][4] = {
    {{"VDD_0V75_S3        ", 0.05f, 0.5f},
     {"VCC3V3_CONTROL     ", 0.01f, 6.0f},
     {"VDD0V85_DDR_S0     ", 0.02f, 3.0f},
     {"VCC_3V3_S3         ", 0.01f, 5.0f}},
    {{"VDDQ0V51_DDR_S0    ", 0.02f, 3.0f},
     {"VDD0V75_NPU_S0     ", 0.01f, 5.0f},
     {"VDD0V75_GPU_S0     ", 0.02f, 3.0f},
     {"VDD0V75_LOGIC_S0   ", 0.02f, 3.0f}},
    {{"VCCA_3V3_S0        ", 0.02f, 0.5f},
     {"VCCIO3V3/1V8_SD_S0 ", 0.05f, 0.3f},
     {"VDD2_1V05_DDR_S3   ", 0.02f, 2.5f},
     {"VCC_1V8_S3         ", 0.02f, 3.0f}},
    {{"VDD0V75_CPU_BIG_S0 ", 0.01f, 6.5f},
     {"VDDA_1V2_S0        ", 0.05f, 0.3f},
     {"VCCA_1V8_S0        ", 0.02f, 0.5f},
     {"VDD0V75_CPU_LIT_S0 ", 0.01f, 5.0f}},
    {{"VDDA_0V75_S0       ", 0.05f, 0.3f},
     {"VDDA_0V85_S0       ", 0.02f, 0.5f},
     {"VDDA0V75_HDMI_S0   ", 0.02f, 0.5f},
     {"VDDA0V85_DDR_PLL_S0", 0.05f, 0.3f}},
};

}  // extern "C"
