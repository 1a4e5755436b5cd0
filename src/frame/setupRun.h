#pragma once

// The reduced run for the browser-based setup pages and the configuration builder: one network thread, one
// listening socket on the base port in setup mode, and a wait until the pages or a stop signal end it.
// Main thread only.

#include <string>
#include <vector>

struct runState;

namespace setupRun {

enum class mode { setup, builder };
enum class outcome {
    exitProgram, // the run ends with 0 and no further shutdown step
    startServer, // cv_serv.conf has been loaded: start a new pass of the run sequence
};

// Runs the mode to its end. withIntro: the instructions (entry by name; not after the chooser). The thread and the
// socket go into state; a failure to start them propagates to the run sequence's handler.
outcome run(mode m, bool withIntro, runState &state);

// The introductory INFO lines of the mode (the empty ones included).
std::vector<std::string> introLines(mode m);
// The shell command that opens the page in a local browser, in the background, all its output discarded.
std::string browserCommand(mode m);

} // namespace setupRun
