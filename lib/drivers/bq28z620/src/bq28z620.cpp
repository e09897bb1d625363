// BQ28Z620 fuel gauge driver.
#include <bq28z620/bq28z620.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

namespace {

constexpr const char* kTag = "Bq28z620";
// One second, used for the probe and for each command alike.
constexpr uint32_t kTimeoutUs = 1'000'000;

// Maps the bus result to a status. Zero and positive results are success, -1 and -2 have a status
// of their own, and another negative value such as -3 becomes Unknown, which callers must also
// treat as failure.
Bq28z620Status status_of(int result) {
    if (result >= 0) {
        return Bq28z620StatusOk;
    }
    return result == -1 ? Bq28z620StatusError
                        : (result == -2 ? Bq28z620StatusTimeout : Bq28z620StatusUnknown);
}

// One standard command: the command byte, a repeated start, two bytes, little-endian.
template <typename T, typename F>
Bq28z620Status get(const Bq28z620* g, uint8_t command, T* out, F convert, const char* failure) {
    // A null gauge or output is a programming error and stops here, before the bus is taken.
    molt_check(g != nullptr);
    molt_check(out != nullptr);
    // Received low byte first: 0x10 then 0x0E is put together as 0x0E10 = 3600, and then handed to
    // convert.
    uint8_t data[2] = {};
    // The bus is held for just this one transaction, which carries both the command and the reply,
    // so another user of the bus cannot come between them. It is released before any logging.
    molt_hal_i2c_acquire(g->i2c_handle);
    const int result = molt_hal_i2c_master_trx_blocking(g->i2c_handle, g->address, &command, 1,
                                                        data, sizeof(data), kTimeoutUs);
    molt_hal_i2c_release(g->i2c_handle);
    // The command code is logged for the two known errors. Another negative result logs only the
    // getter's message below.
    if (result == -1 || result == -2) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to send std cmd 0x%02X", command);
    }
    const Bq28z620Status status = status_of(result);
    // Returns before the assignment to *out, which is what keeps the caller's old value on
    // failure.
    if (status != Bq28z620StatusOk) {
        molt_log_print_format(MoltLogLevelError, kTag, "%s", failure);
        return status;
    }
    *out = convert(static_cast<uint16_t>(data[0] | data[1] << 8));
    return status;
}

auto as_u16 = [](uint16_t raw) { return raw; };
// Reinterprets the word as two's complement: 0xFF38 becomes -200.
auto as_i16 = [](uint16_t raw) { return static_cast<int16_t>(raw); };
// Keeps the low byte, enough for a percentage: 0x0064 is 100.
auto as_u8 = [](uint16_t raw) { return static_cast<uint8_t>(raw & 0xFF); };

}  // namespace

extern "C" {

// Tenths of a kelvin to Celsius: raw 2982 is 298.2 K, thus 25.05 C.
float bq28z620_celsius_from_raw(uint16_t raw) { return static_cast<float>(raw) * 0.1f - 273.15f; }
// Millivolts to volts: raw 3700 is 3.7 V.
float bq28z620_volts_from_raw(uint16_t raw) { return static_cast<float>(raw) * 0.001f; }

// Allocates the object, then probes the address. On success the caller receives the object; on
// failure it is freed again and null is returned. Nothing is written to the gauge's settings here.
Bq28z620* bq28z620_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address) {
    molt_check(i2c_handle != nullptr);
    auto* g = static_cast<Bq28z620*>(molt_malloc(sizeof(Bq28z620)));
    g->i2c_handle = i2c_handle;
    g->address = address;
    // The probe needs the bus as well, and it is released before the result is looked at, so both
    // outcomes leave it free.
    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "BQ28Z620 device not ready at address 0x%02X", address);
        molt_free(g);
        return nullptr;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "BQ28Z620 device ready at address 0x%02X",
                          address);
    return g;
}

// Defines one public getter per use. The name is pasted onto bq28z620_get_, and the type must
// match the header's declaration and be assignable from what convert returns. Adding a getter
// takes a line below and a declaration in the header.
#define BQ28Z620_GETTER(name, type, command, convert, failure)            \
    Bq28z620Status bq28z620_get_##name(const Bq28z620* g, type* out) { /* NOLINT(bugprone-macro-parentheses): a type */ \
        return get(g, command, out, convert, failure);                    \
    }

