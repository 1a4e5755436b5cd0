#include "access/addressLookup.h"

#include "util/socketOps.h"

#include <arpa/inet.h>
#include <atomic>

namespace addressLookup {

namespace {

std::string systemLookup(const std::string &host) { return socketOps::hostNameToAddress(host); }

std::atomic<lookupFunction> current{&systemLookup};

} // namespace

lookedUp lookUp(const std::string &text) {
    lookedUp answer = asGiven(text);
    if (answer.address != INADDR_NONE || text.empty())
        return answer;
    const std::string dotted = current.load()(text);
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
