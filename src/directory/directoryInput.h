#pragma once
// Checks on what the directory answers before it is stored: its values reach Location headers, playlists, pages,
// the configuration file and the documents sent back to it.
// Thread-safety: no state; any thread.

#include <string>

namespace directoryInput {

// The text (trimmed) when it is host[:port][/path] or such an address behind "http://"; else empty. The host is
// letters, digits, "." and "-"; the port 1 to 65535; the path starts with "/" and holds no blank, quote, "<", ">",
// "&", "\" or control byte.
std::string serverAddress(const std::string &text);
// The text when it is one or more ASCII digits; else empty.
std::string digits(const std::string &text);
// The text without control bytes (below 0x20 and 0x7F).
std::string withoutControlBytes(const std::string &text);

} // namespace directoryInput
