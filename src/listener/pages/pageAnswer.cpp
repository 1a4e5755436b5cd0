/*
 * Finishes page answers by adding the length and body to a prepared head, and checks client texts
 * before they go into an answer. The body functions append header lines and the closing blank line
 * themselves, so the head must end with a line break and not yet with the blank line. The checks
 * share small character and label tests and keep no state.
 */
#include "listener/pages/pageAnswer.h"

#include <cctype>

#include "util/gzip.h"
#include "util/stringUtil.h"

namespace pageAnswer {

std::string withBody(const std::string &head, std::string body, bool gzipAccepted) {
    std::string text = head;
    // The header line is added only when compression succeeds. The length is taken after this
    // step, so that it counts the bytes really sent.
    if (gzipAccepted && gzipCompress(body))
        text += "Content-Encoding:gzip\r\n";
    return text + "Content-Length:" + tosUnsignedLong(body.size()) + "\r\n\r\n" + body;
}

std::string withPlainBody(const std::string &head, const std::string &body) {
    return head + "Content-Length:" + tosUnsignedLong(body.size()) + "\r\n\r\n" + body;
}

namespace {

// The casts matter: the cctype functions are undefined for negative char values, which bytes from
// 0x80 up can be.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool isNameByte(char c) { return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

bool isLabel(const std::string &label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (const char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

bool isHostName(const std::string &host) {
    if (host.empty())
        return false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = host.find('.', from);
        const std::string label = host.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        // An empty label passes only at the very end: "a.b." is accepted, while "a..b" and "." are
        // not.
        if (!isLabel(label))
            return dot == std::string::npos && label.empty() && from > 0; // one trailing dot is allowed
        if (dot == std::string::npos)
            return true;
        from = dot + 1;
    }
}

bool isBracketedIPv6(const std::string &host) {
    // The shortest text that passes is "[::]". Only the brackets and the characters between them
    // are checked, not the address grammar.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return false;
    for (std::size_t i = 1; i + 1 < host.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.')
            return false;
    return true;
}

bool isPort(const std::string &port) {
    if (port.empty() || port.size() > 5)
        return false;
    for (const char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    // The checks above leave one to five digits, so stoi can neither throw nor overflow.
    return std::stoi(port) <= 65535;
}

} // namespace

std::string safeCallback(const std::string &callback) {
    if (callback.empty() || callback.size() > 64 || !isNameStart(callback[0]))
        return std::string();
    for (const char c : callback)
        if (!isNameByte(c))
            return std::string();
    return callback;
}

std::string jsonpWrapped(const std::string &callback, const std::string &body) {
    const std::string name = safeCallback(callback);
    // A refused name is no error: the body then goes out unwrapped.
    return name.empty() ? body : name + "(" + body + ")";
}

bool isHostWithOptionalPort(const std::string &text) {
    if (text.empty() || text.size() > 255)
        return false;
    std::string host = text;
    const std::size_t close = text.rfind(']');
    const std::size_t colon = text.rfind(':');
    // Only a colon after the "]" starts a port: "[::1]:8000" splits into "[::1]" and "8000", while
    // "[::1]" stays whole. A bare "::1" is read as host ":" with port "1" and fails as a host
    // name.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        if (!isPort(text.substr(colon + 1)))
            return false;
        host = text.substr(0, colon);
    }
    return isBracketedIPv6(host) || isHostName(host);
}

std::string oneLine(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // These bytes are dropped, not replaced by a blank, so "a\r\nb" becomes "ab".
    for (const char c : text)
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

} // namespace pageAnswer
