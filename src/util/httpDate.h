#pragma once

// HTTP date texts ("Sun, 06 Nov 1994 08:49:37 GMT") and the small, locale-independent time parser behind them.
// Stateless; safe on any thread.

#include <ctime>
#include <string>

// A strptime of our own under its own name, so the C library's stays in place for everyone else. Knows white space,
// %H %M %S %d %Y (numbers), %a %b (English three-letter names), %% and the E/O modifiers; other format characters
// must match literally. Returns the first input character not consumed, or nullptr when the input does not match.
// Fields the format does not name are left as the caller set them.
const char *strptimeEnglish(const char *input, const char *format, struct tm *fields);

// UTC seconds of an HTTP date; 0 when the text does not match.
time_t parseHTTPDate(const std::string &text);

// The HTTP date of t in UTC; 0 means now.
std::string makeHTTPDate(time_t t = 0);
