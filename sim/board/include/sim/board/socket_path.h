// Unix socket paths of the simulator's endpoints.
#pragma once

#include <string>

namespace sim {

// True when something accepts connections on `path`: another simulator uses this run directory.
// A socket file nobody listens on is one left by an earlier run, and may be replaced.
bool unix_socket_in_use(const std::string& path);

}  // namespace sim
