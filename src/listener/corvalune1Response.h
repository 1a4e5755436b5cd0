#pragma once
// The answer texts of a v1 listener (the 200 head, the refusals, the redirect), built whole as strings so that a
// long value never cuts a head short. Stateless.

#include <string>

namespace corvalune1Response {

// What the 200 head says about the stream.
struct headValues {
    bool httpForm = false; // "HTTP/1.0 200 OK" instead of "ICY 200 OK"
    std::string streamName;
    std::string genre;
    std::string url;
    std::string contentType;
    bool publicFlag = false;
    bool metadata = false; // adds the icy-metaint line
    int metaInterval = 8192;
    int bitrate = 0; // kbit/s
};

// The 200 head, closing empty line included. CR, LF and NUL are dropped from the stream's texts, which come from
// the source or the directory.
std::string okHead(const headValues &v);
// The 401 answer for a stream without a source.
std::string unavailable(bool httpForm);
// The 503 answer for a full server or stream.
std::string serverFull(bool httpForm);
// The 302 answer to url ("http://" put in front unless it begins with it). Control bytes are dropped from the
// Location line and the link is escaped.
std::string redirect(const std::string &url);
// The text without CR, LF and NUL.
std::string headerSafe(const std::string &text);

} // namespace corvalune1Response
