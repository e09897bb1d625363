// The small system commands: uptime, log, top, free, free_blocks, expander_ext, clock_out, gpio,
// device_info, otp; and their registration.
#include <cli_commands/cli_commands.h>

#include <math.h>

#include <dmesg/dmesg.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <molt/core/thread_list.h>
#include <molt_bsp/expander.h>
#include <molt_hal/clock.h>
#include <molt_hal/gpio.h>
#include <molt_hal/otp.h>
#include <molt_hal/resources.h>

#include "cli_print.h"

using namespace cli_commands;

namespace {

// Holds the short system commands and the table that registers them. A command that takes values
// reads its words off args in order, and prints its usage when a value it needs is missing or out
// of range, before it changes any hardware. top repeats until the user stops it and log hands over
// to cli_log_follow; the rest do their work once. The commands may run in parallel, and the tables
// they share here are constant, so they keep no changing state of their own between calls.
constexpr size_t kCommandStack = 4096;
// The longest single sleep of wait_or_stop, and so about the longest that Ctrl+C waits for an
// answer.
constexpr uint32_t kPollMs = 100;

void split_uptime(uint32_t* hours, uint32_t* minutes, uint32_t* seconds) {
    // Whole seconds since start. 7384 seconds become 2 h, 7384 / 60 % 60 = 3 min and 7384 % 60 = 4
    // s; hours are not folded into days.
    const uint32_t total = molt_get_tick() / molt_kernel_get_tick_frequency();
    *hours = total / 3600;
    *minutes = total / 60 % 60;
    *seconds = total % 60;
}

// Waits `ms`, checking for Ctrl+C or a broken pipe every 100 ms; true when the user stopped.
bool wait_or_stop(PipeSide* pipe, uint32_t ms) {
    for (uint32_t waited = 0; waited < ms;) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            return true;
        }
        // The last step is cut to what is left, so 250 ms is slept as 100, 100 and 50. The loop
        // condition keeps waited below ms, so the subtraction cannot wrap.
        const uint32_t step = ms - waited < kPollMs ? ms - waited : kPollMs;
        molt_delay_ms(step);
        waited += step;
    }
    // Catches a stop that came during the last step; for a wait of 0 ms this is the one check
    // made.
    return cli_is_pipe_broken_or_is_etx_next_char(pipe);
}

// Percent of the run time spent in interrupts; 0 when there is no run time to compare with.
float isr_percent(const MoltThreadList* list) {
    // Without any run time the ratio can come out as infinity or not a number, which would be
    // printed as text in the table.
    const float ratio = molt_thread_list_get_isr_time(list) * 100.0f;
    return isfinite(ratio) ? ratio : 0.0f;
}

void print_top_table(MoltThreadList* list) {
    uint32_t hours, minutes, seconds;
    split_uptime(&hours, &minutes, &seconds);
    const size_t count = molt_thread_list_size(list);
    // Each line ends by erasing the rest of its row, because top draws over the previous table and
    // a shorter line would leave old characters behind.
    print_format("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", count,
                 static_cast<double>(isr_percent(list)), static_cast<unsigned long>(hours),
                 static_cast<unsigned long>(minutes), static_cast<unsigned long>(seconds));
    print_format("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
                 memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
                 memmgr_heap_get_max_free_block());
    print_format("%-25s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name",
                 "State", "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < count; i++) {
        const MoltThreadListItem* item = molt_thread_list_get_at(list, i);
        // The not-traced marker is no size, so such a thread is shown with 0.
        const size_t heap = item->heap == MEMMGR_THREAD_NOT_TRACED ? 0 : item->heap;
        const float cpu = isfinite(item->cpu) ? item->cpu : 0.0f;
        // Missing texts are replaced by empty ones because %s needs a string, and the casts make
        // the integer types match their formats.
        print_format("%-25s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
                     item->app_id ? item->app_id : "", item->name ? item->name : "",
                     item->state ? item->state : "", static_cast<int>(item->priority),
                     static_cast<unsigned long>(item->stack_address),
                     static_cast<unsigned long>(item->stack_size),
                     static_cast<unsigned long>(item->stack_min_free), heap,
                     static_cast<double>(cpu));
    }
    // Erases what is below the table, such as the last rows of a longer list when threads have
    // ended since.
    print("\033[0J");
    molt_thread_stdout_flush();
}

