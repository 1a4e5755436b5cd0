/*
 * Runs the service life cycle and keeps a logger available for the last error line. _main calls
 * initialize, run and stop in that order; an exception from either of the first two goes to
 * reportError, which switches to a console logger, posts the text and stops the logger again. The
 * working folder text is the only state held here, and both its writer and its reader take the
 * mutex.
 */
#include "frame/serviceFrame.h"

#include <mutex>
#include <stdexcept>

#include "config/config.h"
#include "frame/commandVerbs.h"
#include "frame/runSequence.h"
#include "util/fileUtil.h"

namespace {

std::mutex workingDirectoryLock;
std::string workingDirectory; // guarded by workingDirectoryLock

} // namespace

std::string serviceWorkingDirectory() {
    std::lock_guard<std::mutex> g(workingDirectoryLock);
    return workingDirectory;
}

int stdServiceBase::_main(const std::vector<std::string> &args) {
    int result = -1;
    try {
        initialize(args);
        result = run(args);
    } catch (const std::exception &e) {
        reportError(e.what());
        result = -1;
    } catch (...) {
        reportError("Unknown exception");
        result = -1;
    }
    // Reached on the normal path and after either handler has returned, so stopEvent is set
    // without changing the result chosen above.
    stop();
    return result;
}

void stdServiceBase::stop() {
    onStop();
    try {
        stopEvent.set();
    } catch (...) {
    }
}

void stdServiceBase::stopLogger() { BRQ_logger::stopLogger(); }

void stdServiceBase::startLogger(bool updating) {
    const BRQ_logger::logSettings settings = currentLogSettings();
    if (BRQ_logger::startLogger(updating, settings))
        keepFallbackLogFile(settings.fallbackFile);
}

void stdServiceBase::addScreenLoggerNoThrow() {
    try {
        addScreenLogger();
    } catch (...) {
    }
}

void stdServiceBase::restartLogger() { BRQ_logger::restartLogger(serviceName()); }

void stdServiceUnixgeneric::setWorkingDirectory() {
    // Read before the lock is taken: a throw leaves the stored text as it was, and readers don't
    // wait on the file system.
    const std::string dir = fileUtil::getCurrentWorkingDirectory();
    std::lock_guard<std::mutex> g(workingDirectoryLock);
    workingDirectory = dir;
}

void stdServiceUnixgeneric::reportError(const std::string &text) {
    try {
        setWorkingDirectory();
    } catch (const std::exception &) {
        // the report matters more than the folder, which keeps its last value
    }
    restartLogger();
    BRQ_logger::logger::log(BRQ_logger::makeErrorMessage("<***> " + text));
    stopLogger();
}

int cv_dazo2_service_main(const std::vector<std::string> &args) {
    stdServiceUnix<cv_dazo2_service, config> service(gConfig);
    return service._main(args);
}
