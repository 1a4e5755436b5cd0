#pragma once
// The administration's modes that finish within the request's first step: the chores (clearcache, rotate,
// startrelay) and the directory-key modes (manualauthhash, createauthhash/updateauthhash, processing, and the
// clearing of a key through "register"). Each returns the redirect target or the complete answer it sends.
// Keys reach the directory service only through the directory client's queued actions (directoryLink).
// Thread-safety: no state of its own; configuration, registry and directory calls lock their owners.

#include <cstddef>
#include <string>

namespace inlineModes {

// ---- Chores: each returns its redirect target.
std::string clearCache();
std::string rotate(const std::string &files);
std::string startRelay(std::size_t sid, const std::string &referer);

// ---- Directory-key modes: each returns the complete answer (acceptsGzip: bit 0 of the request flags).

// The fixed answers the key page's script reads.
extern const char doneAnswer[];
extern const char pendingAnswer[];
extern const char acceptedAnswer[];

// "register" with "clear": the stream's key line emptied in the file and, when written, in the stream. Returns the
// redirect target. A stream without a connected source changes nothing.
std::string clearKey(std::size_t sid);
// "manualauthhash": stores a key the administrator typed (empty clears it).
std::string storeTypedKey(std::size_t sid, const std::string &key, bool acceptsGzip);
// "createauthhash" (update false) or "updateauthhash": forwards the posted form to the directory under tempId.
std::string forwardKeyRequest(std::size_t sid, bool update, const std::string &tempId, const std::string &body);
// "processing": the outcome of the forwarded request tempId so far.
std::string keyRequestOutcome(std::size_t sid, const std::string &tempId, bool acceptsGzip);

} // namespace inlineModes
