#pragma once
// A parsed relay or backup URL (known to the rest of the server as config::urlObj). Value type; an empty URL
// gives empty texts and port 0.

#include <string>

namespace configRecords {

// Splits a URL into server, port and path (port 80 and path "/" when absent; empty URL: empty texts, port 0).
// Returns the URL unchanged. Never fails: odd input gives odd parts.
std::string parseUrl(const std::string &url, std::string &server, int &port, std::string &path);

struct urlObj {
    std::string m_url;
    std::string m_server;
    std::string m_path;
    int m_port = 0;

    urlObj() = default;
    explicit urlObj(const std::string &url);

    const std::string &url() const { return m_url; }
    const std::string &server() const { return m_server; }
    const std::string &path() const { return m_path; }
    int port() const { return m_port; }
};

} // namespace configRecords
