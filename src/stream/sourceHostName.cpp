/*
 * Keeps one reverse lookup per stream id. resolveLater starts it and stores the shared answer;
 * cached settles it when a name is asked for, so the time limit too takes effect at such a read.
 */
#include "stream/sourceHostName.h"

#include <map>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "net/hostResolver.h"

namespace sourceHostName {

namespace {

struct entry {
    std::string address;
    std::shared_ptr<const hostResolver::answer> pending; // null once settled
    std::chrono::steady_clock::time_point asked;
    std::string name;
};

struct cache {
    std::mutex lock;
    std::map<uint32_t, entry> entries;
};

cache &theCache() {
    static cache c;
    return c;
}

// Requires: caller holds the cache lock.
void settle(entry &e) {
    if (!e.pending) {
        return;
    }
    // The answer is tested before the clock, so one that took 12 seconds is still used if nobody
    // asked in between.
    if (e.pending->done.load()) {
        e.name = e.pending->result;
        e.pending.reset();
    } else if (std::chrono::steady_clock::now() - e.asked > lookupLimit) {
        e.pending.reset();
    }
}

} // namespace

void resolveLater(uint32_t sid, const std::string &address) {
    if (address.empty() || !gConfig.namelookups()) {
        return;
    }
    cache &c = theCache();
    std::lock_guard<std::mutex> guard(c.lock);
    entry &e = c.entries[sid];
    // A known address is not asked again, even after its lookup failed or ran out of time.
    if (e.address == address) {
        return;
    }
    e = entry();
    e.address = address;
    e.asked = std::chrono::steady_clock::now();
    e.pending = hostResolver::reverse(address);
}

std::string cached(uint32_t sid, const std::string &address) {
    cache &c = theCache();
    std::lock_guard<std::mutex> guard(c.lock);
    const auto it = c.entries.find(sid);
    if (it == c.entries.end() || it->second.address != address) {
        return "";
    }
    settle(it->second);
    return it->second.name;
}

} // namespace sourceHostName
