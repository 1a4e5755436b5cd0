#pragma once
// Where the source engines create one another: the relay and backup connectors, and the two relay pullers a
// connector hands its upstream to. The engines would otherwise include each other in a circle (a connector creates
// its puller, a puller or a source creates a connector), so the start-up registers their factories here before any
// stream runs and each engine asks this table instead. An engine without a registered factory is not started.
// Thread-safety: the table is written on the main thread before the sockets of a run are scheduled and read by the
// network threads; each entry is atomic, so a re-registration at a rerun is safe as well.

#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "net/runnable.h"
#include "net/socketIO.h"

namespace sourceFactories {

// What a relay puller takes over from the connector that reached its upstream.
struct pullerHandoff {
    socketHandle socket;
    config::streamConfig record; // the stream's record as the connector was given it
    std::string host;
    std::string address;
    int port = 0;
    std::string path; // empty for "/"
    std::map<std::string, std::string> headers;
    int lostBitrate = 0;         // bit/s of the source a backup replaces; 0 when unknown
    std::string lostContentType; // "" when unknown
    bool backupMode = false;
};

using relayFactory = std::unique_ptr<runnable> (*)(const config::streamConfig &record, bool restoring, bool waitFirst);
using backupFactory = std::unique_ptr<runnable> (*)(const config::streamConfig &record, int lostBitrate,
                                                    const std::string &lostContentType, bool waitFirst);
// Takes the socket from the hand-off with std::move.
using pullerFactory = std::unique_ptr<runnable> (*)(pullerHandoff &handoff);

struct factories {
    relayFactory relay = nullptr;
    backupFactory backup = nullptr;
    pullerFactory corvalunePuller = nullptr; // an upstream speaking HTTP with icy headers
    pullerFactory tessaranPuller = nullptr;  // an upstream answering in the framed form
};

// Replaces every entry; factories{} empties the table.
void registerFactories(const factories &table);

// Each hands the engine of its registered factory to the runners: false when none is registered or no runner
// took it (the engine is then gone, and a puller's socket closed).
bool startRelay(const config::streamConfig &record, bool restoring, bool waitFirst = false);
bool startBackup(const config::streamConfig &record, int lostBitrate, const std::string &lostContentType,
                 bool waitFirst = false);
bool startPuller(bool tessaranUpstream, pullerHandoff &handoff);

} // namespace sourceFactories
