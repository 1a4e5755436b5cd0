/*
 * Moves bytes between non-blocking sockets and buffers that belong to the calling engine, so a
 * step can stop at any byte and go on in a later time slice. The receive helpers read what has
 * arrived and judge the inactivity limit only when the socket would block; they then return the
 * seconds to wait. The OrWait functions turn that number into a timeSliceResult for the runner.
 * Head lines are also held to a fixed deadline, which arriving bytes do not extend. Settings are
 * fetched anew in each receive call, and failures leave as exceptions.
 */
#include "net/socketIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "net/sendData.h"
#include "util/logSafeText.h"

namespace {

// Every connection uses the inactivity limit of stream 1, whatever stream it serves.
socketIOSettings configuredSettings() {
    socketIOSettings settings;
    settings.inactivityTimeout = gConfig.streamAutoDumpTime(1);
    const unsigned lineSize = gConfig.maxheaderlinesize();
    // The setting is unsigned but the field is an int, so a larger value is capped: 3000000000
    // becomes INT_MAX rather than a negative limit.
    settings.maxLineSize = lineSize > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(lineSize);
    settings.debug = gConfig.microserverdebug();
    return settings;
}

// Holds a callable function at all times, since the setter swaps nullptr for the default; that is
// why currentSocketIOSettings calls it unchecked.
std::atomic<socketIOSettingsSource> settingsSource{&configuredSettings};

// Texts about the connection itself are built only with the debug setting on; the runner then drops the
// connection without a line.
[[noreturn]] void failReceive(const socketIOSettings &settings, const std::string &logPrefix,
                              const std::string &reason) {
    throw std::runtime_error(settings.debug ? logPrefix + reason : std::string());
}

// Judged only once nothing more is there: bytes that have arrived are read first, whenever the engine's slice comes,
// since a slice just after a second's turn would otherwise count a peer whose bytes wait as silent for a whole second.
void checkInactivity(const socketIOSettings &settings, time_t lastActivity, time_t now, const std::string &logPrefix) {
    // With a limit of 30 and last activity at 100, a call at 129 passes and one at 130 throws.
    if (settings.inactivityTimeout > 0 && now - lastActivity >= settings.inactivityTimeout) {
        failReceive(settings, logPrefix,
                    "Timeout waiting for data (" + std::to_string(now) + " " + std::to_string(lastActivity) + " [" +
                        std::to_string(now - lastActivity) + "] )");
    }
}

// One recv with the common outcomes handled: > 0 bytes stored, or 0 when the socket would block.
// A closed peer or a socket error throws.
std::size_t receiveSome(socketOps::tSOCKET s, uint8_t *into, std::size_t room, const socketIOSettings &settings,
                        const std::string &logPrefix, int flags = 0) {
    // Loops only to repeat a recv that a signal interrupted. Callers must ask for at least one
    // byte, because a recv of zero bytes also returns 0 and would be taken for a closed peer.
    for (;;) {
        const ssize_t got = ::recv(s, into, room, flags);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            failReceive(settings, logPrefix, "Remote socket closed while waiting for data.");
        }
        const int code = socketOps::errCode();
        if (code == EINTR) {
            continue;
        }
        if (code == EAGAIN || code == EWOULDBLOCK) {
            return 0;
        }
        failReceive(settings, logPrefix, "Socket error while waiting for data. " + socketErrorString(code));
    }
}

