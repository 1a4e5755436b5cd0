#pragma once

// The second stretch of the start-up: the addresses and ports the server announces and binds to, every listening
// socket of a normal run with its accept flags, the relays, and the directory client and updater. Everything made
// here is handed to the network threads; nothing here runs it.
// Main thread only; the values below are written before any socket of the run is scheduled, then only read.

#include <atomic>
#include <string>

#include "config/config.h"
#include "config/versionInfo.h"

// publicPort and publicHost live in config/versionInfo.h, legacySourcePort in config/config.h.

namespace startup {

// A configured bind address as the sockets use it: ASCII lower-cased, trimmed, "any" as empty (all addresses).
std::string normalisedAddress(const std::string &configured);
// portlegacy when it is not -1, else base + 1.
int effectiveLegacyPort(int portlegacy, int base);
// publicport when it is not -1, else base.
int effectivePublicPort(int publicport, int base);
// Whether srcip and destip ask for two base-port sockets: the texts differ and read as different addresses.
bool isSplitSetup(const std::string &source, const std::string &destination);

// Opens the listening sockets and starts the relays and clients. records: the stream views (with fallbacks) the
// run sequence took before legacySourcePort was set. A port option that is not a port throws before any socket
// opens (config::checkPortOptions); a socket that must open and does not throws its
// "[MICROSERVER] Error opening port ..." text.
void startServerWork(const streamConfigMap &records);

// Installs the directory client behind the streams' directory link and schedules it and the updater.
void startDirectoryClients();

// The relay connector of one stream, unless the stream has moved.
void startRelayForStream(const config::streamConfig &record);

} // namespace startup
