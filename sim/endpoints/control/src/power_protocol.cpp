// The power world's requests on the control endpoint: battery, load, headset, world.
#include <sim/endpoints/control_endpoint.h>

#include <cctype>
#include <cstdlib>

namespace sim::control_protocol {

// Takes digits with at most one dot and an optional `unit` in either case; signs and exponents are
// refused before strtod sees them. `unit` must be a capital or a symbol, since only the text is
// upper-cased. "5v" with 'V' becomes "5" and gives 5.0.
bool parse_quantity(const std::string& text, char unit, double max, double& value) {
    std::string digits = text;
    if (!digits.empty() && std::toupper(static_cast<unsigned char>(digits.back())) == unit) {
        digits.pop_back();
    }
    if (digits.empty() || digits.size() > 8) {
        return false;
    }
    unsigned dots = 0;
    for (char c : digits) {
        if (c == '.') {
            dots++;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    // A lone dot has no digits for strtod to convert; ".5" and "5." do pass.
    if (dots > 1 || digits == ".") {
        return false;
    }
    const double v = std::strtod(digits.c_str(), nullptr);
    if (!(v >= 0) || v > max) {
        return false;
    }
    value = v;
    return true;
}

namespace {

// A temperature may be negative: "-5C".
bool parse_celsius(const std::string& text, double& value) {
    // parse_quantity refuses a sign, so it is cut off and put back afterwards. The limits differ
    // by side: "-40C" is the lowest and "120C" the highest.
    if (!text.empty() && text[0] == '-') {
        if (!parse_quantity(text.substr(1), 'C', 40.0, value)) {
            return false;
        }
        value = -value;
        return true;
    }
    return parse_quantity(text, 'C', 120.0, value);
}

}  // namespace

// Sets only the fields that belong to the chosen action; the others keep what the caller had in
// them.
bool parse_power_request(const std::vector<std::string>& t, World& r, std::string& error) {
    const std::string& cmd = t[0];
    if (cmd == "world") {
        if (t.size() != 1) {
            error = "usage: world";
            return false;
        }
        r.action = World::Action::World;
        return true;
    }
    if (cmd == "battery") {
        // The number is parsed last in the condition, so r.value is written only when the rest of
        // the request already fits.
        if (t.size() == 3 && t[1] == "charge" && parse_quantity(t[2], '%', 100.0, r.value)) {
            r.action = World::Action::BatteryCharge;
            return true;
        }
        if (t.size() == 3 && t[1] == "temp" && parse_celsius(t[2], r.value)) {
            r.action = World::Action::BatteryTemp;
            return true;
        }
        error = "usage: battery charge PERCENT% (0-100) | battery temp CELSIUSC (-40-120)";
        return false;
    }
    if (cmd == "load") {
        if (t.size() == 3 && t[1] == "ap" && (t[2] == "on" || t[2] == "off")) {
            r.action = World::Action::LoadAp;
            r.on = t[2] == "on";
            return true;
        }
        error = "usage: load ap on|off";
        return false;
    }
    // headset
    if (t.size() >= 2 && t[1] == "insert" && (t.size() == 2 || (t.size() == 3 && t[2] == "nomic"))) {
        r.action = World::Action::HeadsetInsert;
        // True means a headset with a microphone: the only third word that gets here is "nomic".
        r.on = t.size() == 2;
        return true;
    }
    if (t.size() == 2 && t[1] == "remove") {
        r.action = World::Action::HeadsetRemove;
        return true;
    }
    // Exactly one character is allowed, so "01" and "10" are refused and the subtraction below
    // yields 0 to 4.
    if (t.size() == 3 && t[1] == "key" && t[2].size() == 1 && t[2][0] >= '0' && t[2][0] <= '4') {
        r.action = World::Action::HeadsetKey;
        r.key = static_cast<unsigned>(t[2][0] - '0');
        return true;
    }
    error = "usage: headset insert [nomic] | headset remove | headset key 0-4";
    return false;
}

}  // namespace sim::control_protocol
