/*
 * Asks the operator which configuration file to load, or picks one without asking in daemon mode.
 * The glob helpers gather the candidate names, chooseConfigFile lists them with a digit each, and
 * config::load does the reading. The caller learns the outcome from the return code: 1 for a file
 * that was read, 0 when a load failed, the input ended or daemon mode ran, 2 for setup or builder
 * mode, -1 when there is nothing to offer and -2 to close.
 */
#include "config/configChooser.h"

#include "config/config.h"
#include "config/configText.h"
#include "runtime/logger.h"
#include "util/fileUtil.h"
#include "util/stringUtil.h"

#include <cctype>
#include <iostream>

namespace configChooser {

namespace {

std::vector<std::string> listInOrder(const std::vector<std::string> &patterns) {
    std::vector<std::string> files;
    for (const std::string &pattern : patterns)
        for (const std::string &f : fileUtil::directoryFileList(pattern, ""))
            files.push_back(f);
    return files;
}

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }

// The file as listed: without its leading "./", marked when it is an old-style .ini file.
std::string listedName(const std::string &path) {
    // The length check keeps substr from throwing on a name shorter than two characters.
    std::string shown = path.size() >= 2 ? path.substr(2) : path;
    if (configText::afterLast(path, ".") == "ini")
        shown += " [v1 config file]";
    return shown;
}

} // namespace

std::vector<std::string> candidateFiles() { return listInOrder({"./*.ini", "./*.conf"}); }

std::vector<std::string> defaultFiles() { return listInOrder({"./cv_serv.ini", "./cv_serv.conf"}); }

} // namespace configChooser

int config::chooseConfigFile() { return chooseConfigFile(std::cin); }

int config::chooseConfigFile(std::istream &answers) {
    // Daemon mode reads no answers. It returns 0 whether or not the load worked, so the outcome
    // has to be read from what load records in the object.
    if (daemonMode.load()) {
        const std::vector<std::string> files = configChooser::defaultFiles();
        if (!files.empty())
            load(files.front(), true);
        return 0;
    }
    std::vector<std::string> files = configChooser::candidateFiles();
    if (files.empty())
        return -1;

    configChooser::info("");
    configChooser::info("[CONFIG] Choose one of the listed config file(s) to load or");
    configChooser::info("[CONFIG] enter `s' to enable the setup mode for the OSVA or");
    configChooser::info("[CONFIG] enter `b' to enable the builder mode for the OSVA or");
    configChooser::info("[CONFIG] enter `x' to close this instance of the OSVA:");
    configChooser::info("[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > configChooser::maxListed) {
        configChooser::info("[CONFIG]       Only the first 10 config files detected will be shown.");
        // Cutting the list to ten keeps each index a single digit, 0 to 9, which is all the answer
        // loop looks at.
        files.resize(configChooser::maxListed);
    }
    configChooser::info("");
    for (std::size_t i = 0; i < files.size(); ++i)
        configChooser::info("[CONFIG]  [" + tosUnsignedLong(i) + "]  :  " + configChooser::listedName(files[i]));
    configChooser::info("");

    std::string word;
    while (answers >> word) {
        // A successful extraction yields at least one character. Only the first one counts, so
        // "setup" acts like "s".
        const char c = word[0];
        if (c == 'x')
            return -2;
        if (c == 's') {
            configChooser::info("[CONFIG] Entering setup mode. Open 127.0.0.1:8000/setup in a");
            configChooser::info("[CONFIG] browser on the same machine the OSVA is started on.");
            return 2;
        }
        if (c == 'b') {
            configChooser::info("[CONFIG] Entering setup mode. Open 127.0.0.1:8000/builder in");
            configChooser::info("[CONFIG] a browser on the same machine the OSVA is started on.");
            return 2;
        }
        // With three files, "2" loads the last one while "3" falls through to the error message
        // and another try. The cast is needed because isdigit is undefined for negative char
        // values.
        if (std::isdigit(static_cast<unsigned char>(c)) && static_cast<std::size_t>(c - '0') < files.size())
            return load(files[static_cast<std::size_t>(c - '0')], true) ? 1 : 0;
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(
            "[CONFIG] You have entered an invalid option. Please enter a number matching the config file required."));
    }
    // Reached when the input ends or fails before a valid choice was made.
    return 0;
}