// Expander outputs 0..8 and their bits in the main expander's output word.
constexpr uint8_t kExpanderOutputBits[] = {8, 9, 10, 11, 12, 13, 14, 15, 7};

// The numbers listed here are the indexes of kExpanderOutputBits, so both must be changed
// together.
void print_expander_usage() {
    print_line(
        "Usage:  <GPIO_OUT_NUMBER> <VALUE>\r\nWhere <GPIO_OUT_NUMBER> is:\r\n\tUSB2.0_SEL "
        "\t\t0 \r\n\tHUB_PWR_EN \t\t1\r\n\tTYPE-A_UP_SW_EN \t2 \r\n\tVCC5V0_DEVICE_S0_EN \t3 "
        "\r\n\tVCC5V0_SYS_S5_EN \t4 \r\n\tGPIO_5V0_EN \t\t5 \r\n\tGPIO_3V3_EN \t\t6 "
        "\r\n\tEXPANDER_P17 \t\t7 \r\n\tnMUX_EN \t\t8 \r\nWhere <VALUE> is:\r\n\tSet output low "
        "\t\t0 \r\n\tSet output high \t1\r");
}

// The number typed is cast directly to MoltHalClockSource, so this list must follow the values of
// that enumeration.
void print_clock_usage() {
    print_line(
        "Usage: Outputting clock to GPIO13 with divider <CLOCK_SOURCE> <DIV>\r\nWhere "
        "<CLOCK_SOURCE> is:\r\n\tNone \t\t\t0\r\n\tPllSys \t\t\t1\r\n\tPllUsb "
        "\t\t\t2\r\n\tPllUsbPrimaryRefOpcg \t3\r\n\tRosc \t\t\t4\r\n\tXosc \t\t\t5\r\n\tLposc "
        "\t\t\t6\r\n\tSys \t\t\t7\r\n\tUsb \t\t\t8\r\n\tAdc \t\t\t9\r\n\tRef \t\t\t10\r\n\tPeri "
        "\t\t\t11\r\n\tHstx \t\t\t12\r\n\tOtp2fc \t\t\t13\r");
    print_line(
        "Where <DIV> is: a divider for the clock, for example 1, 2, 4, 8, \r\n\tetc. The output "
        "frequency will be CLOCK_SOURCE_FREQ / DIV\r");
}

// A pin that the gpio command may drive. Pins outside kSparePins cannot be reached by name.
struct SparePin {
    const char* name;
    const GpioPin* pin;
};
// Serves both the lookup and the pin list in the usage text, so a new pin needs a single row.
const SparePin kSparePins[] = {{"m40", &gpio_m40}, {"m41", &gpio_m41}};

void print_gpio_usage() {
    print_line("Usage:");
    print_line("gpio <pin_name> <0|1>\t - Set gpio value");
    print("Pins: ");
    for (size_t i = 0; i < sizeof(kSparePins) / sizeof(kSparePins[0]); i++) {
        // The separator goes before each name but the first, which gives "m40, m41" with no comma
        // at the end.
        if (i > 0) {
            print(", ");
        }
        print(kSparePins[i].name);
    }
    print("\r\n");
}

// Has the shape of the callback molt_hal_info_get expects, hence the two unused parameters. Keys
// are padded to 30 columns so that the values line up.
void print_property(const char* key, const char* value, bool, void*) {
    print_format("%-30s: %s\r\n", key, value);
}

void print_otp_usage() {
    print_line(
        "otp <OTP_ACTION>\r\nWhere <OTP_ACTION> is:\r\n\twhitelabel <FIRMWARE_ID> <BODY_ID> "
        "<CONNECTIVITY_ID>\r");
}

}  // namespace

