// The tern-ap command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <tern_ap/transport.h>

namespace tern_ap {

// Runs one command (arguments without the program name). `transport` replaces the link the
// options would open (tests); `layer` is used for the I2C character device. Returns the exit
// status: 0 done, 1 the device refused or timed out, 2 usage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Transport* transport = nullptr, IoctlLayer* layer = nullptr);
const char* usage();

}  // namespace tern_ap
