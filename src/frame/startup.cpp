/*
 * Works out a run's addresses and ports, then opens its listening sockets and schedules the relay
 * and directory work. startServerWork drives the sequence: the port options are checked, the
 * public and legacy ports are stored, and the base, legacy and flash policy sockets follow, with
 * relays and directory clients last. Objects are created here and passed to
 * threadedRunner::scheduleRunnable. An exception from a socket that must open leaves
 * startServerWork and skips the remaining steps.
 */
#include "frame/startup.h"

#include <arpa/inet.h>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <unistd.h>

#include "config/versionInfo.h"
#include "directory/updater.h"
#include "directory/yp2.h"
#include "frame/serviceFrame.h"
#include "net/microServer.h"
#include "net/threadedRunner.h"
#include "runtime/logger.h"
#include "source/protocol_relay.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

namespace startup {

namespace {

// clientFlags and sourceFlags together cover exactly combinedFlags, so splitting the base port
// over two sockets drops no kind of connection.
constexpr unsigned clientFlags = microServer::AF_PUBLIC | microServer::AF_V1_LISTENERS | microServer::AF_V2_LISTENERS;
constexpr unsigned sourceFlags = microServer::AF_PUBLIC | microServer::AF_V2_SOURCES;
constexpr unsigned combinedFlags = clientFlags | microServer::AF_V2_SOURCES;

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void warn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }

// Opens a listening socket and hands it to the network threads; a non-owning view of it stays valid while the
// server runs (only the kill flag ends a listening socket).
microServer *listen(const std::string &address, int port, unsigned acceptFlags, unsigned logFlags,
                    bool streamsOwnPort = false) {
    microServer *server = new microServer(address, port, acceptFlags, logFlags, streamsOwnPort);
    threadedRunner::scheduleRunnable(server);
    return server;
}

// A host name as its dotted address; the text itself when it does not resolve (the socket then reports it).
std::string resolvedOrAsGiven(const std::string &address) {
    const std::string dotted = socketOps::hostNameToAddress(address);
    return dotted.empty() ? address : dotted;
}

std::string ownHostAddress(int port) {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it.
    char name[64] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return "";
    return socketOps::hostNameToAddress(name, port);
}

// The base-port sockets: one for everything, or a client socket and a source socket when the addresses differ.
void openBaseSockets(const std::string &source, const std::string &destination, int base) {
    if (!isSplitSetup(source, destination)) {
        listen(source, base, combinedFlags, microServer::LF_CLIENTS | microServer::LF_LEGACY_SOURCES);
        return;
    }
    // Records how far the split got: still null in the handler means the destination socket
    // failed, non-null means only the source socket did.
    microServer *client = nullptr;
    try {
        client = listen(destination, base, clientFlags, microServer::LF_CLIENTS);
        listen(source, base, sourceFlags, microServer::LF_SOURCES);
        return;
    } catch (const std::exception &e) {
        if (!client)
            warn(e.what());
    }
    // Second try after a failed split: one socket on the source address that accepts everything.
    try {
        listen(source, base, combinedFlags, microServer::LF_CLIENTS | microServer::LF_LEGACY_SOURCES);
    } catch (const std::exception &) {
        // Without a client socket nothing listens on the base port, so the failure goes to the
        // caller.
        if (!client)
            throw;
        // The destination socket is already open and scheduled, so it is widened in place to
        // accept v2 sources as well.
        client->updateFlags(combinedFlags, microServer::LF_SOURCES);
    }
}

void openLegacySockets(const std::string &source, const streamConfigMap &records) {
    // With a base of 8000, portlegacy -1 gives 8001 here, while portlegacy 0 stays 0 and turns the
    // shared legacy socket off.
    const int legacy = legacySourcePort.load();
    if (legacy < 1)
        info("[MICROSERVER] Legacy v1 source support not enabled");
    else
        listen(source, legacy, microServer::AF_V1_SOURCES, microServer::LF_LEGACY_SOURCES);
    for (const auto &kv : records) {
        const int port = kv.second.m_portLegacy;
        if (port == -1)
            continue;
        // A failure here costs only this stream its own port and the loop goes on; the shared
        // legacy socket above has no such handler, so its failure propagates.
        try {
            listen(source, port, microServer::AF_V1_SOURCES, microServer::LF_LEGACY_SOURCES, true);
        } catch (const std::exception &e) {
            warn(e.what());
            warn("[MICROSERVER] Legacy source connections on port " + tos(port) + " for stream #" +
                 tosUnsignedLong(kv.first) + " will not work.");
        }
    }
}

void openFlashPolicySocket(const std::string &source) {
    const int port = gConfig.flashpolicyserverport();
    if (port == -1)
        info("[MICROSERVER] Flash policy file server not enabled");
    else
        listen(source, port, microServer::AF_FLASH, microServer::LF_FLASH);
}

} // namespace

std::string normalisedAddress(const std::string &configured) {
    // " Any " becomes "any" and then the empty string.
    const std::string address = stripWhitespace(stringUtil::toLower(configured));
    return address == "any" ? std::string() : address;
}

int effectiveLegacyPort(int portlegacy, int base) { return portlegacy != -1 ? portlegacy : base + 1; }

int effectivePublicPort(int publicport, int base) { return publicport != -1 ? publicport : base; }

bool isSplitSetup(const std::string &source, const std::string &destination) {
    return source != destination && ::inet_addr(source.c_str()) != ::inet_addr(destination.c_str());
}

void startServerWork(const streamConfigMap &records) {
    gConfig.checkPortOptions();
    std::string source = normalisedAddress(gConfig.srcip());
    std::string destination = normalisedAddress(gConfig.destip());
    const int base = gConfig.portbase();
    publicPort.store(effectivePublicPort(gConfig.publicport(), base));
    // An empty destination has no host to announce, so the machine's own name is looked up. A
    // configured one is announced in its normalised text, before the next step replaces it with
    // the dotted form for binding.
    if (destination.empty()) {
        setPublicHost(ownHostAddress(publicPort.load()));
    } else {
        setPublicHost(destination);
        destination = resolvedOrAsGiven(destination);
    }
    // Resolved before openBaseSockets, because isSplitSetup compares with inet_addr, which reads
    // numeric addresses and not host names.
    if (!source.empty())
        source = resolvedOrAsGiven(source);
    // Must come before openLegacySockets, which reads the port back from legacySourcePort.
    legacySourcePort.store(effectiveLegacyPort(gConfig.portlegacy(), base));

    openBaseSockets(source, destination, base);
    openLegacySockets(source, records);
    openFlashPolicySocket(source);
    for (const config::streamConfig &record : gConfig.getStreamConfigList())
        startRelayForStream(record);
    startDirectoryClients();
}

void startDirectoryClients() {
    directoryLink::install(&yp2::link());
    threadedRunner::scheduleRunnable(new yp2());
    std::string folder = serviceWorkingDirectory();
    // The stored folder ends in "/", so the fallback does too.
    if (folder.empty())
        folder = "./";
    threadedRunner::scheduleRunnable(new updater(folder));
}

void startRelayForStream(const config::streamConfig &record) {
    if (!gConfig.streammovedurl(record.m_streamID).empty())
        return;
    threadedRunner::scheduleRunnable(new protocol_relay(record, false));
}

} // namespace startup
