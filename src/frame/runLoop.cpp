/*
 * Frames one service run: the command line is read before the logger starts, because the
 * configuration can name the log file.
 */
#include "frame/runSequence.h"

#include <stdexcept>

#include "config/config.h"
#include "frame/commandVerbs.h"
#include "frame/serviceFrame.h"

// A failed reset of stopEvent is ignored and the run goes on.
int cv_dazo2_service::runLoop(stdServiceBase &service, const std::vector<std::string> &args) {
    try {
        stopEvent.reset();
    } catch (...) {
    }
    parseCommandLine(args);
    service.startLogger(false);
    const int result = run(service);
    service.afterRun();
    service.stopLogger();
    return result;
}

void cv_dazo2_service::parseCommandLine(const std::vector<std::string> &args) {
    const std::vector<std::string> leftOver = gConfig.loadFromArgs(args);
    if (leftOver.empty())
        return;
    // Left-over arguments a and b give "Bad cmd line parameters: `a b '".
    std::string text = "Bad cmd line parameters: `";
    for (const std::string &a : leftOver)
        text += a + " ";
    throw std::runtime_error(text + "'");
}
