#pragma once
// Where the first-request reader hands a sorted connection: one engine factory per kind of first request. The
// engines live in higher layers (sources, the front door, the policy server), so the start-up registers their
// factories here before any listening socket runs; a kind without a factory is closed without a word.
// Thread-safety: the table is written on the main thread before the sockets of a run are scheduled and read by
// the network threads; each entry is atomic, so a re-registration at a rerun is safe as well.

#include <ctime>
#include <memory>
#include <string>

#include "net/runnable.h"
#include "net/socketIO.h"

// Which engine a first request goes to.
enum class firstRequestKind {
    incomplete,    // wait for more bytes
    v2Source,      // a complete Tessaran cipher request
    httpFrontDoor, // a "GET " or "POST " line
    v1Source,      // any other line: the v1 source password
    flashPolicy,   // "<policy-file-request/>"
    refused,       // a kind the port does not take: close silently
};

// What the first-request reader knows of a sorted connection. A factory takes the socket with std::move (as a
// socketHandle), so a constructor that throws still closes it exactly once.
struct sortedConnection {
    socketHandle socket;
    std::string hostName;
    std::string address;
    int peerPort = 0;
    int listeningPort = 0;
    unsigned acceptFlags = 0;
    std::string firstBytes; // everything read so far: the whole cipher request, or the first line with its "\n"
    // The whole head by then, set at the accept: the engine that reads the rest of the head goes on with it
    // rather than starting its own, so time spent on the first request counts.
    time_t headDeadline = 0;
    bool streamsOwnPort = false; // accepted on a stream's own v1 source port

    // The first line with white space removed at both ends (the HTTP request line, or the v1 source password).
    std::string trimmedLine() const;
    bool isPostRequest() const;
};

using engineFactory = std::unique_ptr<runnable> (*)(sortedConnection &connection);

void registerEngineFactory(firstRequestKind kind, engineFactory factory);
// The engine for kind made by its registered factory; null when none is registered.
std::unique_ptr<runnable> makeEngineFor(firstRequestKind kind, sortedConnection &connection);
