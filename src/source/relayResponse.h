#pragma once
// The pieces of an upstream server's answer to a relay or backup request that the connectors and pullers judge,
// kept apart from the connections so they can be checked on their own. Stateless; safe on any thread.

#include <cstddef>
#include <map>
#include <string>

namespace relayResponse {

using headerMap = std::map<std::string, std::string>;

// The response head as a connector collects it, line by line.
struct head {
    std::string statusLine;
    headerMap headers;        // names lower-cased; a repeated name keeps its last value
    unsigned headerLines = 0; // header lines taken, repeats included
};

enum class headLine {
    taken,     // the status line or a header line was stored; more lines follow
    ended,     // the empty line that ends the head
    tooMany,   // maxHeaderLines header lines were taken before this line
    badHeader, // a header line without a colon or a name
};

// Takes one received line (its line end may still be on it) into the head. Every line, repeats and the empty line
// included, is refused once maxHeaderLines header lines are in, so the head stays bounded whatever the upstream
// sends. A refused line stores nothing (a bad header line still counts as one).
headLine takeHeadLine(const std::string &line, head &h, unsigned maxHeaderLines);

// "[RELAY " or "[BACKUP " (kind) + host + ":" + port + path ("" when it is "/") + " sid=" + id + "] ", host and
// path cleaned for the log.
std::string logPrefix(const char *kind, const std::string &host, int port, const std::string &path, std::size_t sid);

// The status code of a status line ("HTTP/1.1 200 OK", "ICY 200 OK"): the number after the first blank, which
// must be followed by a further blank. False when a blank is missing.
bool statusCode(const std::string &statusLine, int &code);

// One header line, white space already stripped at both ends: name (stripped) before the first ":", value
// (stripped) after it. False when there is no colon or the name is empty.
bool splitHeaderLine(const std::string &line, std::string &name, std::string &value);

// The upstream speaks the v2 form: "content-type" exactly "misc/tessaran" and "server" holding "Tessaran/2.1".
bool isTessaranUpstream(const headerMap &headers);

// The body comes in chunks ("transfer-encoding" names "chunked"), which a puller cannot copy as audio.
bool isChunked(const headerMap &headers);

// The upstream sent the connector to its own status page for the stream the relay path names: location holds
// "/index.html?sid=" and the path "/stream/", with equal numbers after them (0 when no digits follow).
bool isOwnStatusPage(const std::string &location, const std::string &relayPath);

// "icy-br" (kbit/s) in bit/s, computed wide and kept within an int; 0 when missing or not a number.
int bitrateBps(const headerMap &headers);

} // namespace relayResponse
