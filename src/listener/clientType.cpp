/*
 * Sorts listeners by protocol form and by the start of their user agent. initialBits() and
 * agentBits() use separate bits, so their results can be joined with OR.
 */
#include "listener/clientType.h"

#include "util/globalUtils.h"

namespace clientType {

namespace {

// rfind() from position 0 can match only at the very start, so the rest of the text is not
// searched.
bool beginsWith(const std::string &text, const char *word) { return text.rfind(word, 0) == 0; }

bool contains(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

} // namespace

int initialBits(bool v2, const std::map<std::string, std::string> &queryParams) {
    if (v2) {
        return v2Listener;
    }
    const auto icy = queryParams.find("icy");
    return (icy != queryParams.end() && icy->second == "http") ? v1HttpForm : v1Icy;
}

int agentBits(const std::string &lowerAgent) {
    int bits = 0;
    if (isCorvaluneAgent(lowerAgent)) {
        bits |= ownAgent;
    }
    if (beginsWith(lowerAgent, "solwenmpeg/")) {
        bits |= solwenPlayer;
    }
    if (beginsWith(lowerAgent, "icecast ")) {
        bits |= icecast;
    }
    // The library's name is looked for anywhere after a space, since it may follow another
    // program's name.
    if (beginsWith(lowerAgent, "vlc/") || contains(lowerAgent, " libvlc/")) {
        bits |= vlc;
    }
    if (beginsWith(lowerAgent, "foobar2000/")) {
        bits |= foobar2000;
    }
    return bits;
}

} // namespace clientType
