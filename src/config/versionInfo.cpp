#include "config/versionInfo.h"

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
    static const std::string text = tos(versionInfo::major) + "." + tos(versionInfo::minor) + "." +
                                    tos(versionInfo::patch) + "." + tos(versionInfo::build);
    return text;
}

const std::string serverAgentPrefix = "Tessaran/2.1 Corvalune Server ";
std::string serverAgentText;
std::string publicHost;
std::atomic<int> publicPort{0};
