#pragma once
// The "Server Bandwidth Usage" page (mode "bandwidth" without a feed type): the traffic counters of the whole
// server in the server frame, with per-day estimates for the totals.
// Thread-safety: built from a copy of the counters; no shared state.

#include <string>

#include "admin/feeds/serverFeeds.h"

namespace bandwidthPage {

// The page body; refresh > 0 adds a reload after that many seconds.
std::string body(const serverFeeds::bandwidthFacts &f, int refresh);

// The amount of a total with its per-day estimate (when the counter is non-zero and a second has passed).
std::string amountWithEstimate(uint64_t bytes, long runningTime);

} // namespace bandwidthPage
