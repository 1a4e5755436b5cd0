#pragma once
// The answers for the robots text, the site icon and the style sheet: built in, or read once from the files the
// configuration names and then kept in the configuration's caches. The icon and the style sheet answer
// If-Modified-Since with 304 when the date is not older than their first full answer of this run and less than a
// year old.
// Thread-safety: the caches lock themselves; concurrent first requests fill them once.

#include <ctime>
#include <string>

namespace resourceAnswers {

// "HTTP/1.1 304 Not Modified" with Connection:close and no body.
extern const char notModifiedResponse[];

std::string robots(bool gzipAccepted);

// ifModifiedSince: the header's text ("" when absent); now: the current time.
std::string favicon(bool gzipAccepted, const std::string &ifModifiedSince, time_t now);
std::string styleSheet(bool gzipAccepted, const std::string &ifModifiedSince, time_t now);

// The setup pages' images, never compressed.
std::string setupImage(bool expand);

} // namespace resourceAnswers
