/*
 * Turns one line of text from a control client into a typed Request, or into a one-line error
 * message that tells the client what was wrong. parse_request checks length and characters, splits
 * the line into words and picks a parser by the first word; that parser checks word count and
 * arguments on a local object and assigns it to the request only once everything is accepted.
 * Nothing here touches the simulation or keeps state between calls: results leave through the
 * reference arguments. One table of key names serves both parsing and printing, and its index is
 * the key's bit number.
 */
#include <sim/endpoints/control_endpoint.h>
#include <sim/endpoints/line_protocol.h>

#include <array>
#include <cctype>
#include <vector>

namespace sim::control_protocol {
namespace {

using line_protocol::split;

// The order is part of the protocol: "Ok" sits at index 9, so "key OK press" and "key 9 press" are
// the same request. If kKeyCount grew without a new name here, the last entries would be null
// pointers, which same_ignoring_case would read through.
constexpr std::array<const char*, kKeyCount> kKeyNames = {"Key2", "Key1", "Power", "Key4",  "Key5",
                                                          "Sw",   "Back", "Down",  "Right", "Ok",
                                                          "Left", "Up",   "Ptt"};

// Stops at the end of the shorter string; the two are equal only if both ended there. "Po" against
// "Power" stops at i = 2 with b[2] = 'w', so a prefix is no match.
bool same_ignoring_case(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; i++) {
        // tolower is defined only for unsigned char values and EOF, and a plain char above 0x7F
        // may be negative, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

// Decimal, at most `max`, no sign, no leading junk.
bool parse_decimal(const std::string& text, unsigned max, unsigned& value) {
    // Five digits give at most 99999, so the sum below cannot wrap before it is compared with
    // `max`. Leading zeros count: "00007" is 7, "000007" is refused.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) {
        return false;
    }
    // Written only on success, so a default set by the caller survives a refused text.
    value = v;
    return true;
}

// A 7-bit address in hex, with or without "0x".
bool parse_address(const std::string& text, uint8_t& address) {
    std::string digits = text;
    // The prefix goes only if something follows it; "0x" alone keeps its x and fails the hex digit
    // test. There is no decimal form: "20" and "0x20" are both 0x20.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 2) {
        return false;
    }
    unsigned v = 0;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        // "3C" gives 3, then 3 * 16 + ('c' - 'a' + 10) = 48 + 12 = 0x3C.
        v = v * 16 +
            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    // Two hex digits reach 0xFF, so "80" to "ff" get this far and are refused here.
    if (v > 0x7F) {
        return false;
    }
    address = static_cast<uint8_t>(v);
    return true;
}

bool parse_key_request(const std::vector<std::string>& t, Request& request, std::string& error) {
    static constexpr std::pair<const char*, Key::Action> actions[] = {
        {"press", Key::Action::Press},
        {"release", Key::Action::Release},
        {"tap", Key::Action::Tap}};
    Key key;
    if (t.size() != 3) {
        error = "usage: key NAME|BIT press|release|tap";
        return false;
    }
    // The key is checked before the action, so when both are wrong the client hears about the key.
    if (!parse_key(t[1], key.bit)) {
        error = "no such key: " + t[1];
        return false;
    }
    for (const auto& [name, action] : actions) {
        // Action words must match exactly, unlike key names: "key ok press" works, "key ok PRESS"
        // ends in the usage error.
        if (t[2] == name) {
            key.action = action;
            request = key;
            return true;
        }
    }
    error = "usage: key NAME|BIT press|release|tap";
    return false;
}

// The two-word form leaves volts and amps at the defaults of Usb. The four-word form exists for
// plug alone, so "usb unplug 5V 3A" falls through to the usage error.
bool parse_usb_request(const std::vector<std::string>& t, Request& request, std::string& error) {
    static constexpr std::pair<const char*, Usb::Action> actions[] = {
        {"plug", Usb::Action::Plug},
        {"unplug", Usb::Action::Unplug},
        {"suspend", Usb::Action::Suspend},
        {"resume", Usb::Action::Resume}};
    if (t.size() == 2) {
        for (const auto& [name, action] : actions) {
            if (t[1] == name) {
                request = Usb{action};
                return true;
            }
        }
    }
    if (t.size() == 4 && t[1] == "plug") {
        // The action is not set in this branch: it relies on a default-constructed Usb meaning
        // Plug.
        Usb usb;
        if (!parse_quantity(t[2], 'V', 30.0, usb.volts) || !parse_quantity(t[3], 'A', 10.0, usb.amps)) {
            error = "usage: usb plug [VOLTS AMPS], e.g. usb plug 5V 3A";
            return false;
        }
        request = usb;
        return true;
    }
    error = "usage: usb plug [VOLTS AMPS]|unplug|suspend|resume";
    return false;
}

// "pin" maps to ResetKind::PowerOn. ResetKind::PowerCut is not offered here, because parse_request
// makes it from a command of its own.
bool parse_reset_request(const std::vector<std::string>& t, Request& request, std::string& error) {
    static constexpr std::pair<const char*, ResetKind> kinds[] = {{"watchdog", ResetKind::Watchdog},
                                                                  {"pin", ResetKind::PowerOn},
                                                                  {"usbboot", ResetKind::UsbBoot}};
    if (t.size() == 2) {
        for (const auto& [name, kind] : kinds) {
            if (t[1] == name) {
                request = Reset{kind};
                return true;
            }
        }
    }
    error = "usage: reset watchdog|pin|usbboot";
    return false;
}

bool parse_i2c_request(const std::vector<std::string>& t, Request& request, std::string& error) {
    static constexpr std::pair<const char*, I2c::Bus> buses[] = {
        {"main", I2c::Bus::Main}, {"control", I2c::Bus::Control}, {"cpu", I2c::Bus::Cpu}};
    static const char* const usage =
        "usage: i2c main|control|cpu ADDR absent|present|nack [BYTE]|timeout|clear, "
        "or i2c main|control|cpu stuck|release";
    I2c i2c;
    bool bus_found = false;
    // The shortest valid request has three words ("i2c main stuck"); anything shorter leaves
    // bus_found false and gets the usage text.
    if (t.size() >= 3) {
        for (const auto& [name, bus] : buses) {
            if (t[1] == name) {
                i2c.bus = bus;
                bus_found = true;
            }
        }
    }
    if (!bus_found) {
        error = usage;
        return false;
    }
    // These two act on the whole bus and take no address, so they must be tried before t[2] is
    // read as one. With a further word, as in "i2c main stuck 1", this branch is skipped and
    // "stuck" is reported as a bad address.
    if (t.size() == 3 && (t[2] == "stuck" || t[2] == "release")) {
        i2c.action = t[2] == "stuck" ? I2c::Action::Stuck : I2c::Action::Release;
        request = i2c;
        return true;
    }
    if (t.size() < 4) {
        error = usage;
        return false;
    }
    if (!parse_address(t[2], i2c.address)) {
        error = "bad address: " + t[2];
        return false;
    }
    static constexpr std::pair<const char*, I2c::Action> actions[] = {
        {"absent", I2c::Action::Absent},
        {"present", I2c::Action::Present},
        {"nack", I2c::Action::Nack},
        {"timeout", I2c::Action::Timeout},
        {"clear", I2c::Action::Clear}};
    for (const auto& [name, action] : actions) {
        if (t[3] != name) {
            continue;
        }
        i2c.action = action;
        // The byte index is optional: "nack" with four words keeps the default of byte_index. The
        // other actions need exactly four words, so "i2c main 20 timeout 3" is refused.
        if (action == I2c::Action::Nack && t.size() == 5) {
            if (!parse_decimal(t[4], 255, i2c.byte_index)) {
                error = "bad byte index: " + t[4];
                return false;
            }
        } else if (t.size() != 4) {
            error = usage;
            return false;
        }
        request = i2c;
        return true;
    }
    error = usage;
    return false;
}

bool parse_touch_request(const std::vector<std::string>& t, Request& request, std::string& error) {
    static const char* const usage =
        "usage: touch [second] start X Y|move X Y|end, or touch reset";
    Touch touch;
    size_t at = 1;
    // Reset concerns the whole trackpad, so it is matched before a finger is chosen, and "touch
    // second reset" gets the usage text.
    if (t.size() == 2 && t[1] == "reset") {
        touch.action = Touch::Action::Reset;
        request = touch;
        return true;
    }
    // From here on `at` is the index of the action word, and the sizes below are relative to it:
    // "touch start 100 200" has 1 + 3 words, "touch second start 300 400" has 2 + 3.
    if (t.size() > at && t[at] == "second") {
        touch.finger = 1;
        at++;
    }
    if (t.size() == at + 1 && t[at] == "end") {
        touch.action = Touch::Action::End;
        request = touch;
        return true;
    }
    if (t.size() == at + 3 && (t[at] == "start" || t[at] == "move")) {
        touch.action = t[at] == "start" ? Touch::Action::Start : Touch::Action::Move;
        // The limit is only what 16 bits hold; whether the point lies on the pad is not checked
        // here.
        if (!parse_decimal(t[at + 1], 65535, touch.x) || !parse_decimal(t[at + 2], 65535, touch.y)) {
            error = "bad position: " + t[at + 1] + " " + t[at + 2];
            return false;
        }
        request = touch;
        return true;
    }
    error = usage;
    return false;
}

// The branches only fill the local `ap`; the one assignment at the end hands it over. A subcommand
// with the wrong word count drops to the last else, except "frames", which checks its own count
// because a directory may follow.
bool parse_ap_request(const std::vector<std::string>& t, Request& request, std::string& error) {
    static const char* const usage =
        "usage: ap frames off|numbered|pattern|png DIR, ap fps 1-60, ap state 0-255, "
        "ap link pins|bytes, ap info";
    Ap ap;
    if (t.size() == 2 && t[1] == "info") {
        ap.action = Ap::Action::Info;
    } else if (t.size() >= 3 && t[1] == "frames") {
        ap.action = Ap::Action::Frames;
        ap.frames = t[2];
        if (t[2] == "png") {
            // The directory is the rest of the line (it may hold spaces).
            if (t.size() < 4) {
                error = "usage: ap frames png DIR";
                return false;
            }
            // Words are joined by one space each: "ap frames png /tmp/my shots" has t[3] =
            // "/tmp/my" and t[4] = "shots" and gives "/tmp/my shots".
            for (size_t i = 3; i < t.size(); i++) {
                ap.dir += (i > 3 ? " " : "") + t[i];
            }
        } else if (t.size() != 3 || (t[2] != "off" && t[2] != "numbered" && t[2] != "pattern")) {
            error = usage;
            return false;
        }
    } else if (t.size() == 3 && t[1] == "fps") {
        ap.action = Ap::Action::Fps;
        // parse_decimal has only an upper bound, so zero needs a test of its own.
        if (!parse_decimal(t[2], 60, ap.value) || ap.value == 0) {
            error = "bad rate: " + t[2] + " (1-60 frames per second)";
            return false;
        }
    } else if (t.size() == 3 && t[1] == "state") {
        ap.action = Ap::Action::State;
        if (!parse_decimal(t[2], 255, ap.value)) {
            error = "bad state: " + t[2] + " (0-255)";
            return false;
        }
    } else if (t.size() == 3 && t[1] == "link" && (t[2] == "pins" || t[2] == "bytes")) {
        ap.action = Ap::Action::Link;
        ap.pins = t[2] == "pins";
    } else {
        error = usage;
        return false;
    }
    request = ap;
    return true;
}

}  // namespace

