#pragma once
// The host names of directly connected sources, looked up once when a source connects (with namelookups on)
// through the shared resolver, so that no page view waits for a name. An answer that has not come within
// lookupLimit is given up; the pages then keep showing the address.
// Thread-safety: one leaf mutex guards the cache; it is never held while waiting for an answer.

#include <chrono>
#include <cstdint>
#include <string>

namespace sourceHostName {

constexpr std::chrono::seconds lookupLimit{10};

// Asks for the name of the source of sid at address unless namelookups is off or that address is known already.
// Never blocks.
void resolveLater(uint32_t sid, const std::string &address);

// The name found for the source of sid at address; empty while pending, after a failure or the time limit, or when
// the stream's source now comes from another address.
std::string cached(uint32_t sid, const std::string &address);

} // namespace sourceHostName
