#pragma once
// What the interactive configuration chooser (config::chooseConfigFile) offers: the configuration files of the
// working folder.

#include <string>
#include <vector>

namespace configChooser {

// Most files listed for the operator to pick from.
constexpr std::size_t maxListed = 10;

// ./*.ini then ./*.conf, each in glob order (unsorted).
std::vector<std::string> candidateFiles();
// ./cv_serv.ini then ./cv_serv.conf, those that exist (the daemon's choice).
std::vector<std::string> defaultFiles();

} // namespace configChooser
