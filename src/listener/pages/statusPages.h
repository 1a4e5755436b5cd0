#pragma once
// The HTML pages a browser gets about the streams: the status page of one stream, the summary of all streams with
// a source, and the song history of one stream. Each function returns the whole answer; whether the page is hidden
// is decided by the caller (the front door).
// Reads the stream registry, the listener statistics and the configuration through their own locks.

#include <cstddef>
#include <functional>
#include <string>

namespace statusPages {

// Whether the requester may have stream sid (ban and reserved lists), asked without logging or delay.
using admissionCheck = std::function<bool(std::size_t sid)>;

std::string streamStatusPage(std::size_t sid, bool gzipAccepted, const admissionCheck &admitted);

// The summary of the streams with a source; with exactly one and not forced, a redirect to "/index.html" instead.
std::string serverSummaryPage(bool forced, bool gzipAccepted, const admissionCheck &admitted);

// The one-line summary behind /7.html: current listeners, source connected (1/0), peak, limit, unique
// listeners, bitrate and the escaped title, joined by ",".
std::string summaryLine(std::size_t sid, bool gzipAccepted);

std::string playedPage(std::size_t sid, bool gzipAccepted, const admissionCheck &admitted);

} // namespace statusPages
