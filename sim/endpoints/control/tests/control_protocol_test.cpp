// The control endpoint's request lines: what each good line means, and that every bad line is
// refused with a reason instead of being half-understood.
#include <gtest/gtest.h>
#include <sim/endpoints/control_endpoint.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

using namespace sim::control_protocol;
using sim::ResetKind;

// A request as text, so that a table can say what each line must parse to.
std::string describe(const Request& request) {
    // std::visit needs an overload here for each alternative of Request, so a new kind of request
    // does not compile until it has a text. The tables of action names are indexed by the
    // enumerator's number: their entries must stand in the order of the enum, and a reordered enum
    // needs a reordered table.
    struct Visitor {
        std::string operator()(const Key& k) const {
            // The key is shown by its bit number, not its name, so "key OK tap" and "key 9 tap"
            // would read the same: "key 9 tap".
            static const char* const actions[] = {"press", "release", "tap"};
            return "key " + std::to_string(k.bit) + " " + actions[static_cast<int>(k.action)];
        }
        std::string operator()(const Usb& u) const {
            static const char* const actions[] = {"plug", "unplug", "suspend", "resume"};
            std::string s = std::string("usb ") + actions[static_cast<int>(u.action)];
            // The supply is shown only when it differs from 5 V and 0.5 A. A plain "usb plug" must
            // therefore parse to exactly these defaults, or numbers would turn up in its text.
            // "usb plug 5V 3A" differs in the current alone and shows both values.
            if (u.action == Usb::Action::Plug && (u.volts != 5.0 || u.amps != 0.5)) {
                char buf[48];
                // %g drops trailing zeros, so 9.0 and 2.25 come out as "9V 2.25A".
                snprintf(buf, sizeof buf, " %gV %gA", u.volts, u.amps);
                s += buf;
            }
            return s;
        }
        std::string operator()(const Reset& r) const {
            // "power cut" is parsed to a Reset too, which is why its expected text begins with
            // "reset".
            return std::string("reset ") + sim::to_string(r.kind);
        }
        std::string operator()(const I2c& i) const {
            static const char* const buses[] = {"main", "control", "cpu"};
            static const char* const actions[] = {"absent", "present", "nack",   "timeout",
                                                  "clear",  "stuck",   "release"};
            std::string s = std::string("i2c ") + buses[static_cast<int>(i.bus)] + " " +
                            actions[static_cast<int>(i.action)];
            // Stuck and Release act on a whole bus, so no address is shown for them. Elsewhere the
            // address is printed in decimal, while the request gives it in hex: "20" shows as 32.
            if (i.action != I2c::Action::Stuck && i.action != I2c::Action::Release) {
                s += " " + std::to_string(i.address);
            }
            // Only a nack has a byte index. It is shown even when the line gave none, which pins
            // the default of 0.
            if (i.action == I2c::Action::Nack) {
                s += " byte " + std::to_string(i.byte_index);
            }
            return s;
        }
        std::string operator()(const Time&) const { return "time"; }
        std::string operator()(const Help&) const { return "help"; }
        std::string operator()(const Leds&) const { return "leds"; }
        std::string operator()(const Screen&) const { return "screen"; }
        std::string operator()(const Crash&) const { return "crash"; }
        std::string operator()(const NotSimulated& n) const { return "not simulated " + n.what; }
        std::string operator()(const Touch& t) const {
            static const char* const actions[] = {"start", "move", "end", "reset"};
            // Fingers are counted from 0 in the request and from 1 in the text, so "touch second"
            // shows as "touch 2". The position is printed for every action; "touch end" and "touch
            // reset" must leave it at 0,0.
            return std::string("touch ") + std::to_string(t.finger + 1) + " " +
                   actions[static_cast<int>(t.action)] + " " + std::to_string(t.x) + "," +
                   std::to_string(t.y);
        }
        // Value, switch and key are printed for every action, used or not, so a field that should
        // have stayed at its default shows up in the comparison. For "headset insert" the middle
        // number is 1, and "nomic" makes it 0.
        std::string operator()(const World& w) const {
            static const char* const names[] = {"battery charge", "battery temp", "load ap",
                                                "headset insert", "headset remove", "headset key",
                                                "world"};
            char buf[96];
            snprintf(buf, sizeof buf, "%s %g %d %u", names[static_cast<int>(w.action)], w.value,
                     w.on ? 1 : 0, w.key);
            return buf;
        }
        std::string operator()(const Ap& a) const {
            static const char* const actions[] = {"frames", "fps", "state", "link", "info"};
            std::string s = std::string("ap ") + actions[static_cast<int>(a.action)];
            // Each action shows just the field that belongs to it. There is no default case, so a
            // compiler that checks switches over enums can point out a new action.
            switch (a.action) {
                case Ap::Action::Frames:
                    // The brackets mark where the directory begins and ends: "/tmp/my frames" must
                    // arrive as one path with its space, although words are otherwise split at
                    // blanks.
                    return s + " " + a.frames + (a.dir.empty() ? "" : " [" + a.dir + "]");
                case Ap::Action::Fps:
                case Ap::Action::State:
                    return s + " " + std::to_string(a.value);
                case Ap::Action::Link:
                    return s + (a.pins ? " pins" : " bytes");
                case Ap::Action::Info:
                    break;
            }
            return s;
        }
    };
    return std::visit(Visitor{}, request);
}

