/*
 * An atomic pointer picks between the installed client and a static base-class object, so callers
 * of current() need no null check. The base-class methods below are the neutral answers; a derived
 * client that leaves one out inherits it.
 */
#include "stream/directoryLink.h"

#include <atomic>
#include <cstring>

#include "config/config.h"

namespace {

directoryLink absentClient;
std::atomic<directoryLink *> installed{nullptr};

} // namespace

directoryLink &directoryLink::current() {
    // Loaded once, so the pointer tested is the one used even if install() runs in between.
    directoryLink *client = installed.load();
    return client ? *client : absentClient;
}

void directoryLink::install(directoryLink *client) { installed.store(client); }

bool directoryLink::isValidAuthhash(const std::string &authhash) {
    static const char allowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    if (authhash.size() != 20)
        return false;
    // The NUL needs its own test because strchr also finds the terminator of allowed, and a
    // std::string may hold NUL characters.
    for (char c : authhash)
        if (c == '\0' || std::strchr(allowed, c) == nullptr)
            return false;
    return true;
}

// ---- The absent client's answers.

directoryLink::addResult directoryLink::add(unsigned, const std::string &, unsigned, int, const urlUtils::url &,
                                            unsigned long, const std::string &, const std::string &,
                                            const std::string &, const std::string &, int) {
    return addResult();
}

directoryLink::updateResult directoryLink::update(unsigned, const std::string &, unsigned long, long, unsigned long,
                                                  unsigned long, const urlUtils::url &, const std::string &,
                                                  const std::string &) {
    updateResult r;
    // Without this the answer would keep the struct's default of 300 seconds.
    r.interval = gConfig.ypreportinterval();
    return r;
}

void directoryLink::remove(unsigned, const std::string &, const urlUtils::url &) {}

// Leaves info, flag and code untouched, so a caller that reads them after NONE sees its own
// initial values.
int directoryLink::getStreamStatus(unsigned, streamInfo &, int &, int &) { return NONE; }

int directoryLink::getStreamServerId(unsigned) { return 0; }

int directoryLink::getStreamStnId(unsigned) { return 0; }

void directoryLink::runAuthHashAction(const std::string &, int, const std::string &,
                                      const std::map<std::string, std::string> &) {}

bool directoryLink::getAuthHashActionResult(const std::string &, authHashActionResult &, bool) { return false; }

std::size_t directoryLink::queueSize() { return 0; }

std::string directoryLink::developerKey() { return std::string(); }
