/*
 * Provides the version and build date texts and holds the process-wide values announced to
 * clients. The announced host can change while threads run, so it is reached only through a locked
 * getter and setter.
 */
#include "config/versionInfo.h"

#include <mutex>

#include "util/stringUtil.h"

#include <sstream>

namespace versionInfo {

std::string buildDate() {
    // __DATE__ pads a one-digit day with a blank ("Dec  1 2024"); collapse it to single blanks.
    std::istringstream in(__DATE__);
    std::string month, day, year;
    in >> month >> day >> year;
    return month + " " + tos(stringUtil::stoi(day)) + " " + year;
}

} // namespace versionInfo

std::string getVersionString() {
    // A function-local static is built on first call, so initializers in other source files can
    // use it too.
    static const std::string text = tos(versionInfo::major) + "." + tos(versionInfo::minor) + "." +
                                    tos(versionInfo::patch) + "." + tos(versionInfo::build);
    return text;
}

const std::string serverAgentPrefix = "Tessaran/2.1 Corvalune Server ";
std::string serverAgentText;

namespace {

std::mutex publicHostLock; // leaf lock
std::string publicHostText;

} // namespace

// The copy is made before the guard releases the lock, so a later setPublicHost cannot alter the
// text a caller holds.
std::string publicHost() {
    std::lock_guard<std::mutex> guard(publicHostLock);
    return publicHostText;
}

void setPublicHost(const std::string &address) {
    std::lock_guard<std::mutex> guard(publicHostLock);
    publicHostText = address;
}

std::atomic<int> publicPort{0};
time_t serverStartTime = 0;