Bq28z620Status bq28z620_get_control_status(const Bq28z620* g,
                                            Bq28z620StdCmdControlStatusRegBits* out) {
    // The raw word is stored in the union unchanged, and the caller picks out the bits through its
    // named fields.
    return get(g, Bq28z620StdCmdManufacturerAccessAndControlStatus, out,
               [](uint16_t raw) { return Bq28z620StdCmdControlStatusRegBits{.raw = raw}; },
               "Failed to get control status");
}
Bq28z620Status bq28z620_get_battery_status(const Bq28z620* g,
                                            Bq28z620StdCmdBatteryStatusRegBits* out) {
    return get(g, Bq28z620StdCmdBatteryStatus, out,
               [](uint16_t raw) { return Bq28z620StdCmdBatteryStatusRegBits{.raw = raw}; },
               "Failed to get battery status");
}
// The conversion decides the unit and sign: as_i16 for currents and power, as_u8 for percentages,
// and the two float functions for temperatures and voltages. Using as_u16 for a current would turn
// -200 into 65336 before it is stored.
BQ28Z620_GETTER(time_to_empty, uint16_t, Bq28z620StdCmdAtRateTimeToEmpty, as_u16, "Failed to get time to empty")
BQ28Z620_GETTER(temperature, float, Bq28z620StdCmdTemperature, bq28z620_celsius_from_raw, "Failed to get temperature")
BQ28Z620_GETTER(voltage, float, Bq28z620StdCmdVoltage, bq28z620_volts_from_raw, "Failed to get voltage")
BQ28Z620_GETTER(current, int16_t, Bq28z620StdCmdCurrent, as_i16, "Failed to get current")
BQ28Z620_GETTER(remaining_capacity, uint16_t, Bq28z620StdCmdRemainingCapacity, as_u16, "Failed to get remaining capacity")
BQ28Z620_GETTER(full_charge_capacity, uint16_t, Bq28z620StdCmdFullChargeCapacity, as_u16, "Failed to get full charge capacity")
BQ28Z620_GETTER(average_current, int16_t, Bq28z620StdCmdAverageCurrent, as_i16, "Failed to get average current")
BQ28Z620_GETTER(average_time_to_empty, uint16_t, Bq28z620StdCmdAverageTimeToEmpty, as_u16, "Failed to get average time to empty")
BQ28Z620_GETTER(average_time_to_full, uint16_t, Bq28z620StdCmdAverageTimeToFull, as_u16, "Failed to get average time to full")
BQ28Z620_GETTER(standby_current, int16_t, Bq28z620StdCmdStandbyCurrent, as_i16, "Failed to get standby current")
BQ28Z620_GETTER(standby_time_to_empty, uint16_t, Bq28z620StdCmdStandbyTimeToEmpty, as_u16, "Failed to get standby time to empty")
BQ28Z620_GETTER(max_load_current, int16_t, Bq28z620StdCmdMaxLoadCurrent, as_i16, "Failed to get max load current")
BQ28Z620_GETTER(max_load_time_to_empty, uint16_t, Bq28z620StdCmdMaxLoadTimeToEmpty, as_u16, "Failed to get max load time to empty")
BQ28Z620_GETTER(average_power, int16_t, Bq28z620StdCmdAveragePower, as_i16, "Failed to get average power")
BQ28Z620_GETTER(internal_temperature, float, Bq28z620StdCmdInternalTemperature, bq28z620_celsius_from_raw, "Failed to get internal temperature")
BQ28Z620_GETTER(cycle_count, uint16_t, Bq28z620StdCmdCycleCount, as_u16, "Failed to get cycle count")
BQ28Z620_GETTER(relative_state_of_charge, uint8_t, Bq28z620StdCmdRelativeStateOfCharge, as_u8, "Failed to get relative state of charge")
BQ28Z620_GETTER(state_of_health, uint8_t, Bq28z620StdCmdStateOfHealth, as_u8, "Failed to get state of health")
BQ28Z620_GETTER(charging_voltage, float, Bq28z620StdCmdChargeVoltage, bq28z620_volts_from_raw, "Failed to get charging voltage")
BQ28Z620_GETTER(charging_current, int16_t, Bq28z620StdCmdChargeCurrent, as_i16, "Failed to get charging current")
BQ28Z620_GETTER(design_capacity, uint16_t, Bq28z620StdCmdDesignCapacity, as_u16, "Failed to get design capacity")

}  // extern "C"
