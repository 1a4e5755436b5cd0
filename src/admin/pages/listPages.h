#pragma once
// The ban list, reserved list and song history pages of one stream (stream frame), and the rule that picks which
// list a stream's pages and actions work on.
// Thread-safety: the lists and the history are copies taken under their owners' locks; no state of its own.

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "access/banList.h"
#include "access/ripList.h"

namespace listPages {

typedef uint32_t streamID_t;

// The stream's own list (its id) when it names a list file of its own, else the global list (0). The actions
// that edit the lists use the same rule, so a page shows what its links change.
int banListId(streamID_t sid);
int ripListId(streamID_t sid);

// Page bodies (frame to scripts) of the given entries.
std::string banListBody(streamID_t sid, const std::vector<banList::banEntry> &entries);
std::string reservedListBody(streamID_t sid, const std::vector<ripList::ripEntry> &entries);
// history: (title, start time), the song now playing first.
std::string songHistoryBody(streamID_t sid, const std::vector<std::pair<std::string, time_t>> &history);

} // namespace listPages
