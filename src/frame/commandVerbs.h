#pragma once

// The program's entry: the command verbs, the daemon start and the five service events.
// The verbs run on the main thread before any other thread exists. The events carry their own locks: the signal
// thread and the service frame set them, the main loop polls them. daemonMode lives with the configuration
// (config/config.h), which reads it.

#include <functional>
#include <string>
#include <vector>

#include "runtime/threading.h"

// Manual reset: set on SIGINT, SIGQUIT, SIGTERM, SIGTSTP and by the frame's stop; stays set until reset.
extern event stopEvent;
// Auto reset, one per signal: SIGHUP, SIGWINCH, SIGUSR1, SIGUSR2. Two deliveries before a poll count once.
extern event sighupEvent;
extern event sigwinchEvent;
extern event sigusr1Event;
extern event sigusr2Event;

class signalThread;

enum class commandVerb { version, install, uninstall, daemon, run };

// What the command line asks for, and the arguments left for the service.
struct verbChoice {
    commandVerb verb;
    std::vector<std::string> rest;
};

// The first argument, ASCII case ignored: "--version", "install", "uninstall", "daemon" and "run" are verbs and are
// removed; any other word (or none) is a foreground run that keeps every argument.
verbChoice chooseVerb(const std::vector<std::string> &args);

// "Corvalune OSVA/armv6(rpi) v" + version + " (" + build date + ")": the --version line and the banner's.
std::string versionLine();

// The running program's folder, read from /proc/self/exe; when that link cannot be read,
// executableDirectoryFallback. At most 2047 bytes.
std::string executableDirectory(const std::string &programPath);
// From the program path alone: "" for a bare name (the caller keeps its folder), the folder of an absolute path,
// else the folder of the working folder + "/" + path ("/" when the working folder cannot be read).
std::string executableDirectoryFallback(const std::string &programPath);

// Foreground run: blocks the service signals in this thread (ending the process with -1 when that fails), then
// runUnderSignalThread with the service frame.
int run_run(const std::vector<std::string> &args);

// Starts the signal thread, runs the service, then stops and joins the thread; the service's result. A thread that
// cannot start is reported on standard error (its text and a line end) and gives -1 without running the service.
// Requires: the service signals are blocked in the calling thread.
int runUnderSignalThread(signalThread &thread, const std::function<int()> &service);
