/*
 * Opens a listening socket and feeds its connections, in bounded batches, to new microConnection
 * runnables. The constructor leaves the socket bound, listening and non-blocking, and timeSlice
 * relies on that: it calls acceptConnection repeatedly and its result tells the runner whether to
 * wait for the socket or for time alone. m_resumeAt carries a pause from one slice to the next.
 * The accept flags are read once per accepted connection, so updateFlags can change them while the
 * port is in use.
 */
#include "net/microServer.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "net/hostResolver.h"
#include "net/microConnection.h"
#include "net/threadedRunner.h"
#include "runtime/logger.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/taggedError.h"

namespace {

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Both options are helpful, not essential: a socket that refuses them still listens.
void setListeningOptions(socketOps::tSOCKET s) {
    // SO_REUSEADDR has to be set before the bind to let a restarted server take a port whose old
    // connections linger in TIME_WAIT. TCP_DEFER_ACCEPT holds a connection back until its first
    // data arrive.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(s, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof(one));
}

} // namespace

microServer::microServer(const std::string &bindAddress, int port, unsigned acceptFlags, unsigned logFlags,
                         bool streamsOwnPort)
    : m_bindAddress(bindAddress), m_port(port), m_acceptFlags(acceptFlags), m_streamsOwnPort(streamsOwnPort) {
    openPort(logFlags);
}

microServer::~microServer() = default;

// The order of the tests matters: 0x3 (clients and legacy sources) must meet the combined rule
// before either single one, and 0x9 (clients and sources) is announced as source connections.
std::string microServer::listeningText(unsigned logFlags, int port) {
    const char *text = "Listening for connections on port ";
    if ((logFlags & LF_CLIENTS) && (logFlags & LF_LEGACY_SOURCES)) {
        text = "Listening for source and client connections on port ";
    } else if (logFlags & LF_FLASH) {
        text = "Listening for flash policy server connection on port ";
    } else if (logFlags & LF_LEGACY_SOURCES) {
        text = "Listening for legacy source connections on port ";
    } else if (logFlags & LF_SOURCES) {
        text = "Listening for source connections on port ";
    } else if (logFlags & LF_CLIENTS) {
        text = "Listening for client connections on port ";
    }
    return text + tos(port);
}

void microServer::openPort(unsigned logFlags) {
    try {
        m_socket.reset(socketOps::createTCPSocketTHROW());
        setListeningOptions(m_socket.get());
        socketOps::bindTHROW(m_socket.get(), m_port, m_bindAddress);
        socketOps::listenTHROW(m_socket.get(), listenBacklog);
        socketOps::setNonblockTHROW(m_socket.get(), true);
        // The port the kernel chose replaces the 0, so the log line, port() and the connections
        // carry the real number.
        if (m_port == 0) {
            std::string boundAddress;
            socketOps::getsocknameTHROW(m_socket.get(), boundAddress, m_port);
        }
    } catch (const std::exception &e) {
        m_socket.reset();
        throw std::runtime_error("[MICROSERVER] Error opening port " + tos(m_port) + " because " +
                                 stringUtil::toLower(e.what()));
    }
    logListening(logFlags);
}

void microServer::logListening(unsigned logFlags) const {
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[MICROSERVER] " + listeningText(logFlags, m_port)));
}

void microServer::updateFlags(unsigned acceptFlags, unsigned logFlags) {
    // Connections accepted earlier keep the flags they were given, as these were passed to them by
    // value.
    m_acceptFlags.store(acceptFlags);
    logListening(logFlags);
}

timeSliceResult microServer::timeSlice() {
    if (getKillFlag()) {
        return timeSliceResult::finished();
    }
    const auto now = std::chrono::steady_clock::now();
    // A slice that comes early waits out the rest: 100 ms into a 250 ms pause it asks for about
    // 150 ms more.
    if (now < m_resumeAt) {
        return timeSliceResult::after(std::chrono::duration_cast<std::chrono::microseconds>(m_resumeAt - now));
    }
    try {
        // When the batch is used up, connections still queued keep the socket readable, so a later
        // slice goes on with them.
        for (int i = 0; i < maxAcceptsPerSlice; ++i) {
            const acceptOutcome outcome = acceptConnection();
            if (outcome == acceptOutcome::outOfDescriptors) {
                return pauseAccepting(acceptPauseMs);
            }
            if (outcome == acceptOutcome::nothingPending) {
                break;
            }
        }
    } catch (const tagged_error &e) {
        logError(e.what());
    } catch (const std::exception &e) {
        const std::string text = e.what();
        logError("[MICROSERVER] " + logSafe::text(text));
        // The beginning of the exception's text alone selects the pause, so rewording those
        // messages in socketOps would change how failures are handled here.
        if (startsWith(text, "Could not call")) {
            // Watching the socket would only report the same failure again at once.
            return pauseAccepting(acceptFailurePauseMs);
        }
    }
    return timeSliceResult::waitRead(m_socket.get(), 0);
}

// Pending connections keep the socket readable: waiting on it now would spin, so wait on time alone.
timeSliceResult microServer::pauseAccepting(int milliseconds) {
    m_resumeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return timeSliceResult::after(std::chrono::milliseconds(milliseconds));
}

microServer::acceptOutcome microServer::acceptConnection() {
    std::string address;
    int peerPort = 0;
    // An empty handle is explained by errno alone, so a stale EMFILE from an earlier call must not
    // be taken for a shortage now.
    errno = 0;
    socketHandle accepted(socketOps::acceptTHROW(m_socket.get(), address, peerPort, true));
    if (!accepted) {
        return errno == EMFILE ? acceptOutcome::outOfDescriptors : acceptOutcome::nothingPending;
    }
    // The reverse look-up runs off the network threads while the first request arrives.
    std::shared_ptr<const hostResolver::answer> hostLookup;
    if (gConfig.namelookups()) {
        hostLookup = hostResolver::reverse(address);
    }
    socketOps::setNonblockTHROW(accepted.get(), true);
    if (gConfig.microserverdebug()) {
        BRQ_logger::logger::log(
            BRQ_logger::makeDebugMessage("[MICROSERVER] Connection received from " + address + ":" + tos(peerPort)));
    }
    // The address also stands in as the host name until the look-up brings one. The socket moves
    // into the connection, so `accepted` no longer closes it.
    threadedRunner::scheduleRunnable(new microConnection(std::move(accepted), address, address, peerPort, m_port,
                                                         m_acceptFlags.load(), hostLookup, m_streamsOwnPort));
    return acceptOutcome::accepted;
}
