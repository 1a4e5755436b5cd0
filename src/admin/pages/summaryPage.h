#pragma once
// The "Server Summary" page: one block per stream (with a source, relays waiting for theirs, configured streams
// without one), the server-wide listener totals, the management links and, right after setup mode, a one-time
// confirmation.
// Thread-safety: reads snapshots through their owners' locked operations; the only state it changes is the
// process-wide post-setup flag.

#include <string>

namespace summaryPage {

// The page body (frame to scripts). refreshSeconds 0: the full page; otherwise the waiting variant.
std::string body(int refreshSeconds);

} // namespace summaryPage