// One accepted line and the text that describe() must give for it.
struct Good {
    const char* line;
    const char* meaning;
};

TEST(ControlProtocol, GoodLinesMeanWhatTheySay) {
    // The rows cover the spellings that must come out alike: key names in either case or as a
    // number, blanks and tabs around words, volts and amps with or without their unit, and
    // addresses in hex with or without 0x, so that "69" is 105 and "7f" is 127. The limits are
    // here as well, such as rates 1 and 60 and state 255; the values just outside them are in the
    // table of bad lines.
    const std::vector<Good> cases = {
        {"key OK tap", "key 9 tap"},
        {"key ok press", "key 9 press"},
        {"key Power release", "key 2 release"},
        {"key Key2 press", "key 0 press"},
        {"key ptt tap", "key 12 tap"},
        {"key 0 press", "key 0 press"},
        {"key 12 release", "key 12 release"},
        {"  key\tUp   press  ", "key 11 press"},
        {"usb plug", "usb plug"},
        {"usb plug 5V 3A", "usb plug 5V 3A"},
        {"usb plug 9 2.25a", "usb plug 9V 2.25A"},
        {"battery charge 40%", "battery charge 40 0 0"},
        {"battery charge 100", "battery charge 100 0 0"},
        {"battery temp 50C", "battery temp 50 0 0"},
        {"battery temp -5C", "battery temp -5 0 0"},
        {"load ap on", "load ap 0 1 0"},
        {"load ap off", "load ap 0 0 0"},
        {"headset insert", "headset insert 0 1 0"},
        {"headset insert nomic", "headset insert 0 0 0"},
        {"headset key 1", "headset key 0 0 1"},
        {"headset key 0", "headset key 0 0 0"},
        {"headset remove", "headset remove 0 0 0"},
        {"world", "world 0 0 0"},
        {"usb unplug", "usb unplug"},
        {"usb suspend", "usb suspend"},
        {"usb resume", "usb resume"},
        {"reset watchdog", "reset watchdog reboot"},
        {"reset pin", "reset power on"},
        {"reset usbboot", "reset USB boot"},
        {"power cut", "reset power cut"},
        {"i2c main 20 absent", "i2c main absent 32"},
        {"i2c control 0x47 present", "i2c control present 71"},
        {"i2c cpu 69 nack", "i2c cpu nack 105 byte 0"},
        {"i2c main 0X20 nack 2", "i2c main nack 32 byte 2"},
        {"i2c control 7f timeout", "i2c control timeout 127"},
        {"i2c main 20 clear", "i2c main clear 32"},
        {"i2c main stuck", "i2c main stuck"},
        {"i2c control release", "i2c control release"},
        {"time", "time"},
        {"help", "help"},
        {"leds", "leds"},
        {"screen", "screen"},
        {"crash", "crash"},
        {"touch start 10 20", "touch 1 start 10,20"},
        {"touch move 1000 800", "touch 1 move 1000,800"},
        {"touch end", "touch 1 end 0,0"},
        {"touch second start 5 6", "touch 2 start 5,6"},
        {"touch second end", "touch 2 end 0,0"},
        {"touch reset", "touch 1 reset 0,0"},
        {"ap info", "ap info"},
        {"ap frames off", "ap frames off"},
        {"ap frames numbered", "ap frames numbered"},
        {"ap frames pattern", "ap frames pattern"},
        {"ap frames png /tmp/my frames", "ap frames png [/tmp/my frames]"},
        {"ap fps 1", "ap fps 1"},
        {"ap fps 60", "ap fps 60"},
        {"ap state 9", "ap state 9"},
        {"ap state 255", "ap state 255"},
        {"ap link pins", "ap link pins"},
        {"ap link bytes", "ap link bytes"},
    };
    for (const Good& c : cases) {
        // A fresh request for each line, so that no field left from the row before can make a
        // wrong parse look right.
        Request request;
        std::string error;
        // A refused line ends the test here, since there is no request to describe; a wrong
        // meaning below is reported and the loop goes on.
        ASSERT_TRUE(parse_request(c.line, request, error)) << c.line << ": " << error;
        EXPECT_EQ(describe(request), c.meaning) << c.line;
    }
}

