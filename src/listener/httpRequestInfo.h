#pragma once
// A parsed HTTP request as the front door reads it and hands it, with the socket, to the listeners and the
// administration; plus the parsing steps and the log-text cleaning every engine applies to client texts.
// Value type; thread-safety: none needed (owned by one engine at a time).

#include <map>
#include <string>

struct httpRequestInfo {
    enum encodingBits : unsigned {
        acceptsGzip = 1,
        acceptsDeflate = 2,
    };

    std::string method;   // first word of the request line, as sent
    std::string path;     // URL-decoded URL up to the first "?"
    std::string protocol; // third word of the request line, "HTTP/1.0" when absent
    std::string protocolName;
    std::string version;
    std::map<std::string, std::string> queryParams; // decoded; keys as sent
    std::map<std::string, std::string> headers;     // keys lower-cased, values trimmed
    std::string postBody;                           // the body line of a POST, untrimmed
    unsigned acceptedEncodings = 0;                 // encodingBits

    bool gzipAccepted() const { return (acceptedEncodings & acceptsGzip) != 0; }
};

namespace httpRequest {

// Fills method, path, protocol, protocolName, version and queryParams from the trimmed request line and resets
// acceptedEncodings. Throws std::runtime_error logPrefix + "Badly formed HTTP request [" + line + "]" (the line as
// logSafeText shows it) unless the line has exactly three words (split at runs of " "; a missing third word reads
// as "HTTP/1.0"), all non-empty, and the protocol holds a "/". Returns the raw query string.
std::string parseRequestLine(const std::string &requestLine, httpRequestInfo &request, const std::string &logPrefix);

// Decoded query parameters of a query string: items between "&" (empty ones dropped), key and value split at the
// first "=" (a item without one is a key with an empty value), both URL-decoded; a later key wins.
std::map<std::string, std::string> parseQuery(const std::string &query);

// Sets the encoding bits from the "accept-encoding" header: items between "," trimmed; exactly "gzip" or
// "deflate" (case-sensitive, no parameters) count.
void parseAcceptEncoding(httpRequestInfo &request);

// The value of every "pass=" in the text (any letter case, up to the next "&", blank or "#") replaced by "***".
std::string maskPasswords(const std::string &text);

// A client text as it may be logged: passwords masked, control bytes (below 0x20 and 0x7F) dropped, so a client
// cannot forge or split log lines. Bytes from 0x80 up pass unchanged.
std::string logSafeText(const std::string &text);

} // namespace httpRequest
