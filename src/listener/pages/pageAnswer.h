#pragma once
// How every page, feed and playlist answer of the front door is put together: a fixed head, the body compressed
// when the client accepts gzip and that makes it smaller, then the Content-Length. Also the small text guards the
// answers share (JSONP callback names, host names for URLs, playlist lines).
// Stateless; safe on any thread.

#include <string>

namespace pageAnswer {

// head (status line and header lines, each ending in "\r\n") + "Content-Encoding:gzip\r\n" when the body was
// compressed + "Content-Length:" + size + "\r\n\r\n" + body. The body is compressed only when gzipAccepted and
// gzip makes it smaller.
std::string withBody(const std::string &head, std::string body, bool gzipAccepted);

// The same without compression.
std::string withPlainBody(const std::string &head, const std::string &body);

// The callback name when it is a plain script name ([A-Za-z_$][A-Za-z0-9_$.]{0,63}), else "" (plain JSON).
std::string safeCallback(const std::string &callback);

// body wrapped as callback + "(" + body + ")" when the callback is a safe name, else body.
std::string jsonpWrapped(const std::string &callback, const std::string &body);

// Whether text is a host name or address with an optional ":port", as it may stand in a URL we hand out: host
// name labels of letters, digits and "-", a dotted address, or a bracketed IPv6 address; at most 255 bytes.
bool isHostWithOptionalPort(const std::string &text);

// The text without carriage returns, line feeds and NUL bytes, so it stays on one line of a playlist.
std::string oneLine(const std::string &text);

} // namespace pageAnswer
