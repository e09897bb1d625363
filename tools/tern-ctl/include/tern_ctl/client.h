// tern-ctl: one request to the simulator's control endpoint (RUN_DIR/control.sock), its reply
// printed. The request is the remaining arguments joined by spaces (docs/control-endpoint.md).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tern_ctl {

// Sends `request` (one line, without its line feed) to the endpoint at `socket_path` and
// waits at most `timeout_ms` of host time for the reply line. False with `error` filled when
// there is no endpoint, the connection broke or no reply came.
bool request(const std::string& socket_path, const std::string& request, std::string& reply,
             std::string& error, int timeout_ms = 10000);

// The command line (arguments without the program name). Exit status: 0 for an "ok" reply,
// 1 for an "error" reply, 2 for a usage mistake or no answer.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tern_ctl
