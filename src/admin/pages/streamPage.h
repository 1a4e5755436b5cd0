#pragma once
// The "Listeners and Status" page of one stream: its listeners with kick, ban and reserve links (one row each, or
// grouped by address when some address has several), the stream's details and the server's view of it.
// Thread-safety: reads snapshots through their owners' locked operations; keeps no state.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "stream/stats.h"

namespace streamPage {

// The listener table's rows (without the table around them) for the records, in their order; grouped when some
// address has more than one listener. now: the clock the durations are taken from.
std::string listenerRows(uint32_t sid, const std::vector<stats::clientData> &clients, bool grouped, time_t now);

// The page body (frame to scripts).
std::string body(uint32_t sid, bool refresh);

} // namespace streamPage
