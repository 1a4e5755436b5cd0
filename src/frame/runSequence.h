#pragma once

// The server's run on the main thread between the frame's initialize and stop: the restart loop, the command line
// and the run sequence (configuration discovery, banner, network threads, passwords, files and lists), which goes
// on with the start-up of startup.h, the main loop and shutdown of mainLoop.h, or the setup run of setupRun.h.
// Every operation here runs on the main thread.

#include <ctime>
#include <string>
#include <vector>

#include "config/versionInfo.h" // serverStartTime

class stdServiceBase;

class cv_dazo2_service {
public:
    // One pass: resets stopEvent, reads the command line, starts the logger, runs, then afterRun and stopLogger.
    // A bad command line or a logger that cannot start throws to the frame.
    static int runLoop(stdServiceBase &service, const std::vector<std::string> &args);
    // Loads the configuration named by the first argument; throws std::runtime_error
    // "Bad cmd line parameters: `" + each left-over argument followed by a blank + "'".
    static void parseCommandLine(const std::vector<std::string> &args);
    // The run sequence: 0 after a normal stop or an exit from setup mode, -2 after a std::exception caught inside
    // it (logged once at ERROR with its text), -1 after anything else ("[MAIN] Unknown exception caught"). Never
    // throws in ordinary operation.
    static int run(stdServiceBase &service);
};

// Posts every queued configuration message at WARN, then one empty INFO line when there was any.
void logConfigListMessages();

// sysconf(_SC_NPROCESSORS_ONLN): the online processors (may be 0 or less when unknown).
int cpuCount();
// The number of network threads: configured when it is at least 1, else detected, never below 1.
int networkThreadCount(int configured, int detected);
// "[MAIN] Calculated CPU count is <detected> -> ..." for the threads actually used.
std::string cpuCountText(int detected, int used);
// "[MAIN] Starting <n> network thread(s)".
std::string networkThreadsText(int n);
// "[MAIN] Limited to <soft limit> file descriptors [relates to ulimit -n]"; empty when the limit cannot be read.
std::string descriptorLimitText();

// The part of a path up to and including its last "/"; empty when it has none.
std::string pathDirectoryPart(const std::string &path);

// The banner's six lines in order; showUseHint adds the "** Use ..." line (no configuration, not a setup pass).
std::vector<std::string> bannerLines(bool daemon, bool showUseHint);
