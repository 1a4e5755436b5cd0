#pragma once

// Process-wide byte counters per traffic kind, with a grand total and fixed sums for the admin pages.
// Thread-safety: lock-free; every counter is an atomic, so any thread may add or read at any time. A sum is built
// from separate atomic reads and may mix moments while traffic flows.

#include <cstdint>
#include <string>

namespace bandwidth {

enum counterType : int {
    total = 0,
    // Single kinds: the only codes callers add to.
    publicPages = 1,
    privatePages = 2,
    v1SourceSent = 3,
    v1SourceRecv = 4,
    v2SourceSent = 5,
    v2SourceRecv = 6,
    v1ClientSent = 7,
    v2ClientSent = 8,
    flashPolicySent = 9,
    relayHandshake = 10,
    v1RelayRecv = 11,
    v2RelaySent = 12,
    v2RelayRecv = 13,
    ypSent = 14,
    ypRecv = 15,
    // Read-only sums.
    totalSent = 16,
    totalRecv = 17,
    totalPages = 18,
    totalSourceSent = 19,
    totalSourceRecv = 20,
    totalClientSent = 21,
    totalRelayRecv = 22,
    totalOther = 23,
};

// Adds bytes to a single kind (1 to 15) and to total. Any other code counts toward total only.
void add(int code, uint64_t bytes);
// A single kind's counter or total (0 to 15), a sum (16 to 23), 0 for anything else.
uint64_t get(int code);
// Logs "[BANDWIDTH] Total: ..., Sent: ..., Recv: ..." at INFO unless nothing was ever counted.
void logTotals();
// The text logTotals posts, for the current figures.
std::string totalsText();

} // namespace bandwidth

// Decimal digits of an unsigned 64-bit number ("0" for 0), as the bandwidth figures are shown.
std::string tosUInt64(uint64_t v);
