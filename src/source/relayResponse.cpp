/*
 * Parses an upstream's response head and judges it without touching a connection. takeHeadLine is
 * fed one line at a time: the first non-empty line becomes the status line, later ones go into the
 * header map under lower-cased names. The judging functions look headers up by lower-case name and
 * so depend on that step.
 */
#include "source/relayResponse.h"

#include <climits>

#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace relayResponse {

namespace {

const char kTessaranType[] = "misc/tessaran";
const char kTessaranAgent[] = "Tessaran/2.1";

// The decimal number at the start of text (0 without digits), saturating instead of overflowing.
long long leadingNumber(const std::string &text) {
    long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        // Past LLONG_MAX / 10 - 10 a further digit sets n to LLONG_MAX / 10, which is itself above
        // that bound, so later digits leave it there. That is below LLONG_MAX but far above
        // INT_MAX, the limit statusCode tests.
        n = n > LLONG_MAX / 10 - 10 ? LLONG_MAX / 10 : n * 10 + (c - '0');
    }
    return n;
}

long long numberAfter(const std::string &text, const std::string &marker) {
    const std::size_t at = text.find(marker);
    // leadingNumber reads no sign and is never negative, so -1 can only mean that the marker is
    // missing.
    return at == std::string::npos ? -1 : leadingNumber(text.substr(at + marker.size()));
}

} // namespace

std::string logPrefix(const char *kind, const std::string &host, int port, const std::string &path, std::size_t sid) {
    // Host and path may come from an upstream's redirect.
    return std::string(kind) + logSafe::text(host) + ":" + std::to_string(port) +
           (path == "/" ? std::string() : logSafe::text(path)) + " sid=" + std::to_string(sid) + "] ";
}

bool statusCode(const std::string &statusLine, int &code) {
    const std::size_t firstBlank = statusLine.find(' ');
    if (firstBlank == std::string::npos) {
        return false;
    }
    // Stripping allows several blanks before the code: "HTTP/1.1  200 OK" leaves "200 OK" and
    // gives 200. "HTTP/1.1 200" has no second blank, so it returns false and leaves code
    // unchanged.
    const std::string rest = stripWhitespace(statusLine.substr(firstBlank));
    const std::size_t secondBlank = rest.find(' ');
    if (secondBlank == std::string::npos) {
        return false;
    }
    const long long n = leadingNumber(rest.substr(0, secondBlank));
    code = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return true;
}

bool splitHeaderLine(const std::string &line, std::string &name, std::string &value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    name = stripWhitespace(line.substr(0, colon));
    value = stripWhitespace(line.substr(colon + 1));
    return !name.empty();
}

headLine takeHeadLine(const std::string &received, head &h, unsigned maxHeaderLines) {
    // Checked before the line is looked at: with a limit of 2, the status line and two headers are
    // taken, and even the empty line after them gives tooMany.
    if (h.headerLines >= maxHeaderLines) {
        return headLine::tooMany;
    }
    const std::string line = stripWhitespace(received);
    // This also holds before any status line, so ended can come with statusLine empty; statusCode
    // returns false for that.
    if (line.empty()) {
        return headLine::ended;
    }
    if (h.statusLine.empty()) {
        h.statusLine = line;
        return headLine::taken;
    }
    ++h.headerLines;
    std::string name;
    std::string value;
    if (!splitHeaderLine(line, name, value)) {
        return headLine::badHeader;
    }
    h.headers[stringUtil::toLower(name)] = value;
    return headLine::taken;
}

bool isTessaranUpstream(const headerMap &headers) {
    // The type must match in full and in case, so an added parameter fails it, while the agent may
    // stand anywhere in the server value.
    return mapGet(headers, "content-type", "") == kTessaranType &&
           mapGet(headers, "server", "").find(kTessaranAgent) != std::string::npos;
}

bool isChunked(const headerMap &headers) {
    return stringUtil::toLower(mapGet(headers, "transfer-encoding", "")).find("chunked") != std::string::npos;
}

bool isOwnStatusPage(const std::string &location, const std::string &relayPath) {
    const long long page = numberAfter(location, "/index.html?sid=");
    const long long stream = numberAfter(relayPath, "/stream/");
    // Without the tests against 0, two missing markers would compare equal as -1.
    // "/index.html?sid=3" matches "/stream/3".
    return page >= 0 && stream >= 0 && page == stream;
}

int bitrateBps(const headerMap &headers) {
    // Widened before multiplying: 3000000 gives 3000000000, which an int cannot hold, and is then
    // cut to INT_MAX.
    const long long bps = static_cast<long long>(mapGetInt(headers, "icy-br", 0)) * 1000;
    return static_cast<int>(bps > INT_MAX ? INT_MAX : (bps < INT_MIN ? INT_MIN : bps));
}

} // namespace relayResponse