// Reads into any appendable byte container until "\n", taking nothing from the socket beyond it: what follows the
// line stays there for whoever reads next. Looks at what has arrived first, then takes just the line's part.
template <class Line>
int getLineInto(socketOps::tSOCKET s, Line &line, time_t &lastActivity, const std::string &logPrefix) {
    const socketIOSettings settings = currentSocketIOSettings();
    const time_t now = ::time(nullptr);
    // The limit counts the line end too. With 4096, a line of 4096 bytes including its "\n" is
    // accepted; at 4090 bytes held, the next look asks for at most 7, so the line can reach 4097
    // and fail but grow no further.
    const std::size_t limit = static_cast<std::size_t>(std::max(settings.maxLineSize, 0));
    for (;;) {
        uint8_t chunk[1024];
        // Never more than one byte past the limit, so a line that is too long fails where it always did.
        const std::size_t room = line.size() <= limit ? std::min(sizeof(chunk), limit + 1 - line.size()) : 1;
        // MSG_PEEK leaves the bytes in the socket, so the line's end can be found before anything
        // is consumed.
        const std::size_t seen = receiveSome(s, chunk, room, settings, logPrefix, MSG_PEEK);
        if (seen == 0) {
            // A partial line is not a line: wait for the rest.
            checkInactivity(settings, lastActivity, now, logPrefix);
            // What was received of the line is already in the caller's container, and the next
            // call appends to it.
            return inactivitySecondsLeft(lastActivity, now, settings.inactivityTimeout);
        }
        const uint8_t *end = static_cast<const uint8_t *>(std::memchr(chunk, '\n', seen));
        // If "Host: a\r\nX" is waiting, 10 bytes are seen, "\n" is at index 8 and 9 bytes are
        // taken; the X stays in the socket.
        const std::size_t take = end ? static_cast<std::size_t>(end - chunk) + 1 : seen;
        const std::size_t got = receiveSome(s, chunk, take, settings, logPrefix);
        lastActivity = now;
        for (std::size_t i = 0; i < got; ++i)
            line.push_back(static_cast<typename Line::value_type>(chunk[i]));
        // Tested before the line is accepted, so a line whose "\n" lies just past the limit fails
        // as well.
        if (line.size() > limit) {
            throw std::runtime_error(logPrefix + "Protocol header line is too large - exceeds " +
                                     std::to_string(settings.maxLineSize) + " bytes");
        }
        // The line is complete only if the second recv delivered everything up to the "\n" that
        // was seen; after a shorter read the loop looks again.
        if (got == take && end) {
            return 0;
        }
    }
}

// Fills `room` bytes at `into`; returns how many arrived before the socket would block.
std::size_t receiveUpTo(socketOps::tSOCKET s, uint8_t *into, std::size_t room, time_t &lastActivity, time_t now,
                        const socketIOSettings &settings, const std::string &logPrefix) {
    // Stops at `room` or when the socket would block. Each successful recv renews lastActivity,
    // with the caller's `now` rather than a fresh clock reading.
    std::size_t total = 0;
    while (total < room) {
        const std::size_t got = receiveSome(s, into + total, room - total, settings, logPrefix);
        if (got == 0) {
            break;
        }
        total += got;
        lastActivity = now;
    }
    return total;
}

} // namespace

void setSocketIOSettingsSource(socketIOSettingsSource source) {
    settingsSource.store(source ? source : &configuredSettings);
}

socketIOSettings currentSocketIOSettings() { return settingsSource.load()(); }

int inactivitySecondsLeft(time_t lastActivity, time_t now, int limit) {
    if (limit <= 0) {
        return untimedReceiveWaitSeconds;
    }
    // With last activity at 100, a limit of 30 and now at 110, 20 seconds are left. If the clock
    // falls back to 90 the sum gives 40, which is cut to 30.
    const time_t left = lastActivity + limit - now;
    // A clock set back would otherwise stretch the wait past the limit.
    if (left > limit) {
        return limit;
    }
    // At least 1, because callers read 0 as "complete".
    return left < 1 ? 1 : static_cast<int>(left);
}

std::string dstLogString(const std::string &address, int) { return "[DST " + logSafe::text(address) + "] "; }

std::string srcLogString(const std::string &address, int) { return "[SRC " + logSafe::text(address) + "] "; }

std::string dstLogStringSid(const std::string &address, int, std::size_t streamId) {
    return "[DST " + logSafe::text(address) + " sid=" + std::to_string(streamId) + "] ";
}

std::string srcLogStringSid(const std::string &address, int, std::size_t streamId) {
    return "[SRC " + logSafe::text(address) + " sid=" + std::to_string(streamId) + "] ";
}

std::string socketErrorString(int errorNumber) {
    return "err=" + socketOps::errMsg(errorNumber) + "(" + std::to_string(errorNumber) + ")";
}

// Two overloads are needed because data is advanced through a reference to the caller's own
// pointer, and a reference to one pointer type cannot bind to the other.
int sendDataWithTimeout(socketOps::tSOCKET s, const char *&data, int &count, time_t &lastActivity,
                        const std::string &logPrefix) {
    return sendDataBuffer(s, data, count, lastActivity, logPrefix);
}

