/*
 * Splits the command line into program path and arguments and returns the service frame's result
 * as exit status.
 */
#include <string>
#include <vector>

#include "frame/serviceFrame.h"

int main(int argc, char **argv) {
    std::vector<std::string> args;
    std::vector<std::string> programPath;
    if (argc > 0) {
        programPath.emplace_back(argv[0]);
        args.assign(argv + 1, argv + argc);
    }
    return stdServiceUnixgeneric::main(args, programPath);
}
