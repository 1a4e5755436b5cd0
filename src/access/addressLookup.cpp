#include "access/addressLookup.h"

#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/socketOps.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace addressLookup {

namespace {

std::string systemLookup(const std::string &host) { return socketOps::hostNameToAddress(host); }

std::atomic<lookupFunction> current{&systemLookup};

// How often a waiting asker looks at the kill flag.
constexpr auto stopCheck = std::chrono::milliseconds(100);

// One look-up's answer, shared by the asker and the thread that looks up.
struct pendingAnswer {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::string dotted;
};

void throwIfStopping(const std::string &name) {
    if (getKillFlag() != 0)
        throw givenUp(name);
}

std::string dottedAddressOf(const std::string &name) {
    throwIfStopping(name);
    const lookupFunction lookup = current.load();
    auto pending = std::make_shared<pendingAnswer>();
    try {
        std::thread([pending, lookup, name] {
            std::string dotted = lookup(name);
            std::lock_guard<std::mutex> guard(pending->lock);
            pending->dotted = std::move(dotted);
            pending->done = true;
            pending->answered.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return lookup(name); // no thread to spare: the asker looks up itself
    }
    std::unique_lock<std::mutex> guard(pending->lock);
    while (!pending->answered.wait_for(guard, stopCheck, [&] { return pending->done; }))
        throwIfStopping(name);
    return pending->dotted;
}

} // namespace

givenUp::givenUp(const std::string &name)
    : std::runtime_error("[MAIN] Name look-up of `" + logSafe::text(name) + "' given up as the server stops") {}

lookedUp lookUp(const std::string &text) {
    lookedUp answer = asGiven(text);
    if (answer.address != INADDR_NONE || text.empty())
        return answer;
    const std::string dotted = dottedAddressOf(text);
    if (!dotted.empty()) {
        answer.resolved = dotted;
        answer.address = ::inet_addr(dotted.c_str());
    }
    return answer;
}

lookedUp asGiven(const std::string &text) {
    lookedUp answer;
    answer.text = text;
    answer.address = ::inet_addr(text.c_str());
    return answer;
}

std::string otherForm(const lookedUp &answer) {
    if (!answer.resolved.empty())
        return answer.resolved;
    if (answer.address == INADDR_NONE || answer.text.empty())
        return std::string();
    in_addr a{};
    a.s_addr = answer.address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    const std::string usual = text;
    // A name service never answers 0.x.y.z, so neither does this.
    return usual == answer.text || usual.compare(0, 2, "0.") == 0 ? std::string() : usual;
}

void setLookupFunction(lookupFunction lookup) { current.store(lookup ? lookup : &systemLookup); }

} // namespace addressLookup