int sendDataWithTimeout(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                        const std::string &logPrefix) {
    return sendDataBuffer(s, data, count, lastActivity, logPrefix);
}

int socketGetLine(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, const std::string &logPrefix) {
    return getLineInto(s, line, lastActivity, logPrefix);
}

int socketGetLineVector(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                        const std::string &logPrefix) {
    return getLineInto(s, line, lastActivity, logPrefix);
}

int getLineWithTimeout(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, const std::string &logPrefix) {
    return socketGetLine(s, line, lastActivity, logPrefix);
}

int getLineVectorWithTimeout(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                             const std::string &logPrefix) {
    return socketGetLineVector(s, line, lastActivity, logPrefix);
}

int recvExactWithTimeout(socketOps::tSOCKET s, std::vector<uint8_t> &buffer, std::size_t &offset, int &count,
                         time_t &lastActivity, const std::string &logPrefix) {
    if (count <= 0) {
        return 0;
    }
    // Testing offset first keeps the subtraction from wrapping around, and comparing with the
    // space left avoids a sum that could overflow. For a buffer of 100 with offset 90, a count of
    // 20 exceeds the 10 left and throws before anything is received.
    if (offset > buffer.size() || static_cast<std::size_t>(count) > buffer.size() - offset) {
        throw std::logic_error(logPrefix + "receive would pass the end of its buffer");
    }
    const socketIOSettings settings = currentSocketIOSettings();
    const time_t now = ::time(nullptr);
    const std::size_t got =
        receiveUpTo(s, buffer.data() + offset, static_cast<std::size_t>(count), lastActivity, now, settings, logPrefix);
    // Progress is recorded before the inactivity check, so the caller's offset and count match the
    // buffer whenever a wait is returned.
    offset += got;
    count -= static_cast<int>(got);
    if (count == 0)
        return 0;
    // If this call received anything, lastActivity equals now and the check cannot fire; only a
    // call that found no bytes can time out.
    checkInactivity(settings, lastActivity, now, logPrefix);
    return inactivitySecondsLeft(lastActivity, now, settings.inactivityTimeout);
}

int recvPacketWithTimeout(socketOps::tSOCKET s, std::vector<uint8_t> &packet, std::size_t expectedSize,
                          time_t &lastActivity, const std::string &logPrefix) {
    if (packet.size() > expectedSize) {
        throw std::runtime_error(logPrefix + " protocol data packet is too large.");
    }
    // Also covers an expected size of 0 with an empty packet: it is complete without touching the
    // socket.
    if (packet.size() == expectedSize) {
        return 0;
    }
    const socketIOSettings settings = currentSocketIOSettings();
    const time_t now = ::time(nullptr);
    // Grown by what arrives, in bounded chunks, never by the size the peer announced.
    uint8_t scratch[2000];
    // For an expected size of 5000 the requests are at most 2000, 2000 and 1000 bytes when each is
    // filled. The last is cut to the remainder, so bytes of the next packet stay in the socket.
    while (packet.size() < expectedSize) {
        const std::size_t room = std::min(expectedSize - packet.size(), sizeof(scratch));
        const std::size_t got = receiveSome(s, scratch, room, settings, logPrefix);
        if (got == 0) {
            break;
        }
        packet.insert(packet.end(), scratch, scratch + got);
        lastActivity = now;
    }
    if (packet.size() == expectedSize)
        return 0;
    checkInactivity(settings, lastActivity, now, logPrefix);
    return inactivitySecondsLeft(lastActivity, now, settings.inactivityTimeout);
}

namespace {

// Common body of both sendRestOrWait overloads. `wait` is written only when the socket would
// block; on true it keeps its old value, and a failed send passes through as an exception.
template <class Byte>
bool sendRestInto(socketOps::tSOCKET s, const Byte *&data, int &count, time_t &lastActivity,
                  const std::string &logPrefix, timeSliceResult &wait) {
    const int seconds = sendDataWithTimeout(s, data, count, lastActivity, logPrefix);
    if (seconds == 0) {
        return true;
    }
    wait = timeSliceResult::waitWrite(s, seconds);
    return false;
}

} // namespace

