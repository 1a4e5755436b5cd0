/*
 * Turns the option table into name lists, each built on the first call and returned by reference
 * from then on.
 */
#include "config/optionTable.h"

namespace optionTable {

bool defersByName(const std::string &name) { return name == "log" || name == "screenlog"; }

const std::vector<std::string> &registrationOrder() {
#define CV_OPTION_NAME(name, type, def) #name,
#define CV_ALIAS_NAME(name, target) #name,
    static const std::vector<std::string> names = {CV_CONFIG_OPTIONS(CV_OPTION_NAME, CV_OPTION_NAME, CV_ALIAS_NAME)};
#undef CV_OPTION_NAME
#undef CV_ALIAS_NAME
    return names;
}

const std::vector<std::string> &globalOptionNames() {
#define CV_GLOBAL_NAME(name, type, def) #name,
// Variadic, as it drops both three-argument stream entries and two-argument aliases without
// leaving a comma behind.
#define CV_SKIP_NAME(name, ...)
    static const std::vector<std::string> names = {CV_CONFIG_OPTIONS(CV_GLOBAL_NAME, CV_SKIP_NAME, CV_SKIP_NAME)};
#undef CV_GLOBAL_NAME
#undef CV_SKIP_NAME
    return names;
}

} // namespace optionTable
