#pragma once

// Non-blocking socket steps shared by every connection engine (read a line, read a packet, send the rest of a
// buffer) and the log prefixes that start every connection's lines. The helpers keep no state: the line, vector,
// counts and last-activity time belong to the calling engine and survive between time slices. When the socket
// would block they return the seconds to wait, never 0 (0 always means the work is complete).
// Failures throw std::runtime_error; texts about the connection (timeout, peer closed, socket error) are filled
// only with the debug setting on, texts about oversized lines and packets always.
// Thread-safety: called only on the owning engine's runner thread; reads the settings under the config lock.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "net/runnable.h"
#include "util/socketOps.h"

// What the helpers read of the configuration on each call.
struct socketIOSettings {
    int inactivityTimeout = 30; // seconds (the inactivity limit of stream 1); 0 or less: no limit
    int maxLineSize = 4096;     // maxheaderlinesize
    bool debug = false;         // microserverdebug
};
using socketIOSettingsSource = socketIOSettings (*)();
// Replaces where the settings come from (nullptr restores the configuration); for tests.
void setSocketIOSettingsSource(socketIOSettingsSource source);
socketIOSettings currentSocketIOSettings();

// Wait returned on a would-block while the inactivity limit is off, so that 0 keeps meaning "complete".
constexpr int untimedReceiveWaitSeconds = 5;

// Log prefixes. DST marks connections from clients, SRC source-side connections. The port is accepted and unused.
std::string dstLogString(const std::string &address, int port = 0);
std::string srcLogString(const std::string &address, int port = 0);
std::string dstLogStringSid(const std::string &address, int port, std::size_t streamId);
std::string srcLogStringSid(const std::string &address, int port, std::size_t streamId);

// "err=" + the system's text for the number + "(" + number + ")".
std::string socketErrorString(int errorNumber);

// Sends from data, advancing it and lowering count; 0 when everything is out, else seconds to wait for
// writability. Forwards to sendDataBuffer.
int sendDataWithTimeout(socketOps::tSOCKET s, const char *&data, int &count, time_t &lastActivity,
                        const std::string &logPrefix);
int sendDataWithTimeout(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                        const std::string &logPrefix);

// Line readers: receive one byte per recv (so nothing beyond the line is consumed) and append it. 0 once the line
// ends in "\n" (the "\r\n" or "\n" stays in it); otherwise the seconds to wait for readability, the partial line
// staying for the next call. Throws logPrefix + "Protocol header line is too large - exceeds " + limit + " bytes"
// when the line grows past maxLineSize. A caller starting a new line empties it first.
int socketGetLine(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, const std::string &logPrefix);
int socketGetLineVector(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                        const std::string &logPrefix);
int getLineWithTimeout(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, const std::string &logPrefix);
int getLineVectorWithTimeout(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                             const std::string &logPrefix);

// Receives the remaining `count` bytes into buffer at `offset`, advancing offset and lowering count; 0 when count
// reaches 0, else the seconds to wait. Throws std::logic_error when offset + count passes the buffer's end.
int recvExactWithTimeout(socketOps::tSOCKET s, std::vector<uint8_t> &buffer, std::size_t &offset, int &count,
                         time_t &lastActivity, const std::string &logPrefix);

// Appends to packet until it holds exactly expectedSize bytes (never reading beyond them); 0 then, else the
// seconds to wait. A packet already longer than expected throws logPrefix + " protocol data packet is too large."
int recvPacketWithTimeout(socketOps::tSOCKET s, std::vector<uint8_t> &packet, std::size_t expectedSize,
                          time_t &lastActivity, const std::string &logPrefix);

// Shared steps in the form a state function uses them: true when the work is complete (go on with the next
// state); false with `wait` filled (socket in the read or write set, timeout in seconds) to return to the runner:
//     timeSliceResult wait;
//     if (!readLineOrWait(m_socket, m_line, m_lastActivity, m_logPrefix, wait)) return wait;
bool sendRestOrWait(socketOps::tSOCKET s, const char *&data, int &count, time_t &lastActivity,
                    const std::string &logPrefix, timeSliceResult &wait);
bool sendRestOrWait(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                    const std::string &logPrefix, timeSliceResult &wait);
bool readLineOrWait(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, const std::string &logPrefix,
                    timeSliceResult &wait);
bool readPacketOrWait(socketOps::tSOCKET s, std::vector<uint8_t> &packet, std::size_t expectedSize,
                      time_t &lastActivity, const std::string &logPrefix, timeSliceResult &wait);

// A whole head (a request's first line and header lines, a v1 source's header block, a relay's response head) must
// be in within this many seconds of being awaited, however steadily its bytes come: the inactivity limit, or
// headFallbackSeconds when that limit is off (which lets a quiet source stay connected, never a head stay open).
constexpr int headFallbackSeconds = 30;
int headTimeLimit(const socketIOSettings &settings);
// The deadline of a head awaited from now.
time_t headDeadlineFromNow();
// Throws logPrefix + "Timeout waiting for the whole head (" + limit + " s)" (the text only with the debug setting,
// as the other connection failures) once the deadline has passed; otherwise the wait `seconds` bounded by what is
// left of it (`seconds` 0: no wait of its own, only the deadline's).
int secondsWithinHead(time_t deadline, int seconds, const std::string &logPrefix);
// readLineOrWait within a head's deadline.
bool readHeadLineOrWait(socketOps::tSOCKET s, std::string &line, time_t &lastActivity, time_t deadline,
                        const std::string &logPrefix, timeSliceResult &wait);

// Seconds left of the inactivity limit since lastActivity, for engines that wait on their own terms:
// between 1 and the limit, or untimedReceiveWaitSeconds when there is no limit.
int inactivitySecondsLeft(time_t lastActivity, time_t now, int limit);

// The one owner of a socket descriptor: move-only, closes (shutdown, then close) exactly once in its destructor.
// Hand it over with std::move; the giver's copy is then invalid.
class socketHandle {
public:
    socketHandle() = default;
    explicit socketHandle(socketOps::tSOCKET s) : m_fd(s) {}
    socketHandle(socketHandle &&other) noexcept : m_fd(other.release()) {}
    socketHandle &operator=(socketHandle &&other) noexcept;
    socketHandle(const socketHandle &) = delete;
    socketHandle &operator=(const socketHandle &) = delete;
    ~socketHandle() { reset(); }

    socketOps::tSOCKET get() const { return m_fd; }
    bool valid() const { return m_fd != socketOps::cINVALID_SOCKET; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    socketOps::tSOCKET release() noexcept;
    // Closes the held descriptor (if any) and takes s.
    void reset(socketOps::tSOCKET s = socketOps::cINVALID_SOCKET) noexcept;

private:
    socketOps::tSOCKET m_fd = socketOps::cINVALID_SOCKET;
};
