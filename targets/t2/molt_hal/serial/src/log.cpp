/*
 * Brings log output up in two stages and keeps the level and output chosen in the first.
 * molt_hal_log_init has to run before molt_hal_log_hardware_init, which takes no arguments and
 * routes the log by the stored output. RTT is attached in the first stage, while the UART waits
 * for serial control in the second.
 */
#include <molt_hal/log.h>

#include <molt/core/log.h>
#include <molt_hal/serial_control.h>

namespace {

constexpr const char* kTag = "MoltHalLog";

struct MoltHalLogConfig {
    MoltLogLevel level;
    MoltHalLogOutput output;
};

// Until init runs, the getters report Info and no output, and the hardware stage would leave the
// UART without the log.
MoltHalLogConfig molt_hal_log_config = {MoltLogLevelInfo, MoltHalLogOutputNone};

const char* level_text(MoltLogLevel level) {
    // The lookup's status is ignored, so the pointer starts out on printable text.
    const char* text = "unknown";
    (void)molt_log_level_to_string(level, &text);
    return text;
}

}  // namespace

extern "C" const char* molt_hal_log_output_to_string(MoltHalLogOutput output) {
    switch (output) {
    case MoltHalLogOutputNone:
        return "none";
    case MoltHalLogOutputRtt:
        return "RTT";
    case MoltHalLogOutputSerial:
        return "serial";
    case MoltHalLogOutputAll:
        return "all";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}

extern "C" MoltLogLevel molt_hal_log_get_level(void) { return molt_hal_log_config.level; }

extern "C" MoltHalLogOutput molt_hal_log_get_output(void) { return molt_hal_log_config.output; }

extern "C" void molt_hal_log_init(MoltLogLevel level, MoltHalLogOutput output) {
    molt_log_set_level(level);
    if (output == MoltHalLogOutputRtt || output == MoltHalLogOutputAll) {
        molt_log_add_handler({&molt_rtt_log_callback, nullptr});
    }
    molt_hal_log_config = {level, output};
    molt_log_print_raw_format(MoltLogLevelInfo, "\r\n");
    MOLT_LOG_I(kTag, "Logs initialized [level \"%s\", output \"%s\"]", level_text(level),
               molt_hal_log_output_to_string(output));
}

extern "C" void molt_hal_log_hardware_init(void) {
    // Comes first because a logging configuration set before serial control runs has no effect.
    molt_hal_serial_control_init();
    const MoltHalLogOutput output = molt_hal_log_config.output;
    if (output == MoltHalLogOutputSerial || output == MoltHalLogOutputAll) {
        molt_hal_serial_control_set_logging_config(MoltHalSerialIdUartPio, MOLT_HAL_LOG_BAUD_RATE);
    }
    molt_log_print_raw_format(MoltLogLevelInfo, "\r\n");
    MOLT_LOG_I(kTag, "Hardware log output initialized [level \"%s\", output \"%s\"]",
               level_text(molt_hal_log_config.level), molt_hal_log_output_to_string(output));
}
