#include "net/microConnection.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/socket.h>

#include "net/microServer.h"
#include "net/tessFrame.h"
#include "net/threadedRunner.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

namespace {

const std::string kPolicyRequest = "<policy-file-request/>";

// How long a hand-over waits for the peer's reverse look-up, and how often it looks.
constexpr std::chrono::seconds kHostLookupWait{2};
constexpr int kHostLookupPollUsec = 20000;

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

uint8_t byteAt(const std::string &buffer, std::size_t i) { return static_cast<uint8_t>(buffer[i]); }

// The buffer is, or may still grow into, a cipher request frame: the sync byte, then the request's type as far as
// it has arrived. Byte 1 is not examined.
bool beginsAsCipherRequest(const std::string &buffer) {
    if (buffer.empty() || byteAt(buffer, 0) != tessFrame::SYNC_BYTE) {
        return false;
    }
    const uint16_t type = tessFrame::MSG_CIPHER_REQUEST;
    return (buffer.size() < 3 || byteAt(buffer, 2) == (type >> 8)) &&
           (buffer.size() < 4 || byteAt(buffer, 3) == (type & 0xFF));
}

// Requires: beginsAsCipherRequest(buffer).
firstRequestKind judgeCipherRequest(const std::string &buffer, unsigned acceptFlags) {
    if (buffer.size() < tessFrame::HEADER_SIZE) {
        return firstRequestKind::incomplete;
    }
    const uint8_t *frame = reinterpret_cast<const uint8_t *>(buffer.data());
    const std::size_t frameSize = tessFrame::payloadLength(frame) + tessFrame::OVERHEAD;
    if (buffer.size() < frameSize) {
        return firstRequestKind::incomplete;
    }
    if (buffer.size() > frameSize) {
        return firstRequestKind::refused; // bytes beyond the frame: not a first request at all
    }
    return (acceptFlags & microServer::AF_V2_SOURCES) ? firstRequestKind::v2Source : firstRequestKind::refused;
}

firstRequestKind judgeLine(const std::string &buffer, unsigned acceptFlags) {
    if (startsWith(buffer, "GET ") || startsWith(buffer, "POST ")) {
        return (acceptFlags & microServer::AF_HTTP_MASK) ? firstRequestKind::httpFrontDoor : firstRequestKind::refused;
    }
    return (acceptFlags & microServer::AF_V1_SOURCES) ? firstRequestKind::v1Source : firstRequestKind::refused;
}

// The engines of these kinds read the rest of their head under the deadline set at the accept.
bool headGoesOn(firstRequestKind kind) {
    return kind == firstRequestKind::httpFrontDoor || kind == firstRequestKind::v2Source;
}

} // namespace

firstRequestKind judgeFirstRequest(const std::string &buffer, unsigned acceptFlags) {
    if (beginsAsCipherRequest(buffer)) {
        return judgeCipherRequest(buffer, acceptFlags);
    }
    if (!buffer.empty() && buffer.back() == '\n') {
        return judgeLine(buffer, acceptFlags);
    }
    // Answered on every port, whatever its flags.
    return startsWith(buffer, kPolicyRequest) ? firstRequestKind::flashPolicy : firstRequestKind::incomplete;
}

microConnection::microConnection(socketHandle socket, const std::string &hostName, const std::string &address,
                                 int peerPort, int listeningPort, unsigned acceptFlags,
                                 std::shared_ptr<const hostResolver::answer> hostLookup, bool streamsOwnPort)
    : m_hostName(hostName), m_address(address), m_peerPort(peerPort), m_socket(std::move(socket)),
      m_lastActivity(::time(nullptr)), m_headDeadline(headDeadlineFromNow()), m_logPrefix(srcLogString(address)),
      m_listeningPort(listeningPort), m_acceptFlags(acceptFlags), m_streamsOwnPort(streamsOwnPort),
      m_hostLookup(std::move(hostLookup)), m_lookupDeadline(std::chrono::steady_clock::now() + kHostLookupWait) {}

microConnection::~microConnection() = default;

timeSliceResult microConnection::timeSlice() {
    if (m_decided == firstRequestKind::incomplete) {
        timeSliceResult wait;
        m_decided = readFirstRequest(wait);
        if (m_decided == firstRequestKind::incomplete) {
            return wait;
        }
    }
    if (waitingForHostName()) {
        timeSliceResult wait;
        wait.timeoutUsec = kHostLookupPollUsec;
        return wait;
    }
    handOver(m_decided);
    return timeSliceResult::finished();
}

