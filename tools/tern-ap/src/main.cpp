/*
 * Passes the arguments, without the program name, to tern_ap::run and returns its status.
 */
#include <iostream>

#include <tern_ap/cli.h>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tern_ap::run(args, std::cout, std::cerr);
}
