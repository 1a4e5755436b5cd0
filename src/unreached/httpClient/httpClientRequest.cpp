/*
 * Builds a request, turns it into the HTTP/1.1 text to send, and holds the queue that hands its
 * outcomes to the blocking calls. The host-and-path constructors delegate to the URL constructor,
 * so they start with the same preset headers. Outcomes leave the queue in the order they were
 * pushed.
 */
#include "unreached/httpClient/httpClientRequest.h"

#include "util/stringUtil.h"

namespace {

urlUtils::url plainUrl(const std::string &host, int port, const std::string &path) {
    urlUtils::url u;
    u.scheme = "http";
    u.host = host;
    u.port = tos(port);
    u.path = path;
    return u;
}

} // namespace

httpClient_Request::httpClient_Request(const urlUtils::url &where, const std::string &method)
    : m_url(where), m_method(method) {
    presetHeaders();
}

httpClient_Request::httpClient_Request(const std::string &host, const std::string &path)
    : httpClient_Request(plainUrl(host, 80, path), "GET") {}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &path)
    : httpClient_Request(plainUrl(host, port, path), "GET") {}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &method,
                                       const std::string &path)
    : httpClient_Request(plainUrl(host, port, path), method) {}

refPtr<httpClient_Request> httpClient_Request::create(const httpClient_Endpoint &where, const std::string &method,
                                                      const std::string &path) {
    return refPtr<httpClient_Request>(new httpClient_Request(where.host, where.port, method, path));
}

// Copies the host at construction, so changing m_url.host later leaves the Host header at the old
// name.
void httpClient_Request::presetHeaders() {
    m_headers["Accept"] = "*/*";
    m_headers["Host"] = m_url.host;
}

std::string httpClient_Request::requestText() const {
    std::string text = m_method + " " + m_url.pathAndQueryText() + " HTTP/1.1\r\n";
    for (const auto &header : m_headers)
        text += header.first + ": " + header.second + "\r\n";
    // Counts the bytes of m_body and is written even for an empty one, as Content-Length:0.
    text += "Content-Length:" + tosUnsignedLong(m_body.size()) + "\r\n\r\n";
    return text + m_body;
}

void httpClient_Request::pushResponse(const refPtr<httpClient_RequestResponseEntry> &entry) {
    BRQ_namespace::mutexLocker l(m_responseLock);
    m_responses.push_back(entry);
    // Set after the push, so a woken waiter can find the entry.
    m_responseReady.set();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResponse() {
    BRQ_namespace::mutexLocker l(m_responseLock);
    // Stays null when the queue is empty; this call does not wait for an entry.
    refPtr<httpClient_RequestResponseEntry> front;
    if (!m_responses.empty()) {
        front = m_responses.front();
        m_responses.pop_front();
    }
    return front;
}

// Scans linearly because the map's own lookup is case-sensitive. With both ETag and etag present,
// ETAG finds ETag, since capitals sort first.
httpClient_HeaderMap::const_iterator findHeaderNoCase(const httpClient_HeaderMap &headers, const std::string &name) {
    const std::string wanted = stringUtil::toLower(name);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (stringUtil::toLower(it->first) == wanted)
            return it;
    return headers.end();
}
