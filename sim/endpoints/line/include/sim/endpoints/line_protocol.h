// Helpers shared by the line protocols of the simulator's endpoints (one request per line).
#pragma once

#include <string>
#include <vector>

namespace sim::line_protocol {

// The words of a line: runs of characters between spaces and tabs.
std::vector<std::string> split(const std::string& line);

}  // namespace sim::line_protocol
