#pragma once
// Cleaning of outside texts (client requests, upstream servers) before they go into a log line, so that a peer
// cannot forge or split log lines or have a password written to the log. Stateless; safe on any thread.

#include <string>

namespace logSafe {

// The value of every "pass=" in the text (any letter case, up to the next "&", blank or "#") replaced by "***".
std::string maskPasswords(const std::string &text);

// The text as it may be logged: passwords masked, control bytes (below 0x20 and 0x7F) dropped. Bytes from 0x80 up
// pass unchanged.
std::string text(const std::string &text);

} // namespace logSafe