bool microConnection::waitingForHostName() {
    if (!m_hostLookup) {
        return false;
    }
    if (m_hostLookup->done.load(std::memory_order_acquire)) {
        if (!m_hostLookup->result.empty()) {
            m_hostName = m_hostLookup->result;
        }
        m_hostLookup.reset();
        return false;
    }
    // The rest of the head may already be there: a name still missing at the head's deadline is not waited for,
    // so that the engine can answer a head that has come and cut one that has not at that same deadline.
    const bool headDue = headGoesOn(m_decided) && ::time(nullptr) >= m_headDeadline;
    if (m_decided == firstRequestKind::refused || std::chrono::steady_clock::now() >= m_lookupDeadline || headDue) {
        m_hostLookup.reset(); // go on with the address as the name
        return false;
    }
    return true;
}

void microConnection::failConnection(bool debug, const std::string &text) const {
    throw std::runtime_error(debug ? m_logPrefix + text : std::string());
}

void microConnection::checkInactivity(const socketIOSettings &settings, time_t now) const {
    if (settings.inactivityTimeout > 0 && now - m_lastActivity >= settings.inactivityTimeout) {
        failConnection(settings.debug, "Got timeout waiting for data (" + tosLong(now) + " " + tosLong(m_lastActivity) +
                                           "[" + tosLong(now - m_lastActivity) + "] )");
    }
}

firstRequestKind microConnection::readFirstRequest(timeSliceResult &wait) {
    const socketIOSettings settings = currentSocketIOSettings();
    const time_t now = ::time(nullptr);
    while (!getKillFlag()) {
        // Looks at what has arrived, then takes only the bytes up to where the kind of request is known: the rest
        // stays in the socket for the engine that takes over.
        char chunk[1024];
        const ssize_t seen = ::recv(m_socket.get(), chunk, sizeof(chunk), MSG_PEEK);
        if (seen == 0) {
            failConnection(settings.debug, "Remote socket closed while waiting for data.");
        }
        if (seen < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Silence and the head's deadline are judged only once nothing more is there: a request that has
                // come is taken, though the slice that reads it may come just after a second's turn, which the
                // whole-second clock would count as a second of silence.
                checkInactivity(settings, now);
                wait = timeSliceResult::waitRead(
                    m_socket.get(),
                    secondsWithinHead(m_headDeadline,
                                      inactivitySecondsLeft(m_lastActivity, now, settings.inactivityTimeout),
                                      m_logPrefix));
                return firstRequestKind::incomplete;
            }
            failConnection(settings.debug, "Socket error while waiting for data. " + socketErrorString(error));
        }
        m_lastActivity = now;
        firstRequestKind kind = firstRequestKind::incomplete;
        ssize_t used = 0;
        bool tooLong = false;
        while (used < seen && kind == firstRequestKind::incomplete && !tooLong) {
            m_buffer.push_back(chunk[used++]);
            tooLong = m_buffer.size() > static_cast<std::size_t>(settings.maxLineSize);
            if (!tooLong) {
                kind = judgeFirstRequest(m_buffer, m_acceptFlags);
            }
        }
        // The bytes looked at are there: taking them cannot block.
        ssize_t taken;
        do {
            taken = ::recv(m_socket.get(), chunk, static_cast<std::size_t>(used), 0);
        } while (taken < 0 && errno == EINTR);
        if (tooLong) {
            throw std::runtime_error(m_logPrefix + "Protocol header line is too large - exceeds " +
                                     tos(settings.maxLineSize) + " bytes");
        }
        if (kind != firstRequestKind::incomplete) {
            return kind;
        }
    }
    return firstRequestKind::refused; // the server is stopping: close unfinished connections
}

void microConnection::handOver(firstRequestKind kind) {
    if (kind == firstRequestKind::refused) {
        return; // closed without a word by the destructor
    }
    sortedConnection connection{std::move(m_socket), m_hostName, m_address,      m_peerPort,      m_listeningPort,
                                m_acceptFlags,       m_buffer,   m_headDeadline, m_streamsOwnPort};
    std::unique_ptr<runnable> engine = makeEngineFor(kind, connection);
    if (engine) {
        threadedRunner::scheduleRunnable(engine.release());
    }
}
