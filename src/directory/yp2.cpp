#include "directory/yp2.h"

#include <cstring>

#include "config/config.h"

// No directory client runs yet: every operation gives the answer it gives without an instance.

yp2::addResult yp2::add(unsigned, const std::string &, unsigned, int, const urlUtils::url &, unsigned long,
                        const std::string &, const std::string &, const std::string &, const std::string &, int) {
    return addResult();
}

yp2::updateResult yp2::update(unsigned, const std::string &, unsigned long, long, unsigned long, unsigned long,
                              const urlUtils::url &, const std::string &, const std::string &) {
    updateResult r;
    r.interval = gConfig.ypreportinterval();
    return r;
}

void yp2::remove(unsigned, const std::string &, const urlUtils::url &) {}

int yp2::getStreamStatus(unsigned, streamInfo &, int &, int &) { return NONE; }

int yp2::getStreamServerId(unsigned) { return 0; }

int yp2::getStreamStnId(unsigned) { return 0; }

void yp2::runAuthHashAction(const std::string &, int, const std::string &, const std::map<std::string, std::string> &) {
}

bool yp2::getAuthHashActionResult(const std::string &, authHashActionResult &, bool) { return false; }

bool yp2::isValidAuthhash(const std::string &authhash) {
    static const char allowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    if (authhash.size() != 20)
        return false;
    for (char c : authhash)
        if (c == '\0' || std::strchr(allowed, c) == nullptr)
            return false;
    return true;
}

std::size_t yp2::queueSize() { return 0; }

std::string yp2::developerKey() { return std::string(); }
