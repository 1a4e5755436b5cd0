/*
 * Counts traffic in one relaxed atomic per kind, slot 0 holding the grand total. add() raises a
 * kind and the total in two separate steps, while get() computes the sums on demand from the
 * single kinds, so no sum is stored. The log text is built from those same reads.
 */
#include "net/bandwidth.h"

#include <array>
#include <atomic>
#include <initializer_list>

#include "runtime/logger.h"

namespace {

constexpr int singleKinds = 16; // total and codes 1 to 15

// Zero-initialised before main as a static; counters only grow.
std::array<std::atomic<uint64_t>, singleKinds> counters;

// Codes index the array unchecked, so each must be below singleKinds.
uint64_t sumOf(std::initializer_list<int> codes) {
    uint64_t sum = 0;
    for (int code : codes) {
        sum += counters[code].load(std::memory_order_relaxed);
    }
    return sum;
}

} // namespace

namespace bandwidth {

void add(int code, uint64_t bytes) {
    // Code 0 is left out here because the line below already counts it; 16 and above would index
    // past the array.
    if (code >= publicPages && code < singleKinds) {
        counters[code].fetch_add(bytes, std::memory_order_relaxed);
    }
    counters[total].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t get(int code) {
    switch (code) {
    // Sent and received split the 15 single kinds without overlap: 100 bytes of v1ClientSent and
    // 40 of ypRecv give 100 sent, 40 received, total 140.
    case totalSent:
        return sumOf({publicPages, privatePages, v1SourceSent, v2SourceSent, v1ClientSent, v2ClientSent,
                      flashPolicySent, v2RelaySent, ypSent});
    case totalRecv:
        return sumOf({v1SourceRecv, v2SourceRecv, relayHandshake, v1RelayRecv, v2RelayRecv, ypRecv});
    case totalPages:
        return sumOf({publicPages, privatePages});
    case totalSourceSent:
        return sumOf({v1SourceSent, v2SourceSent});
    case totalSourceRecv:
        return sumOf({v1SourceRecv, v2SourceRecv});
    case totalClientSent:
        return sumOf({v1ClientSent, v2ClientSent});
    case totalRelayRecv:
        return sumOf({relayHandshake, v1RelayRecv, v2RelayRecv});
    case totalOther:
        return sumOf({flashPolicySent, v2RelaySent, ypSent, ypRecv});
    default:
        // Negative codes and those above 23 end here and yield 0.
        return code >= total && code < singleKinds ? counters[code].load(std::memory_order_relaxed) : 0;
    }
}

std::string totalsText() {
    return "[BANDWIDTH] Total: " + tosUInt64(get(total)) + ", Sent: " + tosUInt64(get(totalSent)) +
           ", Recv: " + tosUInt64(get(totalRecv));
}

void logTotals() {
    if (get(total) == 0) {
        return;
    }
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(totalsText()));
}

} // namespace bandwidth

std::string tosUInt64(uint64_t v) { return std::to_string(v); }
