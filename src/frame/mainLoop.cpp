/*
 * Carries the main thread from the running server to the last log line. Each turn of the loop
 * waits for an event, acts on it, starts kept reloads and sweeps the refusal memory, until the
 * kill flag is set. The shutdown then takes things down in order of use: reloads, streams,
 * directory queue, network threads, resolver, background workers, files, and the configuration
 * after them. Its second half also runs after a failed start-up, so it must cope with a run state
 * that is still empty.
 */
#include "frame/mainLoop.h"

#include <chrono>
#include <cstddef>
#include <ctime>

#include "access/banList.h"
#include "access/ripList.h"
#include "admin/backgroundTask.h"
#include "admin/reload.h"
#include "config/config.h"
#include "frame/commandVerbs.h"
#include "frame/runSequence.h"
#include "frame/signalReloads.h"
#include "net/bandwidth.h"
#include "net/hostResolver.h"
#include "net/refusalMemory.h"
#include "net/threadedRunner.h"
#include "runtime/logSinks.h"
#include "runtime/logger.h"
#include "stream/directoryLink.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/w3cLog.h"
#include "util/globalUtils.h"
#include "util/jsonText.h"

std::vector<Win32SyncObject *> mainWaitList;

namespace {

// A wait lasts a second when nothing happens, so the kill flag is looked at about once a second.
constexpr int waitPasses = 1000;
// The bounded waits of the shutdown: 100 times 100 ms each.
constexpr int shutdownPolls = 100;
// 100 polls of 100000 microseconds make the 10 seconds that the shutdown messages announce; change
// the texts along with these values.
constexpr int shutdownPollMicroseconds = 100000;

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }

// Polls until done() holds, at most shutdownPolls times.
template <class Done> void waitBriefly(Done done) {
    // done() is tested before each sleep, so a condition that already holds costs no wait. After
    // the hundredth sleep the function returns without reporting whether the condition was met,
    // and the shutdown goes on either way.
    for (int i = 0; i < shutdownPolls && !done(); ++i)
        safeSleep(0, shutdownPollMicroseconds);
}

bool anySourceConnected() {
    int lastId = 0;
    return streamData::totalActiveStreams(lastId) != 0;
}

void endStreams() {
    if (!anySourceConnected())
        return;
    info("[MAIN] Terminating sources (may take up to 10 seconds if required)");
    // The network threads are still running at this point; finishShutdown stops them only after
    // this wait and the one for the directory queue.
    streamData::killAllStreams();
    waitBriefly([] { return !anySourceConnected(); });
}

void waitForDirectoryQueue() {
    if (directoryLink::current().queueSize() == 0)
        return;
    info("[MAIN] Waiting for final YP actions (may take up to 10 seconds if required)");
    waitBriefly([] { return directoryLink::current().queueSize() == 0; });
}

// A list whose load the stop gave up is not written over its file, which the operator may have changed since.
void saveAndCloseFiles(bool listsLoaded) {
    const bool saveBans = listsLoaded && gConfig.savebanlistonexit();
    const bool saveRips = listsLoaded && gConfig.saveriplistonexit();
    if (saveBans)
        banList::saveAtExit(gConfig.banfile(), 0);
    if (saveRips)
        ripList::saveAtExit(gConfig.ripfile(), 0);
    if (gConfig.w3cenable())
        w3cLog::close(0);
    // A stream's list is saved only if the global save switch is on, the stream sets its own file
    // and the name is not empty. Its W3C log depends on streamw3clog_isSet alone, the same test
    // that opened it, and not on w3cenable.
    for (const auto &kv : gConfig.getStreamConfigs(true)) {
        const std::size_t sid = kv.first;
        const std::string banFile = gConfig.streambanfile(sid);
        const std::string ripFile = gConfig.streamripfile(sid);
        if (saveBans && gConfig.streambanfile_isSet(sid) && !banFile.empty())
            banList::saveAtExit(banFile, static_cast<int>(sid));
        if (saveRips && gConfig.streamripfile_isSet(sid) && !ripFile.empty())
            ripList::saveAtExit(ripFile, static_cast<int>(sid));
        if (gConfig.streamw3clog_isSet(sid))
            w3cLog::close(sid);
    }
    if (saveBans)
        banList::logFilesLeft();
    if (saveRips)
        ripList::logFilesLeft();
}

