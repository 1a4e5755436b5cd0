#pragma once
// The host names of directly connected sources, looked up once when a source connects (with namelookups on), so
// that no page view waits for a resolver. Each look-up runs on a short-lived thread of its own; an answer that
// comes later than lookupLimit is dropped, and at most maxLookups run at once (further sources keep their address).
// Thread-safety: one leaf mutex guards the cache; it is never held during a look-up.

#include <chrono>
#include <cstdint>
#include <string>

namespace sourceHostName {

constexpr std::chrono::seconds lookupLimit{10};
constexpr int maxLookups = 8;

// Starts the look-up of the source of sid at address unless namelookups is off or that address is known already.
void resolveLater(uint32_t sid, const std::string &address);

// The name found for the source of sid at address; empty while pending, after a failure or a late answer, or when
// the stream's source now comes from another address.
std::string cached(uint32_t sid, const std::string &address);

// Runs the look-up now on the calling thread (for tests and callers that may block); same cache rules.
void resolveNow(uint32_t sid, const std::string &address);

} // namespace sourceHostName
