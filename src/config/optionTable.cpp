#include "config/optionTable.h"

#include <algorithm>

namespace optionTable {

bool defersByName(const std::string &name) { return name == "log" || name == "screenlog"; }

int byNameIndexMode(const std::string &name) {
    static const char *const perStreamByName[] = {
        "streamid",        "streamauthhash", "streampath",          "streamrelayurl",
        "streambackupurl", "streampassword", "streamadminpassword", "streampublicserver"};
    return std::find(std::begin(perStreamByName), std::end(perStreamByName), name) != std::end(perStreamByName) ? 2 : 0;
}

const std::vector<std::string> &registrationOrder() {
#define CV_OPTION_NAME(name, type, def) #name,
#define CV_ALIAS_NAME(name, target) #name,
    static const std::vector<std::string> names = {CV_CONFIG_OPTIONS(CV_OPTION_NAME, CV_OPTION_NAME, CV_ALIAS_NAME)};
#undef CV_OPTION_NAME
#undef CV_ALIAS_NAME
    return names;
}

} // namespace optionTable
