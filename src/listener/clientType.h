#pragma once
// The classification bits every listener carries (stored with its statistics record, shown by the administration).
// They only describe the listener; nothing about how the stream is served depends on them.
// Thread-safety: no shared state.

#include <map>
#include <string>

namespace clientType {

enum bits : int {
    v1Icy = 0x00,        // a v1 listener answered in the ICY form, agent unknown
    v2Listener = 0x01,   // served over the framed v2 protocol
    v1HttpForm = 0x02,   // a v1 listener that asked for the HTTP form ("icy=http")
    ownAgent = 0x04,     // a relaying server or directory agent of the product
    solwenPlayer = 0x08, // the maker's own media player
    icecast = 0x10,
    vlc = 0x20,
    foobar2000 = 0x40,
};

// The bits a listener constructor starts with: v2Listener for a v2 listener; for a v1 listener v1HttpForm when the
// query parameter "icy" is exactly "http" (choosing the HTTP form through disableicy does not count), else 0.
int initialBits(bool v2, const std::map<std::string, std::string> &queryParams);

// The agent bits (ownAgent to foobar2000) of the listener's normalised, lower-cased user agent; each test counts on
// its own, so several bits may be set. An empty agent gives 0.
int agentBits(const std::string &lowerAgent);

} // namespace clientType
