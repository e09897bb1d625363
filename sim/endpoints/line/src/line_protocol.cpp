/*
 * Cuts a line into words at spaces and tabs. Empty words are dropped, so "  key\tUp   press  "
 * gives just key, Up and press, and a blank line gives none.
 */
#include <sim/endpoints/line_protocol.h>

namespace sim::line_protocol {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) {
                out.push_back(std::move(cur));
                cur.clear();
            }
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) {
        out.push_back(std::move(cur));
    }
    return out;
}

}  // namespace sim::line_protocol
