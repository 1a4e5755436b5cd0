/*
 * Turns the command line into one of five verbs and carries it out: it prints the version, refuses
 * install and uninstall, or runs the service in the foreground or as a forked daemon. Both ways of
 * running end in runServiceWithSignals, which keeps a signal thread going around the service. The
 * service signals have to be blocked before that thread starts, because new threads inherit the
 * mask of their creator. The daemon does this after the fork and after moving to the folder of its
 * executable.
 */
#include "frame/commandVerbs.h"

#include <cstdio>
#include <cstdlib>
#include <libgen.h>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/versionInfo.h"
#include "frame/serviceFrame.h"
#include "frame/signalThread.h"
#include "util/stringUtil.h"

event stopEvent(true);
event sighupEvent(false);
event sigwinchEvent(false);
event sigusr1Event(false);
event sigusr2Event(false);

namespace {

constexpr size_t pathBufferSize = 2048;

// The folder part of a path, as dirname gives it.
std::string folderOf(const std::string &path) {
    // dirname may write into the text it is given, so it gets its own terminated copy; the result
    // is turned into a string before that copy goes away.
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return ::dirname(copy.data());
}

std::string cutToBuffer(const std::string &text) { return text.substr(0, pathBufferSize - 1); }

void writeStderrLine(const std::string &text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

int runServiceWithSignals(const std::vector<std::string> &args) {
    signalThread thread;
    return runUnderSignalThread(thread, [&args] { return cv_dazo2_service_main(args); });
}

} // namespace

// The first word is matched without regard to case and taken off: "Daemon x" gives daemon with x.
// An unknown word is no error but an argument of the service: "x y" gives run with both x and y.
verbChoice chooseVerb(const std::vector<std::string> &args) {
    if (args.empty())
        return {commandVerb::run, args};
    static const struct {
        const char *word;
        commandVerb verb;
    } verbs[] = {{"--version", commandVerb::version},
                 {"install", commandVerb::install},
                 {"uninstall", commandVerb::uninstall},
                 {"daemon", commandVerb::daemon},
                 {"run", commandVerb::run}};
    const std::string first = stringUtil::toLower(args.front());
    for (const auto &v : verbs)
        if (first == v.word)
            return {v.verb, std::vector<std::string>(args.begin() + 1, args.end())};
    return {commandVerb::run, args};
}

std::string versionLine() {
    return std::string("Corvalune OSVA/") + versionInfo::platform + " v" + getVersionString() + " (" +
           versionInfo::buildDate() + ")";
}

std::string executableDirectory(const std::string &programPath) {
    char buffer[pathBufferSize];
    // One byte stays free for the terminator: readlink does not write one.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n < 0)
        return executableDirectoryFallback(programPath);
    return cutToBuffer(folderOf(std::string(buffer, static_cast<size_t>(n))));
}

std::string executableDirectoryFallback(const std::string &programPath) {
    // A name without a slash was found through the search path, so it tells nothing about the
    // folder. The empty result makes daemon stay in the folder it inherited.
    if (programPath.find('/') == std::string::npos)
        return std::string();
    if (programPath.front() == '/')
        return cutToBuffer(folderOf(programPath));
    char cwd[pathBufferSize] = {};
    if (::getcwd(cwd, sizeof(cwd) - 1) == nullptr)
        return "/";
    // With the working folder /srv, the program path bin/app becomes /srv/bin/app and gives
    // /srv/bin.
    return cutToBuffer(folderOf(std::string(cwd) + "/" + programPath));
}

int runUnderSignalThread(signalThread &thread, const std::function<int()> &service) {
    try {
        // Without its signal thread the service is not run at all: the reason goes to stderr and
        // -1 comes back.
        thread.start();
    } catch (const std::exception &e) {
        writeStderrLine(e.what());
        return -1;
    }
    const int result = service();
    thread.stop();
    return result;
}

int run_run(const std::vector<std::string> &args) {
    // Comes before any thread of the service exists, so that they inherit the mask. If blocking
    // fails, the process ends here.
    if (blockServiceSignals() != 0) {
        writeStderrLine("pthread_sigmask failed in run_run()");
        std::exit(-1);
    }
    return runServiceWithSignals(args);
}

int stdServiceUnixgeneric::main(const std::vector<std::string> &args, const std::vector<std::string> &programPath) {
    const verbChoice choice = chooseVerb(args);
    switch (choice.verb) {
    case commandVerb::version:
        std::fputs((versionLine() + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 0;
    case commandVerb::install:
        return install();
    case commandVerb::uninstall:
        return uninstall();
    case commandVerb::daemon:
        return daemon(choice.rest, programPath);
    case commandVerb::run:
        break;
    }
    return run_run(choice.rest);
}

int stdServiceUnixgeneric::install() {
    writeStderrLine("install is not supported on this platform");
    return -1;
}

int stdServiceUnixgeneric::uninstall() {
    writeStderrLine("uninstall is not supported on this platform");
    return -1;
}

int stdServiceUnixgeneric::daemon(const std::vector<std::string> &args, const std::vector<std::string> &programPath) {
    daemonMode = true;
    try {
        stopEvent.reset();
    } catch (...) {
    }
    // Nothing buffered may be written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    // The parent only reports the child's id and ends with 0, so its exit status tells that the
    // fork worked and not how the service fares. The code below runs in the child.
    if (child > 0) {
        std::printf("cv_dazo2 going daemon with PID [%ld]\n", static_cast<long>(child));
        std::exit(0);
    }
    ::setsid();
    const std::string folder = programPath.empty() ? std::string("/") : executableDirectory(programPath.front());
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
        // the daemon keeps the folder it inherited
    }
    // The umask stays as inherited: clearing it would make every file the server creates writable by everyone.
    blockServiceSignals();
    return runServiceWithSignals(args);
}