extern "C" {

void cli_command_uptime(PipeSide*, MoltString*, void*) {
    uint32_t hours, minutes, seconds;
    split_uptime(&hours, &minutes, &seconds);
    print_format("Uptime: %luh%lum%lus", static_cast<unsigned long>(hours),
                 static_cast<unsigned long>(minutes), static_cast<unsigned long>(seconds));
}

void cli_command_log(PipeSide* pipe, MoltString* args, void*) {
    cli_log_follow(pipe, args);
}

void cli_command_top(PipeSide* pipe, MoltString* args, void*) {
    // Milliseconds between tables. No argument or an unreadable one means 1000; 0 or less prints
    // one table and ends.
    int interval = 1000;
    if (!molt_string_empty(args) && !args_read_int_and_trim(args, &interval)) {
        interval = 1000;
    }
    print("\033[2J");
    MoltThreadList* list = molt_thread_list_alloc();
    // Tested before the first table too, so a stop that is already waiting ends the command
    // without output.
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        // Refills the same list on each round, so one allocation serves the whole run.
        molt_thread_enumerate(list);
        // Going home lets each table overwrite the one before. With an interval of 0 there is just
        // one table, so the cursor is left where it is.
        if (interval != 0) {
            print("\033[1;1H");
        }
        print_top_table(list);
        // The test for less than 1 comes first, so a negative interval is not cast to a huge
        // unsigned wait.
        if (interval < 1 || wait_or_stop(pipe, static_cast<uint32_t>(interval))) {
            break;
        }
    }
    molt_thread_list_free(list);
}