// The bound of the stop's wait for the reloads.
std::chrono::steady_clock::time_point reloadWaitEnd() {
    // Returns a fixed point in time, not a duration, so that successive waits can share it: if
    // waitForRunning takes three seconds, closeReloads has two left.
    return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

void rotateLogFiles() {
    info("[MAIN] Rotating log and W3C files");
    BRQ_logger::logger::log(BRQ_logger::message(BRQ_logger::message::rotateOrder, {}));
    BRQ_logger::rotateLogs("w3c");
    info("[MAIN] Rotated log and W3C files");
}

} // namespace

void startNetworkThreads(runState &state, int n) {
    for (int i = 0; i < n; ++i) {
        // Appended before start(), so a runner whose start throws is already in the list that
        // stopNetworkThreads works through.
        state.threads.push_back(std::make_unique<threadedRunner>());
        state.threads.back()->start();
    }
}

void stopNetworkThreads(runState &state) {
    // One runner at a time: the first is stopped, joined and deleted before the second is told to
    // stop. The clear afterwards drops the null pointers left behind.
    for (std::unique_ptr<threadedRunner> &runner : state.threads) {
        runner->stop(true);
        runner->join();
        runner.reset();
    }
    state.threads.clear();
}

int waitForMainEvent() {
    return waitForMultipleObjects(static_cast<int>(mainWaitList.size()), mainWaitList.data(), false, waitPasses);
}

// The numbers are positions in mainWaitList, so they must match the order in which runMainLoop
// fills it. A timeout (0) or a failed wait (-1) falls to the default and does nothing.
void handleMainEvent(int answer) {
    switch (answer) {
    case 1:
        setKillFlag(1);
        break;
    case 2:
        signalReloads::request(signalReloads::kind::reservedLists);
        break;
    case 3:
        rotateLogFiles();
        break;
    case 4:
        signalReloads::request(signalReloads::kind::configuration);
        break;
    case 5:
        signalReloads::request(signalReloads::kind::forcedConfiguration);
        break;
    default:
        break;
    }
}

void runMainLoop() {
    // The list must be empty before this. One stopEvent left in it would move sigwinchEvent from 2
    // to 3, and SIGWINCH would rotate the logs.
    for (Win32SyncObject *e : {&stopEvent, &sigwinchEvent, &sighupEvent, &sigusr1Event, &sigusr2Event})
        mainWaitList.push_back(e);
    while (getKillFlag() == 0) {
        handleMainEvent(waitForMainEvent());
        // Also runs after a wait that timed out, so a kept reload does not depend on another event
        // arriving.
        signalReloads::startKept();
        refusalMemory::global().sweep(refusalMemory::clock::now());
    }
    // Kept requests are dropped before the wait, leaving only the running reloads to wait for.
    // Both calls below share one five-second bound.
    signalReloads::dropKept();
    const auto bound = reloadWaitEnd();
    signalReloads::waitForRunning(bound);
    closeReloads(bound);
}

void beginShutdown() {
    info("[MAIN] Exiting threads...");
    // 1 passes true and any other non-zero value, such as 2, passes false. run() calls this inside
    // its try, so a rewrite that throws gives -2 but finishShutdown still follows.
    if (gConfig.m_configrewrite.given() && gConfig.configrewrite() != 0)
        gConfig.rewriteConfigurationFile(gConfig.configrewrite() == 1, true);
}

void finishShutdown(runState &state) {
    closeReloads(reloadWaitEnd()); // at once after the main loop; a failed start-up's administration may be reloading
    endStreams();
    waitForDirectoryQueue();
    stopNetworkThreads(state);
    hostResolver::shutdown();         // after the engines that wait for its answers are gone
    backgroundTask::waitForWorkers(); // an administration reload or list edit may still be running
    saveAndCloseFiles(state.listsLoaded);
    mainWaitList.clear();
    // Must come after saveAndCloseFiles, which reads the file names and the save switches from
    // gConfig.
    gConfig.resetAll();
    stats::logPeakNumbers();
    bandwidth::logTotals();
    info(shutdownText(static_cast<int>(::time(nullptr) - serverStartTime)));
}

std::string shutdownText(int runningSeconds) {
    const std::string running = timeString(runningSeconds);
    return running.empty() ? "[MAIN] Shutdown\n" : "[MAIN] Shutdown after " + running + " running\n";
}