bool sendRestOrWait(socketOps::tSOCKET s, const char *&data, int &count, time_t &lastActivity,
                    const std::string &logPrefix, timeSliceResult &wait) {
    return sendRestInto(s, data, count, lastActivity, logPrefix, wait);
}

bool sendRestOrWait(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                    const std::string &logPrefix, timeSliceResult &wait) {
    return sendRestInto(s, data, count, lastActivity, logPrefix, wait);
}

bool readLineOrWait(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, const std::string &logPrefix,
                    timeSliceResult &wait) {
    const int seconds = getLineWithTimeout(s, line, lastActivity, logPrefix);
    if (seconds == 0) {
        return true;
    }
    wait = timeSliceResult::waitRead(s, seconds);
    return false;
}

int headTimeLimit(const socketIOSettings &settings) {
    return settings.inactivityTimeout > 0 ? settings.inactivityTimeout : headFallbackSeconds;
}

// An absolute time, to be computed once when the head begins and passed unchanged to every line
// read. Computing it again for each line would let a slow peer extend the head without end.
time_t headDeadlineFromNow() { return ::time(nullptr) + headTimeLimit(currentSocketIOSettings()); }

int secondsWithinHead(time_t deadline, int seconds, const std::string &logPrefix) {
    const socketIOSettings settings = currentSocketIOSettings();
    const int limit = headTimeLimit(settings);
    const time_t now = ::time(nullptr);
    // Throwing at equality means at least one second is left below, so the result cannot be 0,
    // which a runner would take as no timeout.
    if (now >= deadline)
        failReceive(settings, logPrefix, "Timeout waiting for the whole head (" + std::to_string(limit) + " s)");
    // A clock set back would otherwise stretch the wait past the limit.
    const int left = static_cast<int>(std::min<time_t>(deadline - now, limit));
    // With a deadline at 1030, now at 1020 and a limit of 30, 10 seconds are left: a wait of 25
    // becomes 10, a wait of 4 stays 4, and 0 gives 10.
    return seconds > 0 && seconds < left ? seconds : left;
}

bool readHeadLineOrWait(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, time_t deadline,
                        const std::string &logPrefix, timeSliceResult &wait) {
    // Called only for its exception, the result being dropped. Checking before the read means a
    // line that is already waiting is refused too once the deadline has passed.
    secondsWithinHead(deadline, 0, logPrefix);
    if (readLineOrWait(s, line, lastActivity, logPrefix, wait))
        return true;
    // The inactivity wait may outlast the deadline, so it is shortened here; otherwise the runner
    // could sleep past it. The clock is read again, so this call can throw as well.
    wait.timeoutSec = secondsWithinHead(deadline, wait.timeoutSec, logPrefix);
    return false;
}

// The caller keeps the packet and passes the same expectedSize until this returns true, then
// empties the packet before the next one.
bool readPacketOrWait(socketOps::tSOCKET s, std::vector<uint8_t> &packet, std::size_t expectedSize,
                      time_t &lastActivity, const std::string &logPrefix, timeSliceResult &wait) {
    const int seconds = recvPacketWithTimeout(s, packet, expectedSize, lastActivity, logPrefix);
    if (seconds == 0) {
        return true;
    }
    wait = timeSliceResult::waitRead(s, seconds);
    return false;
}

socketHandle &socketHandle::operator=(socketHandle &&other) noexcept {
    if (this != &other) {
        // `other` gives up its descriptor before reset closes the one held here, so the two
        // handles do not own the same socket at any point.
        reset(other.release());
    }
    return *this;
}

// Clearing m_fd is what keeps the destructor from closing a descriptor that now belongs to the
// caller.
socketOps::tSOCKET socketHandle::release() noexcept {
    const socketOps::tSOCKET s = m_fd;
    m_fd = socketOps::cINVALID_SOCKET;
    return s;
}

void socketHandle::reset(socketOps::tSOCKET s) noexcept {
    // Resetting to the descriptor already held leaves it open; closing it first would store a dead
    // number. Called without an argument, as the destructor does, this closes the socket and
    // leaves the handle invalid, so a second reset closes nothing.
    if (m_fd != socketOps::cINVALID_SOCKET && m_fd != s) {
        socketOps::forgetTCPSocket(m_fd);
    }
    m_fd = s;
}
