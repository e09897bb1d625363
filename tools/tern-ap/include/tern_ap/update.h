// tern-ap's firmware update: the updater's protocol over the register file (parameters, start,
// 260-byte block frames, the status polled through Busy), with progress and the error codes by
// name.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <tern_ap/transport.h>

namespace tern_ap {

// The name of an updater error code ("SizeError", ...; "error N" for unknown codes).
std::string updater_error_name(unsigned code);
std::string updater_state_name(unsigned state);

struct UpdateOptions {
    bool bar = false;          // a progress bar (a terminal) instead of plain lines
    int busy_timeout_ms = 120000;  // the longest Busy (a whole-slot erase takes about 46 s)
};

// Sends `image` (whole 256-byte blocks). Returns 0 done, 1 refused or failed (the reason on `err`).
int run_update(Transport& t, uint8_t address, const std::vector<uint8_t>& image,
               const UpdateOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tern_ap