// The line is a std::string and not a C string because one row holds a zero byte, which would
// otherwise end the line early.
struct Bad {
    std::string line;
    const char* error_start;  // the reply text after "error " begins with this
};

TEST(ControlProtocol, BadLinesAreRefusedWithAReason) {
    // Many rows sit one step outside a limit: rates 0 and 61, state 256, key 13, byte index 256, a
    // line of kMaxLine + 1 characters. Address "80" is hex, so 128, one more than the accepted 7f.
    // Others pin a choice of the grammar: command words are case sensitive though key names are
    // not, and "stuck" is a bus action only when nothing follows it, so in "i2c main stuck 1" it
    // is read as an address.
    const std::vector<Bad> cases = {
        {"touch 10 20", "usage: touch"},
        {"ap", "usage: ap"},
        {"ap frames", "usage: ap"},
        {"ap frames movie", "usage: ap"},
        {"ap frames png", "usage: ap frames png DIR"},
        {"ap frames off now", "usage: ap"},
        {"ap fps 0", "bad rate: 0"},
        {"ap fps 61", "bad rate: 61"},
        {"ap fps x", "bad rate: x"},
        {"ap state 256", "bad state: 256"},
        {"ap state -1", "bad state: -1"},
        {"ap link wires", "usage: ap"},
        {"ap info now", "usage: ap"},
        {"crash now", "usage: crash"},
        {"touch start 10", "usage: touch"},
        {"touch start -1 5", "bad position"},
        {"touch move 70000 5", "bad position"},
        {"touch second reset", "usage: touch"},
        {"", "empty request"},
        {"   \t ", "empty request"},
        {"jump", "unknown command jump"},
        {"KEY OK tap", "unknown command KEY"},
        {"key", "usage: key"},
        {"key OK", "usage: key"},
        {"key OK hold", "usage: key"},
        {"key OK tap now", "usage: key"},
        {"key Enter tap", "no such key: Enter"},
        {"key 13 press", "no such key: 13"},
        {"key -1 press", "no such key: -1"},
        {"key 99999999999 press", "no such key"},
        {"key OKK tap", "no such key"},
        {"key O tap", "no such key"},
        {"usb", "usage: usb"},
        {"usb yank", "usage: usb"},
        {"usb plug now", "usage: usb"},
        {"usb plug 5V", "usage: usb"},
        {"usb plug 5A 3V", "usage: usb plug [VOLTS AMPS]"},
        {"usb plug 31V 3A", "usage: usb plug [VOLTS AMPS]"},
        {"usb plug 5V -3A", "usage: usb plug [VOLTS AMPS]"},
        {"usb plug 5..0V 3A", "usage: usb plug [VOLTS AMPS]"},
        {"battery 3700", "usage: battery"},
        {"battery charge 101%", "usage: battery"},
        {"battery charge x%", "usage: battery"},
        {"battery temp 500C", "usage: battery"},
        {"battery temp -50C", "usage: battery"},
        {"load ap", "usage: load ap on|off"},
        {"load cpu on", "usage: load ap on|off"},
        {"headset plug", "usage: headset"},
        {"headset key 5", "usage: headset"},
        {"headset key 12", "usage: headset"},
        {"world now", "usage: world"},
        {"reset", "usage: reset"},
        {"reset cold", "usage: reset"},
        {"reset watchdog now", "usage: reset"},
        {"power", "usage: power cut"},
        {"power on", "usage: power cut"},
        {"i2c", "usage: i2c"},
        {"i2c main", "usage: i2c"},
        {"i2c spi 20 absent", "usage: i2c"},
        {"i2c main 20", "usage: i2c"},
        {"i2c main 80 absent", "bad address: 80"},
        {"i2c main 120 absent", "bad address: 120"},
        {"i2c main zz absent", "bad address: zz"},
        {"i2c main 0x absent", "bad address: 0x"},
        {"i2c main 20 vanish", "usage: i2c"},
        {"i2c main 20 nack 256", "bad byte index: 256"},
        {"i2c main 20 nack x", "bad byte index: x"},
        {"i2c main 20 nack 1 2", "usage: i2c"},
        {"i2c main 20 absent 1", "usage: i2c"},
        {"i2c main stuck 1", "bad address: stuck"},
        {"time now", "usage: time"},
        {"help me", "usage: help"},
        {"leds 1", "usage: leds"},
        {"screen now", "usage: screen"},
        {"key OK\rtap", "control character"},
        {std::string("key OK\0tap", 10), "control character"},
        {"key OK \x1b[2Jtap", "control character"},
        {"key OK t\xc3\xa4p", "not ASCII"},
        {std::string(kMaxLine + 1, 'k'), "line too long"},
    };
    for (const Bad& c : cases) {
        Request request;
        std::string error;
        EXPECT_FALSE(parse_request(c.line, request, error)) << c.line;
        // rfind with position 0 can match only at the start, so this asks whether the error begins
        // with the expected text. The rest of the wording may change without touching the table.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u)
            << "line \"" << c.line << "\" gave \"" << error << "\"";
        // The reason goes back on one reply line: it never carries a line break.
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << c.line;
    }
}

// Takes each key number to its name and back, so key_name and parse_key must agree on the whole
// range below kKeyCount.
TEST(ControlProtocol, EveryKeyNameRoundTrips) {
    for (unsigned bit = 0; bit < kKeyCount; bit++) {
        // 99 is no key's number, so a parse_key that returned true without setting its result
        // would fail the comparison below.
        unsigned parsed = 99;
        ASSERT_TRUE(parse_key(key_name(bit), parsed)) << bit;
        EXPECT_EQ(parsed, bit) << key_name(bit);
    }
    // The loop would still pass if both functions were shifted in the same way; this fixed pair
    // ties the numbering down. The number just past the end must give "?" rather than read beyond
    // the names.
    EXPECT_STREQ(key_name(9), "Ok");
    EXPECT_STREQ(key_name(kKeyCount), "?");
}

}  // namespace
