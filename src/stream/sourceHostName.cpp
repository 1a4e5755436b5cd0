#include "stream/sourceHostName.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "util/socketOps.h"

namespace sourceHostName {

namespace {

struct entry {
    std::string address;
    std::string name;
    bool done = false;
};

struct cache {
    std::mutex lock;
    std::map<uint32_t, entry> entries;
    int running = 0;
};

// Never destroyed: a look-up thread may still finish while the process exits.
cache &theCache() {
    static cache *c = new cache;
    return *c;
}

// Records a new pending look-up; false when this address is known or too many run already.
bool startEntry(uint32_t sid, const std::string &address) {
    cache &c = theCache();
    std::lock_guard<std::mutex> guard(c.lock);
    entry &e = c.entries[sid];
    if (e.address == address) {
        return false;
    }
    e = entry();
    e.address = address;
    if (c.running >= maxLookups) {
        e.done = true;
        return false;
    }
    ++c.running;
    return true;
}

void lookUp(uint32_t sid, const std::string &address) {
    const auto started = std::chrono::steady_clock::now();
    std::string name;
    const bool found = socketOps::addressToHostName(address, 0, name) == 0 && !name.empty();
    const bool inTime = std::chrono::steady_clock::now() - started <= lookupLimit;
    cache &c = theCache();
    std::lock_guard<std::mutex> guard(c.lock);
    --c.running;
    const auto it = c.entries.find(sid);
    if (it == c.entries.end() || it->second.address != address || it->second.done) {
        return;
    }
    it->second.done = true;
    if (found && inTime) {
        it->second.name = name;
    }
}

} // namespace

void resolveLater(uint32_t sid, const std::string &address) {
    if (address.empty() || !gConfig.namelookups() || !startEntry(sid, address)) {
        return;
    }
    try {
        std::thread(lookUp, sid, address).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the page keeps showing the address.
        cache &c = theCache();
        std::lock_guard<std::mutex> guard(c.lock);
        --c.running;
        c.entries[sid].done = true;
    }
}

void resolveNow(uint32_t sid, const std::string &address) {
    if (!address.empty() && startEntry(sid, address)) {
        lookUp(sid, address);
    }
}

std::string cached(uint32_t sid, const std::string &address) {
    cache &c = theCache();
    std::lock_guard<std::mutex> guard(c.lock);
    const auto it = c.entries.find(sid);
    return it != c.entries.end() && it->second.address == address && it->second.done ? it->second.name : std::string();
}

} // namespace sourceHostName
