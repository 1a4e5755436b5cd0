#pragma once
// The directory-key (authhash) page of "register": a form to create, update or remove a stream's key, or to set
// one by hand. The page's own script does the work: it loads the choice lists from the directory service, posts
// the form to admin.cgi and polls "processing" for the outcome. For an update or a removal the first key action is
// queued (through the directory client) before the page is sent.
// Thread-safety: plain functions; the directory client and the configuration lock themselves.

#include <cstdint>
#include <string>

#include "stream/streamData.h"
#include "stream/streamInfo.h"

namespace authhashPage {

enum class action { create = 0, update = 1, remove = 2, manual = 3 };

// Eight random decimal digits naming one pending key action.
std::string temporaryId();

// The complete answer for stream sid. tempId: the id the page's first action (and, for create and manual, its
// request) uses; updateId: the second id of an update's form post (unused otherwise).
std::string build(uint32_t sid, action what, const streamData::streamInfo &snapshot, const std::string &tempId,
                  const std::string &updateId, bool acceptsGzip);

// The server's part before the page: an update queues the key check, a removal the key removal, under tempId.
void startAction(action what, const std::string &key, const std::string &tempId);

} // namespace authhashPage
