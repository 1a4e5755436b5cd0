#pragma once

// The server's run on the main thread between the frame's initialize and stop: the restart loop, the command line
// and the run sequence. Every operation here runs on the main thread.

#include <string>
#include <vector>

class stdServiceBase;

class cv_dazo2_service {
public:
    // One pass: resets stopEvent, reads the command line, starts the logger, runs, then afterRun and stopLogger.
    // A bad command line or a logger that cannot start throws to the frame.
    static int runLoop(stdServiceBase &service, const std::vector<std::string> &args);
    // Loads the configuration named by the first argument; throws std::runtime_error
    // "Bad cmd line parameters: `" + each left-over argument followed by a blank + "'".
    static void parseCommandLine(const std::vector<std::string> &args);
    // The run sequence: 0 after a normal stop.
    static int run(stdServiceBase &service);
};