// The reverse of parse_key for a valid bit. A bit out of range gives "?" instead of a read past
// the table. The result is a string literal, so the caller never frees it.
const char* key_name(unsigned bit) {
    return bit < kKeyCount ? kKeyNames[bit] : "?";
}

// Names come first, then a number below kKeyCount. The two do not clash, since no name is all
// digits, but they are easy to mix up: "Key2" is bit 0, while "2" is bit 2, the Power key.
bool parse_key(const std::string& text, unsigned& bit) {
    for (unsigned i = 0; i < kKeyCount; i++) {
        if (same_ignoring_case(text, kKeyNames[i])) {
            bit = i;
            return true;
        }
    }
    return parse_decimal(text, kKeyCount - 1, bit);
}

// Must stay a single line, because a client reads one line per reply; semicolons separate the
// commands instead. The syntax and the key names are a copy of what the parsers and kKeyNames
// hold, so a change there needs one here.
const char* help_text() {
    return "key NAME|BIT press|release|tap; usb plug [VOLTS AMPS]|unplug|suspend|resume; "
           "battery charge PERCENT%|temp CELSIUSC; load ap on|off; "
           "headset insert [nomic]|remove|key 0-4; world; "
           "reset watchdog|pin|usbboot; power cut; "
           "i2c main|control|cpu ADDR absent|present|nack [BYTE]|timeout|clear; "
           "i2c main|control|cpu stuck|release; touch [second] start X Y|move X Y|end; "
           "touch reset; time; leds; screen; "
           "ap frames off|numbered|pattern|png DIR; ap fps N; ap state N; ap link pins|bytes; "
           "ap info; crash (with tern-sim --allow-crash); help; "
           "keys: Key2 Key1 Power Key4 Key5 Sw Back Down Right Ok Left Up Ptt";
}

