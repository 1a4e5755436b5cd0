/*
 * Holds the process in a reduced server for the setup pages until the kill flag becomes nonzero.
 * The run prints its instructions, tries to open a browser, starts the network side and then
 * blocks in waitForEnd. The flag's value picks the outcome: 2 loads cv_serv.conf and asks for a
 * server start, anything else ends the program. Threads and wait list are taken down before the
 * configuration is reset.
 */
#include "frame/setupRun.h"

#include <cstdlib>

#include "config/config.h"
#include "frame/commandVerbs.h"
#include "frame/mainLoop.h"
#include "runtime/logger.h"
#include "net/microServer.h"
#include "net/threadedRunner.h"
#include "util/globalUtils.h"

namespace setupRun {

namespace {

// The kill flag values the setup pages set.
constexpr int leaveProgram = 1;
constexpr int runServer = 2;

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }

// The browser is pointed at port 8000 whatever portbase says: the instructions name that address too.
std::string pageAddress(mode m) {
    return std::string("http://127.0.0.1:8000") + (m == mode::builder ? "/builder" : "/setup");
}

void waitForEnd() {
    // The flag is tested again after each wait, so any result other than 1 just loops unless the
    // flag has been set meanwhile.
    while (getKillFlag() == 0)
        if (waitForMainEvent() == 1)
            setKillFlag(leaveProgram);
}

} // namespace

std::vector<std::string> introLines(mode m) {
    std::vector<std::string> lines{""};
    if (m == mode::builder) {
        lines.push_back("[MAIN] Entering builder mode - Open 127.0.0.1:8000/builder in");
        lines.push_back("[MAIN] a browser on the same machine the OSVA was started on");
    } else {
        lines.push_back("[MAIN] Entering setup mode - Open 127.0.0.1:8000/setup in a");
        lines.push_back("[MAIN] browser on the same machine the OSVA was started on");
    }
    for (const char *line : {"[MAIN] if the browser does not automatically open the page.", "",
                             "[MAIN] If working remotely then replace 127.0.0.1 with the",
                             "[MAIN] IP / address of the remote system to use this mode."})
        lines.push_back(line);
    return lines;
}

std::string browserCommand(mode m) {
    const std::string page = pageAddress(m);
    // The trailing & lets the shell return at once, so std::system in run doesn't block on the
    // browser. gnome-open is tried only when xdg-open isn't found.
    return "(if which xdg-open >/dev/null 2>&1; then xdg-open " + page +
           "; elif which gnome-open >/dev/null 2>&1; then gnome-open " + page + "; fi) >/dev/null 2>&1 </dev/null &";
}

outcome run(mode m, bool withIntro, runState &state) {
    if (withIntro)
        for (const std::string &line : introLines(m))
            info(line);
    info("");
    if (std::system(browserCommand(m).c_str()) != 0) {
        // no browser opens; the instructions say where to go
    }
    startNetworkThreads(state, 1);
    threadedRunner::scheduleRunnable(new microServer("", gConfig.portbase(), microServer::AF_SETUP, 0));
    mainWaitList.push_back(&stopEvent);
    waitForEnd();

    // Read before the teardown, because the flag goes back to 0 below while the outcome still
    // depends on it.
    const int request = getKillFlag();
    info(request == runServer ? "[MAIN] Stopping setup mode. Preparing for broadcasting..."
                              : "[MAIN] Stopping setup mode. Shutting down...");
    stopNetworkThreads(state);
    mainWaitList.clear();
    gConfig.resetAll();
    if (request != runServer) {
        // Cleared on both ways out; a leftover nonzero value would end a later waitForEnd before
        // its first wait.
        setKillFlag(0);
        return outcome::exitProgram;
    }
    gConfig.load("cv_serv.conf", true);
    setPostSetupFlag(1);
    setKillFlag(0);
    info("");
    return outcome::startServer;
}

} // namespace setupRun
