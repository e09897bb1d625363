// tern-sim: the Quarlo Tern companion microcontroller on a simulated board.
#include <cstdio>
#include <string>
#include <vector>

#include <sim/program/options.h>
#include <sim/program/simulator.h>

// Turns the command line into options and runs the simulator with them; a parse mistake prints the
// error and usage on stderr and exits 2, while help goes to stdout and exits 0.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = sim::parse_options(args, &error);
    if (!options) {
        fprintf(stderr, "tern-sim: %s\n%s", error.c_str(), sim::usage_text());
        return 2;
    }
    if (options->help) {
        fputs(sim::usage_text(), stdout);
        return 0;
    }
    return sim::run_simulator(*options);
}
