// The command "led <LED_TYPE> <COLOR>".
#include <led/led.h>

#include <cli/cli_args.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>

#include <stdio.h>
#include <string.h>

namespace {

// Turns the text of a command into one colour message to the LED service, or prints the usage when
// an argument is missing or out of range. Both numbers are table indices: the first into the type
// names, which follow the order of MoltBspLedType, the second into the colours. The handler posts
// only when both pass.
constexpr const char* kTypeNames[MOLT_BSP_LED_TYPE_COUNT] = {
    "Net",          "WiFi",         "Eth2",         "Eth1",          "Power",
    "BatteryOutline", "BatteryWatt1", "BatteryWatt2", "BatteryWatt3", "BatteryWatt4",
    "UsbCharging",  "UsbWatt1",     "UsbWatt2",     "UsbWatt3",      "UsbWatt4",
    "BatteryCenter", "LineAllOff",  "BatteryOutline1", "BatteryOutline2",
};

// The position is the number the user types, so the order must match the numbers in the usage
// text.
constexpr LedColor kColors[] = {
    {255, 0, 0},     // red
    {0, 255, 0},     // green
    {0, 0, 255},     // blue
    {255, 255, 0},   // yellow
    {255, 165, 0},   // orange
    {18, 205, 212},  // light_blue
    {0, 0, 0},       // black
    {255, 255, 255}, // white
};
constexpr int kColorCount = sizeof(kColors) / sizeof(kColors[0]);

void print(const char* text) { molt_thread_stdout_write(text, strlen(text)); }

void print_usage() {
    print("Usage: led <LED_TYPE> <COLOR>\r\n");
    print("Where <LED_TYPE> is:\r\n");
    for (unsigned i = 0; i < MOLT_BSP_LED_TYPE_COUNT; i++) {
        // The longest line needs 21 characters and the terminator: tab, 15 for the name, space,
        // two digits, CR and LF.
        char line[40];
        snprintf(line, sizeof(line), "\t%-15s %d\r\n", kTypeNames[i], static_cast<int>(i));
        print(line);
    }
    print("Where <COLOR> is:\r\n\tred \t\t0\r\n\tgreen \t\t1\r\n\tblue \t\t2\r\n\tyellow "
          "\t\t3\r\n\torange \t\t4\r\n\tlight_blue \t5\r\n\tblack \t\t6\r\n\twhite \t\t7\r\n");
}

}  // namespace

extern "C" void led_cli(PipeSide*, MoltString* args, void*) {
    int type = -1;
    int color = 0;
    const bool type_ok = args_read_int_and_trim(args, &type) && type >= 0 &&
                         type < static_cast<int>(MOLT_BSP_LED_TYPE_COUNT);
    // All off short-circuits before a colour is read, so "16" alone is accepted, while "3 8" fails
    // because the colours end at 7.
    const bool color_ok =
        type_ok && (type == MoltBspLedTypeAllOff ||
                    (args_read_int_and_trim(args, &color) && color >= 0 && color < kColorCount));
    if (!color_ok) {
        print_usage();
        return;
    }
    Led* led = static_cast<Led*>(molt_record_open(RECORD_LED));
    led_set_color_single(led, static_cast<MoltBspLedType>(type),
                         type == MoltBspLedTypeAllOff ? LedColor{0, 0, 0} : kColors[color]);
    molt_record_close(RECORD_LED);
}
