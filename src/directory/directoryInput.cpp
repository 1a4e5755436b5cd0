/*
 * Screens text received from outside so that just a narrow set of byte values gets through. The
 * address check cuts a trimmed copy into host, port and path, tests each with its own helper and
 * then hands back the trimmed original. A refusal is shown by an empty string, not by an
 * exception.
 */
#include "directory/directoryInput.h"

#include <cctype>
#include <cstdlib>

#include "util/stringUtil.h"

namespace directoryInput {

namespace {

bool isHostByte(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }

bool isPathByte(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F)
        return false;
    // Printable bytes that could end or alter a quoted or marked-up value.
    switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '&':
    case '\\':
    case '`':
        return false;
    default:
        return true;
    }
}

bool validPort(const std::string &port) {
    // With at most five digits the number cannot exceed 99999, so strtol cannot overflow. An empty
    // port, as in "host:", is refused here too.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

} // namespace

std::string serverAddress(const std::string &text) {
    const std::string value = stripWhitespace(text);
    std::string rest = value;
    if (stringUtil::toLower(rest.substr(0, 7)) == "http://")
        rest = rest.substr(7);
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    // Searched in the authority alone, so a colon in the path is no port separator. For "h:80:90"
    // the port text is "80:90", which validPort refuses.
    const std::size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    if (host.empty())
        return "";
    for (unsigned char c : host)
        if (!isHostByte(c))
            return "";
    if (colon != std::string::npos && !validPort(authority.substr(colon + 1)))
        return "";
    for (unsigned char c : path)
        if (!isPathByte(c))
            return "";
    return value;
}

std::string digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos ? text : std::string();
}

std::string withoutControlBytes(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F)
            out.push_back(static_cast<char>(c));
    return out;
}

} // namespace directoryInput
