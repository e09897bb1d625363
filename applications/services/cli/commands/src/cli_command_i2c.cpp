// The i2c command: list the buses, scan one, write or read a device register.
#include <cli_commands/cli_commands.h>

#include <molt/core/string.h>
#include <molt_hal/i2c.h>
#include <toolbox/hex.h>
#include <toolbox/strint.h>

#include "cli_print.h"

using namespace cli_commands;

namespace {

// Runs one I2C subcommand: the first word selects a row of kCommands, and that row's handler takes
// the remaining words off the line one by one. A handler returns false for bad words and for a
// failed transfer alike, and the dispatcher answers false with the subcommand's usage line. A bus
// is held from acquire to release, with no return in between, and the words are parsed before it
// is taken. The bus and command tables are constant, so pointers into them stay valid after the
// parsed words are freed.
constexpr uint32_t kTimeoutUs = 1000000;
// Data bytes of one write; a longer data word is refused before it is decoded.
constexpr size_t kMaxWriteBytes = 32;

struct I2cCmd {
    const char* name;
    const char* arg_spec;
    const char* description;
    // Gets the words after the subcommand name; false makes cli_command_i2c print arg_spec as
    // usage.
    bool (*execute)(MoltString* args);
};

// A bus can be given by name or by number. The number is kept as text so that both are compared as
// strings.
struct BusName {
    const char* name;
    const char* number;
    const MoltHalI2cBusHandle* handle;
};
// i2c_list prints the array index as the bus number, so a row's number must equal its position
// here.
const BusName kBuses[] = {
    {"control", "0", &molt_hal_i2c_handle_control},
    {"main", "1", &molt_hal_i2c_handle_main},
};

// The bus named by the next word, or none (after saying so).
const BusName* read_bus(MoltString* args) {
    // The result of the read is not needed: an empty word matches no bus and is reported as
    // unknown.
    MoltString* word = molt_string_alloc();
    args_read_string_and_trim(args, word);
    const char* text = molt_string_get_cstr(word);
    const BusName* found = nullptr;
    for (const BusName& bus : kBuses) {
        if (strcmp(text, bus.name) == 0 || strcmp(text, bus.number) == 0) {
            found = &bus;
        }
    }
    if (!found) {
        print_format("\033[31mUnknown I2C bus:\033[0m %s\r\n", text);
    }
    // Freed after the message, because text points into this string. The returned row belongs to
    // kBuses and is not freed by the caller.
    molt_string_free(word);
    return found;
}

// One whole word as a hexadecimal byte.
bool read_hex_byte(MoltString* args, MoltString* word, uint8_t* value) {
    if (!args_read_string_and_trim(args, word)) {
        return false;
    }
    char* end = nullptr;
    const char* text = molt_string_get_cstr(word);
    // The whole word must be used up: "48" gives 0x48, while "4G" stops at the G and is refused.
    return strint_to_uint8(text, &end, value, 16) == StrintParseNoError && end && *end == '\0';
}

// Device address (7-bit, outside the reserved 0x00-0x07 and 0x78-0x7F) and register.
bool read_device_and_register(MoltString* args, uint8_t* device, uint8_t* reg) {
    MoltString* word = molt_string_alloc();
    // A refused device address stops the chain before the register is read, so word still holds
    // the offending text for the message below. For example "78" parses but lies above 0x77.
    const bool device_ok = read_hex_byte(args, word, device) && *device >= 0x08 && *device <= 0x77;
    const bool ok = device_ok && read_hex_byte(args, word, reg);
    if (!ok) {
        print_format("\033[31mInvalid device address or register:\033[0m %s\r\n",
                     molt_string_get_cstr(word));
    }
    molt_string_free(word);
    return ok;
}

bool i2c_list(MoltString*) {
    print_line("Available I2C buses:");
    for (size_t i = 0; i < sizeof(kBuses) / sizeof(kBuses[0]); i++) {
        print_format(" %zu - %s\r\n", i, kBuses[i].name);
    }
    return true;
}

bool i2c_search(MoltString* args) {
    const BusName* bus = read_bus(args);
    if (!bus) {
        return false;
    }
    // The bus stays taken for the entire table, so other users of it wait until the scan ends.
    molt_hal_i2c_acquire(bus->handle);
    print_format("Scanning %s bus (%s):\r\n", bus->name, molt_hal_i2c_bus_name(bus->handle));
    print_line("     0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F");
    print_line("    -----------------------------------------------");
    // Covers the full 7-bit range, including the reserved addresses that read and write refuse.
    // Sixteen addresses make a row: 0x48 is 72, and 72 % 16 is 8, so it appears in row 40 under
    // column 8.
    for (uint8_t address = 0; address < 128; address++) {
        if (address % 16 == 0) {
            print_format("%02x | ", address);
        }
        // Each probe may take up to kTimeoutUs, one second, before it counts as no answer.
        print(molt_hal_i2c_device_ready(bus->handle, address, kTimeoutUs) ? "@" : ".");
        print(address % 16 == 15 ? "\r\n" : "  ");
    }
    molt_hal_i2c_release(bus->handle);
    return true;
}

bool i2c_write(MoltString* args) {
    const BusName* bus = read_bus(args);
    uint8_t device = 0, reg = 0;
    // An unknown bus ends the test at once, so the device words are not read and just one error is
    // printed.
    if (!bus || !read_device_and_register(args, &device, &reg)) {
        return false;
    }
    MoltString* data = molt_string_alloc();
    args_read_string_and_trim(args, data);
    const char* text = molt_string_get_cstr(data);
    const size_t digits = molt_string_size(data);
    print_format("Data to write: '%s'\r\n", text);
    bool ok = false;
    // Slot 0 is for the register number and the data is decoded behind it, hence the extra byte.
    uint8_t buffer[1 + kMaxWriteBytes];
    size_t count = 0;
    // The length tests stand before the decoding, which writes into buffer. "A1B2" has 4 digits
    // and must decode to 2 bytes; "A1B" is refused as odd, and 66 digits would be 33 bytes, one
    // more than fits.
    if (digits < 2) {
        print("\033[31mNo data provided to write\r\n\033[0m");
    } else if (digits % 2 != 0 || digits / 2 > kMaxWriteBytes ||
               !hex_string_to_bytes(text, buffer + 1, digits / 2, &count) ||
               count != digits / 2) {
        print_line("\033[31mFailed\033[0m to read hex data");
    } else {
        // Register and data go out in one transfer: A1B2 for register 0x10 is sent as 10 A1 B2,
        // which is count + 1 = 3 bytes.
        buffer[0] = reg;
        molt_hal_i2c_acquire(bus->handle);
        const int result =
            molt_hal_i2c_master_tx_blocking(bus->handle, device, buffer, count + 1, kTimeoutUs);
        // Released before the result is printed, so a slow terminal does not hold up the bus.
        molt_hal_i2c_release(bus->handle);
        if (result < 0) {
            print_format("\033[31mFailed\033[0m to write to bus %s device 0x%02X register 0x%02X\r\n",
                         bus->name, device, reg);
        } else {
            print_format("\033[32mWritten\033[0m to device 0x%02X register 0x%02X:", device, reg);
            for (size_t i = 0; i < count; i++) {
                print_format(" %02X", buffer[1 + i]);
            }
            print("\r\n");
            ok = true;
        }
    }
    molt_string_free(data);
    return ok;
}

bool i2c_read(MoltString* args) {
    const BusName* bus = read_bus(args);
    uint8_t device = 0, reg = 0;
    if (!bus || !read_device_and_register(args, &device, &reg)) {
        return false;
    }
    MoltString* word = molt_string_alloc();
    uint8_t length = 0;
    char* end = nullptr;
    // The length is decimal and must fill the whole word. An 8-bit value is at most 255, the size
    // of the receive buffer below, and 0 is refused because there would be nothing to read.
    const bool length_ok = args_read_string_and_trim(args, word) &&
                           strint_to_uint8(molt_string_get_cstr(word), &end, &length, 10) ==
                               StrintParseNoError &&
                           end && *end == '\0' && length > 0;
    // Must stay after the test above, since end points into this string.
    molt_string_free(word);
    if (!length_ok) {
        return false;
    }
    uint8_t buffer[255];
    molt_hal_i2c_acquire(bus->handle);
    // Writes the one register byte and reads the answer in the same call, so the device knows
    // which register the bytes are to come from.
    const int result = molt_hal_i2c_master_trx_blocking(bus->handle, device, &reg, 1, buffer,
                                                        length, kTimeoutUs);
    molt_hal_i2c_release(bus->handle);
    if (result < 0) {
        print_format("\033[31mFailed\033[0m to read bus %s from device 0x%02X register 0x%02X\r\n",
                     bus->name, device, reg);
        return false;
    }
    print_format("\033[32mRead\033[0m from device 0x%02X register 0x%02X:", device, reg);
    for (size_t i = 0; i < length; i++) {
        print_format(" %02X", buffer[i]);
    }
    print("\r\n");
    return true;
}

// The order here is the order of the usage list. A new subcommand needs just a row, as lookup and
// help both walk this table.
const I2cCmd kCommands[] = {
    {"list", "", "List available I2C buses", i2c_list},
    {"search", "<bus_name>", "Search for devices on the specified I2C bus", i2c_search},
    {"write", "<bus_name> <device_hex> <reg_hex> <data_hex>",
     "Write data to the specified I2C device", i2c_write},
    {"read", "<bus_name> <device_hex> <reg_hex> <length>",
     "Read data from the specified I2C device", i2c_read},
};

}  // namespace

extern "C" void cli_command_i2c(PipeSide*, MoltString* args, void*) {
    MoltString* name = molt_string_alloc();
    args_read_string_and_trim(args, name);
    // Stays null for an empty or unknown name, which leads to the full command list.
    const I2cCmd* command = nullptr;
    for (const I2cCmd& candidate : kCommands) {
        if (strcmp(candidate.name, molt_string_get_cstr(name)) == 0) {
            command = &candidate;
        }
    }
    molt_string_free(name);
    if (!command) {
        print_line("Usage:\r\ni2c <cmd>\r\nCmd list:\r");
        for (const I2cCmd& candidate : kCommands) {
            print_format("\t%s %s - %s\r\n", candidate.name, candidate.arg_spec,
                         candidate.description);
        }
        return;
    }
    // The handler prints its own error first, if it has one; the usage line follows it.
    if (!command->execute(args)) {
        print_format("usage: i2c %s %s\r\n", command->name, command->arg_spec);
    }
}
