#pragma once

// Text builders of the pages and feeds: JSON string escaping, HTML links and durations in words.
// Thread-safety: jsonEscapeMap is filled before main and only read afterwards.

#include <map>
#include <string>

// The two-character escapes of JSON, keyed by the byte they replace.
extern const std::map<char, std::string> jsonEscapeMap;

// Text safe inside a JSON string: the map's escapes, other control bytes below 0x20 as \u00xx, everything else
// (0x7F and well-formed UTF-8 included) unchanged; byte sequences that are not UTF-8 become U+FFFD.
std::string escapeJSON(const std::string &s);

// One HTML anchor opening the URL in a new window without a Referer; "http://" goes before a URL without an http:// or
// https:// scheme. With escapeQuotes the anchor's own quotes are written \" (and URL backslashes \\) for JavaScript
// literals.
std::string linkifyText(const std::string &url, int escapeQuotes);

// "1 day 1 hour 1 minute 1 second"; zero units are left out, so 0 gives "".
std::string timeString(int seconds);
