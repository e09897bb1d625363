// tern-ctl: the physical world of a running tern-sim, one request at a time
// (tern-ctl --sim RUN_DIR key OK tap).
#include <tern_ctl/client.h>

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tern_ctl::run(args, std::cout, std::cerr);
}