void cli_command_free(PipeSide*, MoltString*, void*) {
    print_format("Free heap size: %zu\r\n", memmgr_get_free_heap());
    print_format("Total heap size: %zu\r\n", memmgr_get_total_heap());
    print_format("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    print_format("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    print_format("Pool free: %zu\r\n", memmgr_pool_get_free());
    print_format("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide*, MoltString*, void*) {
    memmgr_heap_printf_free_blocks();
}

void cli_command_expander_ext(PipeSide*, MoltString* args, void*) {
    int output = -1;
    int value = -1;
    // Two numbers need more than one character, so shorter input is refused at once. The range of
    // output matters beyond the message: it later indexes the nine entries of kExpanderOutputBits.
    if (molt_string_size(args) <= 1 || !args_read_int_and_trim(args, &output) ||
        !args_read_int_and_trim(args, &value) || output < 0 || output > 8 || value < 0 ||
        value > 1) {
        print_expander_usage();
        return;
    }
    print_format("Setting expander GPIO out %d to %d\r\n", output, value);
    // A failed read leaves the word unknown: writing it back would switch every rail.
    uint16_t word = 0;
    // The expander takes its outputs as one word, so the present state is read first and a single
    // bit changed in it; the other outputs keep their level.
    if (!molt_bsp_expander_main_read_output_ex(&word)) {
        print_line("\033[31mFailed\033[0m to read the main expander's outputs, nothing changed");
        return;
    }
    // Output 0 is bit 8, mask 0x0100, and output 8 is bit 7, mask 0x0080.
    const uint16_t bit = static_cast<uint16_t>(1u << kExpanderOutputBits[output]);
    // Switching output 1 (bit 9) off in 0x0300 leaves 0x0100. The casts bring the result back to
    // 16 bits after the promotion to int.
    word = value ? static_cast<uint16_t>(word | bit) : static_cast<uint16_t>(word & ~bit);
    if (!molt_bsp_expander_main_write_output(word)) {
        print_line("\033[31mFailed\033[0m to write the main expander's outputs");
    }
}

void cli_command_clock_out(PipeSide*, MoltString* args, void*) {
    int source = -1;
    if (!args_read_int_and_trim(args, &source)) {
        print_clock_usage();
        return;
    }
    // Handled before the divider is read, so "clock_out 0" works with a single number.
    if (source == MoltHalClockSourceNone) {
        print_line("Disabling clock output to GPIO13");
        molt_hal_clock_out_to_gpio13(MoltHalClockSourceNone, 1.0f);
        return;
    }
    int divider = 0;
    // A divider of 0 has no output frequency: refused like any other bad value.
    if (source < MoltHalClockSourcePllSys || source >= MoltHalClockSourceMax ||
        !args_read_int_and_trim(args, &divider) || divider < 1) {
        print_clock_usage();
        return;
    }
    print_format("Outputting clock %d to GPIO13 with divider %d\r\n", source, divider);
    // Both numbers are in range by now. As an example, a 150 MHz source with divider 4 comes out
    // at 37.5 MHz.
    molt_hal_clock_out_to_gpio13(static_cast<MoltHalClockSource>(source),
                                 static_cast<float>(divider));
}

void cli_command_gpio(PipeSide*, MoltString* args, void*) {
    MoltString* name = molt_string_alloc();
    int value = -1;
    const SparePin* found = nullptr;
    // Names must match exactly. A missing or unknown name leaves found null and ends in the usage
    // text.
    if (args_read_string_and_trim(args, name)) {
        for (const SparePin& pin : kSparePins) {
            if (strcmp(pin.name, molt_string_get_cstr(name)) == 0) {
                found = &pin;
            }
        }
    }
    // Pin and value are both settled before the pin is touched, so a mistyped command leaves its
    // mode and level alone.
    if (found && args_read_int_and_trim(args, &value) && (value == 0 || value == 1)) {
        // Makes the pin an output before setting its level. Nothing here undoes this, so the pin
        // stays driven after the command has ended.
        molt_hal_gpio_init_simple(found->pin, GpioModeOutputPushPull);
        molt_hal_gpio_write(found->pin, value == 1);
        print_format("Pin %s => %u", found->name, static_cast<unsigned>(value));
    } else {
        print_gpio_usage();
    }
    molt_string_free(name);
}

void cli_command_device_info(PipeSide*, MoltString*, void*) {
    // The product name is printed directly through the same function, so it lines up with the
    // properties that follow.
    print_property("name", "Quarlo Tern", false, nullptr);
    molt_hal_info_get(print_property, '_', nullptr);
}

void cli_command_otp(PipeSide*, MoltString* args, void*) {
    MoltString* action = molt_string_alloc();
    // Firmware, body and connectivity number, in the order of the usage text.
    int ids[3] = {-1, -1, -1};
    bool valid = args_read_string_and_trim(args, action) &&
                 strcmp(molt_string_get_cstr(action), "whitelabel") == 0;
    for (int& id : ids) {
        // Once valid is false, the && skips the remaining reads. "whitelabel 1 2" fails at the
        // third number, and a negative number is refused here because the ids are cast to unsigned
        // below.
        valid = valid && args_read_int_and_trim(args, &id) && id >= 0;
    }
    molt_string_free(action);
    if (!valid) {
        print_otp_usage();
        return;
    }
    print_format("Programming USB white label in OTP with F%dB%dC%d\r\n", ids[0], ids[1], ids[2]);
    // Asked again although registration asks too: registration tests it just when it runs, so the
    // command can still be present after a successful write in the same session.
    if (molt_hal_otp_usb_white_label_valid()) {
        print_line("USB white label is already programmed in OTP, it cannot be programmed again");
        return;
    }
    // One-time programmable memory cannot be set back, so this is the step that cannot be undone;
    // the words and the present state are checked before it.
    const MoltHalOtpUsbWhiteLabelError error = molt_hal_otp_write_usb_white_label(
        static_cast<uint32_t>(ids[0]), static_cast<uint32_t>(ids[1]),
        static_cast<uint32_t>(ids[2]));
    if (error == MoltHalOtpUsbWhiteLabelErrorNone) {
        print_line("USB white label written to OTP successfully");
    } else {
        print_format("Failed to write USB white label to OTP: %d\r\n", static_cast<int>(error));
    }
}

void cli_commands_register_system(CliRegistry* registry) {
    struct Row {
        const char* name;
        CliCommandExecuteCallback callback;
    };
    // Static rows with literal names, so the name pointers stay valid after this function returns.
    // Their order is the order of registration.
    static const Row kRows[] = {
        {"uptime", cli_command_uptime},
        {"log", cli_command_log},
        {"top", cli_command_top},
        {"free", cli_command_free},
        {"free_blocks", cli_command_free_blocks},
        {"i2c", cli_command_i2c},
        {"expander_ext", cli_command_expander_ext},
        {"clock_out", cli_command_clock_out},
        {"gpio", cli_command_gpio},
        {"screen", cli_command_screen},
        {"nvm", cli_command_nvm},
        {"device_info", cli_command_device_info},
    };
    for (const Row& row : kRows) {
        cli_registry_add_command_ex(registry, row.name, CliCommandFlagParallelSafe, row.callback,
                                    nullptr, kCommandStack);
    }
    // Kept out of the table because it depends on the state of the chip when registration runs.
    if (!molt_hal_otp_usb_white_label_valid()) {
        cli_registry_add_command_ex(registry, "otp", CliCommandFlagParallelSafe, cli_command_otp,
                                    nullptr, kCommandStack);
    }
}

}  // extern "C"
