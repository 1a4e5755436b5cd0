#include "frame/runSequence.h"

#include <string>
#include <unistd.h>

#include "config/config.h"
#include "frame/commandVerbs.h"
#include "frame/logger.h"
#include "frame/serviceFrame.h"
#include "util/fileUtil.h"
#include "util/stringUtil.h"

// Stand-in for the run sequence until it is built: announce the server, then wait for a stop signal.
int cv_dazo2_service::run(stdServiceBase &service) {
    using BRQ_logger::logger;
    service.addScreenLoggerNoThrow();
    for (const std::string &text : gConfig.pendingLogMessages())
        logger::log(BRQ_logger::makeWarnMessage(text));
    logger::log(BRQ_logger::makeInfoMessage("[MAIN] " + versionLine()));
    logger::log(BRQ_logger::makeInfoMessage("[MAIN] PID: " + tosLong(static_cast<long>(::getpid()))));
    const std::string name = gConfig.confFileName();
    if (!name.empty() && fileUtil::isRegularFile(name))
        logger::log(BRQ_logger::makeInfoMessage("[MAIN] Loaded config from " + name));
    stopEvent.wait();
    return 0;
}