bool parse_request(const std::string& line, Request& request, std::string& error) {
    // After a failure the request is a default-constructed one, never the previous one. That is
    // not a mark of failure, so callers must look at the return value.
    request = Request{};
    if (line.size() > kMaxLine) {
        error = "line too long";
        return false;
    }
    // Error messages quote words of the request, so this loop also keeps line breaks and
    // unprintable bytes out of the replies. A carriage return is refused too, so whoever cuts the
    // input into lines has to strip it first.
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t') {
            error = "control character in request";
            return false;
        }
        // As unsigned char, the bytes of non-ASCII UTF-8 text are 0x80 and above; 0x7F, the DEL
        // control character, is refused along with them.
        if (u >= 0x7F) {
            error = "not ASCII";
            return false;
        }
    }
    const std::vector<std::string> t = split(line);
    // Also guards t[0] below, and the t[0] that parse_power_request reads without a test.
    if (t.empty()) {
        error = "empty request";
        return false;
    }
    const std::string& cmd = t[0];
    if (cmd == "key") {
        return parse_key_request(t, request, error);
    }
    if (cmd == "usb") {
        return parse_usb_request(t, request, error);
    }
    if (cmd == "reset") {
        return parse_reset_request(t, request, error);
    }
    if (cmd == "power") {
        if (t.size() == 2 && t[1] == "cut") {
            request = Reset{ResetKind::PowerCut};
            return true;
        }
        error = "usage: power cut";
        return false;
    }
    if (cmd == "i2c") {
        return parse_i2c_request(t, request, error);
    }
    if (cmd == "time" || cmd == "help") {
        if (t.size() != 1) {
            error = "usage: " + cmd;
            return false;
        }
        // Both arms are wrapped in Request because the conditional operator needs one common type
        // and Time and Help are different types.
        request = cmd == "time" ? Request{Time{}} : Request{Help{}};
        return true;
    }
    if (cmd == "crash") {
        if (t.size() != 1) {
            error = "usage: crash";
            return false;
        }
        request = Crash{};
        return true;
    }
    if (cmd == "screen") {
        if (t.size() != 1) {
            error = "usage: screen";
            return false;
        }
        request = Screen{};
        return true;
    }
    if (cmd == "touch") {
        return parse_touch_request(t, request, error);
    }
    if (cmd == "leds") {
        if (t.size() != 1) {
            error = "usage: leds";
            return false;
        }
        request = Leds{};
        return true;
    }
    if (cmd == "ap") {
        return parse_ap_request(t, request, error);
    }
    // This list lets parse_power_request treat whatever is not world, battery or load as headset.
    // A new command added here needs its own branch there.
    if (cmd == "battery" || cmd == "load" || cmd == "headset" || cmd == "world") {
        World world;
        if (!parse_power_request(t, world, error)) {
            return false;
        }
        request = world;
        return true;
    }
    error = "unknown command " + cmd;
    return false;
}

}  // namespace sim::control_protocol
