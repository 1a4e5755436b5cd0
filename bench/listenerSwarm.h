// Many v1 (or v2) listeners on loopback, driven by epoll on a few threads: each connects, asks for metadata, parses the
// response head, splits metadata from audio and checks both until the run ends.
// Ownership: each thread owns the listeners whose index it was given; results are read after run() returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "icyStreamCheck.h"

namespace bench {

struct swarmOptions {
    int port = 0;
    unsigned listeners = 1000;
    double arrivalsPerSecond = 0; // 0: all at once
    // This swarm's listeners are numbers first, first + stride, ... of a larger swarm split over processes: each
    // arrives at its number's time.
    unsigned indexFirst = 0;
    unsigned indexStride = 1;
    unsigned threads = 4;
    std::chrono::milliseconds duration{30000};
    std::chrono::milliseconds stallLimit{5000}; // no audio for this long before the end counts as stalled
    bool v2 = false;                            // Tessaran players: frames instead of in-band metadata blocks
    unsigned streams = 1;                       // listener number n asks for stream n % streams + 1
};

enum class listenerOutcome {
    unconnected, // connect failed or never completed
    noAnswer,    // connected, but no complete head before the end
    refused,     // a head other than "ICY 200 OK" with icy-metaint (v2: the framed 200 head)
    closedEarly, // the server closed (or reset) the connection before the end
    stalled,     // still open at the end, but no audio for the stall limit
    served,      // still receiving audio at the end
};

struct listenerResult {
    listenerOutcome outcome = listenerOutcome::unconnected;
    std::string detail;       // the refusal's status line, the socket error, ...
    double firstAudioMs = -1; // from the start of connect to the first audio byte; -1 when none came
    double audioSeconds = 0;  // from the first audio byte to the end of the connection
    uint64_t audioBytes = 0;
    unsigned breaks = 0;          // lost, repeated, reordered or foreign bytes (each fault once)
    unsigned skips = 0;           // moved forward to a later place of the stream, the audio clean on both sides
    bool anchored = false;        // the audio was found in the reference at all
    unsigned metadataBlocks = 0;  // v2: frames other than audio
    unsigned malformedBlocks = 0; // v2: broken frames
    std::string firstMalformed;
};

// The request a listener of the stream sends.
std::string listenerRequest(bool v2 = false, unsigned stream = 1);

// Runs the swarm for the whole duration (counted from the first connect) and returns one result per listener.
std::vector<listenerResult> runSwarm(const swarmOptions &options, const referenceBytes &reference);

} // namespace bench
