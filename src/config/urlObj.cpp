/*
 * Splits a URL by plain text search into server, port and path, and wraps the parts in a value
 * type. The constructor keeps the original text in m_url and lets parseUrl fill the other members.
 */
#include "config/urlObj.h"

#include "util/stringUtil.h"

namespace configRecords {

std::string parseUrl(const std::string &url, std::string &server, int &port, std::string &path) {
    if (url.empty()) {
        server.clear();
        path.clear();
        port = 0;
        return url;
    }
    std::string rest = url;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest.erase(0, scheme + 3);

    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    std::string tail;
    // A colon counts as the port mark only before the first slash: "host:8000/a" gives port 8000,
    // while "host/a:b" gives port 80 and path "/a:b".
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        server = rest.substr(0, colon);
        const std::string portText =
            slash == std::string::npos ? rest.substr(colon + 1) : rest.substr(colon + 1, slash - colon - 1);
        port = stringUtil::stoi(portText);
    } else {
        // Without a slash, slash is npos and substr takes the whole rest.
        server = rest.substr(0, slash);
        port = 80;
    }
    if (slash != std::string::npos)
        tail = rest.substr(slash);
    path = tail.empty() ? "/" : tail;
    return url;
}

urlObj::urlObj(const std::string &url) : m_url(url) { parseUrl(url, m_server, m_port, m_path); }

} // namespace configRecords
